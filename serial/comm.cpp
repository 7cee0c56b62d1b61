#include "serial/comm.h"

#include "serial/serial_transport.h"
#include "serial/wire_log.h"

#include <QRegularExpression>

// Why a port would not open, and what became of it, for the journal.
Q_LOGGING_CATEGORY(lcSerial, "acmeter.serial", QtInfoMsg)
// Every frame sent and every chunk received; off unless asked for, because
// it writes five lines a second.
Q_LOGGING_CATEGORY(lcWire, "acmeter.wire", QtInfoMsg)

// Runs f on the port's thread and waits for it: the operations that report
// or change the port's state are done when they return. A serial line
// waiting for an answer's bytes lets go of the thread first.
template <typename F>
void TComm::onPortThread(F f)
{
    serial->interrupt();
    QMetaObject::invokeMethod(
        anchor,
        [this, &f] {
            serial->resume();
            f();
        },
        Qt::BlockingQueuedConnection);
}

TComm::TComm(QObject *parent) : QObject(parent)
{
    thread.setObjectName(QStringLiteral("Comm1"));
    anchor = new QObject;
    serial = new SerialTransport;
    anchor->moveToThread(&thread);
    serial->moveToThread(&thread);
    transport = serial;
    thread.start();
}

TComm::~TComm()
{
    // The transports and their timers are torn down on their own thread.
    onPortThread([this] {
        serial->stop();
        if (network_)
            network_->stop();
        delete network_;
        delete serial;
        delete anchor;
    });
    thread.quit();
    thread.wait();
}

QString TComm::devicePath(const QString &name)
{
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name);
    if (m.hasMatch()) {
        bool ok = false;
        const uint n = m.captured(1).toUInt(&ok);
        if (ok && n >= 1)
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    if (name.startsWith(QLatin1Char('/')))
        return name;
    return QStringLiteral("/dev/") + name;
}

bool TComm::StartComm()
{
    if (started)
        return false;
    const Transport::Kind kind = Transport::kindOf(CommName);
    Transport::Settings s;
    s.name = CommName;
    if (kind == Transport::SerialLine) {
        s.path = CommName.isEmpty() ? QString() : devicePath(CommName);
        s.baud = BaudRate;
        s.parity = Parity;
    } else {
        s.net = acm::parsePortName(CommName.toStdString());
        if (!s.net.error.empty()) {
            qCWarning(lcSerial).noquote()
                << QStringLiteral("cannot open %1: %2")
                       .arg(CommName, QString::fromStdString(s.net.error));
            return false;
        }
        s.connectTimeoutMs = ConnectTimeout;
        s.answerWindowMs = AnswerWindow;
    }
    const quint64 number = ++session;
    onPortThread([&] {
        if (kind == Transport::SerialLine) {
            transport = serial;
            return;
        }
        if (!network_ || network_->kind() != kind) {
            delete network_;
            // Made here, it lives on this thread.
            network_ = makeTransport(kind);
            network_->setFrameEnd(frameEnd);
        }
        transport = network_;
    });
    network = kind != Transport::SerialLine;
    // Connected afresh for each session: whatever the last one still had on
    // its way carries the old number and is dropped.
    disconnect(transport, nullptr, this, nullptr);
    connect(transport, &Transport::received, this,
            [this, number](const QByteArray &chunk) { deliver(chunk, number); });
    if (network) {
        connect(transport, &Transport::opened, this, [this, number] {
            if (started && number == session)
                emit opened();
        });
        connect(transport, &Transport::openFailed, this, [this, number](const QString &why) {
            if (!started || number != session)
                return;
            started = false;
            emit openFailed(why);
        });
    }
    bool ok = false;
    onPortThread([&] { ok = transport->start(s, nullptr); });
    started = ok;
    return ok;
}

void TComm::StopComm()
{
    started = false;
    ++session;
    onPortThread([this] { transport->stop(); });
}

bool TComm::WriteCommData(const char *data, quint16 size)
{
    if (!started || !transport->isOpen())
        return false;
    transport->aboutToWrite();
    QMetaObject::invokeMethod(
        transport, [t = transport, bytes = QByteArray(data, size)] { t->write(bytes); },
        Qt::QueuedConnection);
    return true;
}

void TComm::SetBaudRate(qint32 rate)
{
    BaudRate = rate;
    // A closed port takes the rate at StartComm: no trip to its thread for
    // each keystroke in the baud box.
    if (started && !network)
        onPortThread([this, rate] { serial->setBaudRate(rate); });
}

void TComm::SetFrameEnd(FrameEnd end)
{
    frameEnd = end;
    onPortThread([this, end = std::move(end)] {
        serial->setFrameEnd(end);
        if (network_)
            network_->setFrameEnd(end);
    });
}

bool TComm::deviceOpen() const
{
    return (started || !network) && transport->isOpen();
}

const QSerialPort &TComm::serialPort() const
{
    return serial->device();
}

TComm::TParity TComm::openedParity() const
{
    return serial->openedParity();
}

qint64 TComm::lastBytesRead() const
{
    return serial->lastBytesRead();
}

void TComm::deliver(const QByteArray &chunk, quint64 number)
{
    if (!started || number != session)
        return;
    emit ReceiveData(this, reinterpret_cast<const uint8_t *>(chunk.constData()),
                     static_cast<quint16>(chunk.size()));
}
