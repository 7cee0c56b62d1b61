#include "serial/comm.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

static QSerialPort::Parity qtParity(TComm::TParity p)
{
    switch (p) {
    case TComm::Odd:
        return QSerialPort::OddParity;
    case TComm::Even:
        return QSerialPort::EvenParity;
    case TComm::None:
        break;
    }
    return QSerialPort::NoParity;
}

// The port, its end-of-chunk timer and its reopen timer, all on the
// adapter's own thread. Only TComm calls in, always through that thread's
// event loop.
class TCommPort : public QObject {
public:
    explicit TCommPort(TComm *owner) : owner(owner), port(this), gap(this), reopen(this)
    {
        gap.setSingleShot(true);
        gap.setTimerType(Qt::PreciseTimer);   // the coarse timer ends chunks 5% early or late
        gap.setInterval(TComm::ReadIntervalTimeout);
        reopen.setInterval(TComm::ReopenInterval);
        connect(&gap, &QTimer::timeout, this, &TCommPort::deliver);
        connect(&reopen, &QTimer::timeout, this, &TCommPort::tryReopen);
        connect(&port, &QSerialPort::readyRead, this, &TCommPort::onReadyRead);
        connect(&port, &QSerialPort::errorOccurred, this, &TCommPort::onError);
    }

    struct Settings {
        QString path;
        qint32 baud = 0;
        TComm::TParity parity = TComm::None;
    };

    bool start(const Settings &s, quint64 number)
    {
        settings = s;
        session = number;
        if (!openDevice())
            return false;
        started = true;
        return true;
    }

    void stop()
    {
        started = false;
        reopen.stop();
        gap.stop();
        chunk.clear();
        if (port.isOpen())
            port.close();
        port.clearError();
        isOpen = false;
    }

    void write(const QByteArray &bytes)
    {
        if (!port.isOpen())
            return;
        port.write(bytes);
        // To the driver now, not at the next turn of this thread's loop.
        port.flush();
    }

    void setBaudRate(qint32 rate)
    {
        settings.baud = rate;
        if (port.isOpen() && rate > 0) {
            port.setBaudRate(rate);
            port.clearError();
        }
    }

    TComm *const owner;
    QSerialPort port;
    std::atomic<bool> isOpen{false};
    std::atomic<TComm::TParity> opened{TComm::None};   // read from the window's thread

private:
    bool openDevice()
    {
        if (settings.baud <= 0 || settings.path.isEmpty())
            return false;
        port.setPortName(settings.path);
        port.setBaudRate(settings.baud);
        port.setDataBits(QSerialPort::Data8);
        port.setParity(QSerialPort::NoParity);
        port.setStopBits(QSerialPort::OneStop);
        port.setFlowControl(QSerialPort::NoFlowControl);
        if (!port.open(QIODevice::ReadWrite)) {
            port.clearError();
            return false;
        }
        // A pseudo-terminal refuses parity and the modem lines while the line
        // itself works: these must not fail the open.
        opened = settings.parity;
        port.setParity(qtParity(settings.parity));
        port.setDataTerminalReady(true);
        port.setRequestToSend(true);
        port.clear();
        port.clearError();
        isOpen = true;
        return true;
    }

    void onReadyRead()
    {
        chunk.append(port.readAll());
        while (chunk.size() >= TComm::MaxChunk) {
            hand(chunk.left(TComm::MaxChunk));
            chunk.remove(0, TComm::MaxChunk);
        }
        gap.start();
    }

    void deliver()
    {
        if (chunk.isEmpty())
            return;
        hand(chunk);
        chunk.clear();
    }

    void hand(const QByteArray &bytes)
    {
        QMetaObject::invokeMethod(
            owner, [o = owner, bytes, s = session] { o->deliver(bytes, s); }, Qt::QueuedConnection);
    }

    void onError(QSerialPort::SerialPortError error)
    {
        if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError &&
            error != QSerialPort::WriteError)
            return;
        if (!port.isOpen())
            return;
        // The device went away (adapter unplugged, far end hung up). QSerialPort
        // would report it on every turn of the event loop; let go of it at once
        // so the kernel can give a replugged adapter the same name, and look
        // for it again once a second while the operator keeps the port open.
        port.close();
        port.clearError();
        isOpen = false;
        if (started)
            reopen.start();
    }

    void tryReopen()
    {
        if (!started) {
            reopen.stop();
            return;
        }
        // Nothing to open yet: spare the lock file and the open attempt.
        if (!QFileInfo::exists(settings.path))
            return;
        if (openDevice())
            reopen.stop();
    }

    Settings settings;
    quint64 session = 0;
    QTimer gap;
    QTimer reopen;
    QByteArray chunk;
    bool started = false;
};

namespace {
// Runs f on the port's thread and waits for it: the operations that report
// or change the port's state are done when they return.
template <typename F>
void onPortThread(TCommPort *port, F f)
{
    QMetaObject::invokeMethod(port, f, Qt::BlockingQueuedConnection);
}
}   // namespace

TComm::TComm(QObject *parent) : QObject(parent)
{
    thread.setObjectName(QStringLiteral("Comm1"));
    port = new TCommPort(this);
    port->moveToThread(&thread);
    thread.start();
}

TComm::~TComm()
{
    // The port and its timers are torn down on their own thread.
    onPortThread(port, [p = port] {
        p->stop();
        delete p;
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
    const TCommPort::Settings s{CommName.isEmpty() ? QString() : devicePath(CommName), BaudRate,
                                Parity};
    const quint64 number = ++session;
    bool ok = false;
    onPortThread(port, [&] { ok = port->start(s, number); });
    started = ok;
    return ok;
}

void TComm::StopComm()
{
    started = false;
    ++session;
    onPortThread(port, [p = port] { p->stop(); });
}

bool TComm::WriteCommData(const char *data, quint16 size)
{
    if (!port->isOpen)
        return false;
    QMetaObject::invokeMethod(
        port, [p = port, bytes = QByteArray(data, size)] { p->write(bytes); },
        Qt::QueuedConnection);
    return true;
}

void TComm::SetBaudRate(qint32 rate)
{
    BaudRate = rate;
    onPortThread(port, [p = port, rate] { p->setBaudRate(rate); });
}

bool TComm::deviceOpen() const
{
    return port->isOpen;
}

const QSerialPort &TComm::serialPort() const
{
    return port->port;
}

TComm::TParity TComm::openedParity() const
{
    return port->opened;
}

void TComm::deliver(const QByteArray &chunk, quint64 number)
{
    if (!started || number != session)
        return;
    emit ReceiveData(this, reinterpret_cast<const uint8_t *>(chunk.constData()),
                     static_cast<quint16>(chunk.size()));
}
