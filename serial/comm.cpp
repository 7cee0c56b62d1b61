#include "serial/comm.h"

#include <QRegularExpression>

static QSerialPort::Parity qtParity(TComm::TParity p)
{
    switch (p) {
    case TComm::Odd: return QSerialPort::OddParity;
    case TComm::Even: return QSerialPort::EvenParity;
    case TComm::None: break;
    }
    return QSerialPort::NoParity;
}

TComm::TComm(QObject *parent) : QObject(parent)
{
    gap.setSingleShot(true);
    gap.setTimerType(Qt::PreciseTimer);   // the coarse timer ends chunks 5% early or late
    gap.setInterval(ReadIntervalTimeout);
    reopen.setInterval(ReopenInterval);
    connect(&gap, &QTimer::timeout, this, &TComm::deliver);
    connect(&reopen, &QTimer::timeout, this, &TComm::tryReopen);
    connect(&port, &QSerialPort::readyRead, this, &TComm::onReadyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &TComm::onError);
}

TComm::~TComm()
{
    StopComm();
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

bool TComm::openDevice()
{
    if (BaudRate <= 0 || CommName.isEmpty())
        return false;
    port.setPortName(devicePath(CommName));
    port.setBaudRate(BaudRate);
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
    opened = Parity;
    port.setParity(qtParity(Parity));
    port.setDataTerminalReady(true);
    port.setRequestToSend(true);
    port.clear();
    port.clearError();
    return true;
}

bool TComm::StartComm()
{
    if (started)
        return false;
    if (!openDevice())
        return false;
    started = true;
    return true;
}

void TComm::StopComm()
{
    started = false;
    reopen.stop();
    gap.stop();
    chunk.clear();
    if (port.isOpen())
        port.close();
    port.clearError();
}

bool TComm::WriteCommData(const char *data, quint16 size)
{
    if (!port.isOpen())
        return false;
    const qint64 n = port.write(data, size);
    // Hand the bytes to the driver now, not at the next turn of the event
    // loop: the poll is followed by a short pause on this thread.
    port.flush();
    return n == size;
}

void TComm::SetBaudRate(qint32 rate)
{
    BaudRate = rate;
    if (port.isOpen() && rate > 0) {
        port.setBaudRate(rate);
        port.clearError();
    }
}

void TComm::onReadyRead()
{
    chunk.append(port.readAll());
    while (chunk.size() >= MaxChunk) {
        const QByteArray head = chunk.left(MaxChunk);
        chunk.remove(0, MaxChunk);
        emit ReceiveData(this, reinterpret_cast<const uint8_t *>(head.constData()), MaxChunk);
    }
    gap.start();
}

void TComm::deliver()
{
    if (chunk.isEmpty())
        return;
    const QByteArray c = chunk;
    chunk.clear();
    emit ReceiveData(this, reinterpret_cast<const uint8_t *>(c.constData()),
                     static_cast<quint16>(c.size()));
}

void TComm::onError(QSerialPort::SerialPortError error)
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
    if (started)
        reopen.start();
}

void TComm::tryReopen()
{
    if (!started) {
        reopen.stop();
        return;
    }
    if (openDevice())
        reopen.stop();
}
