#include "serial/serial_transport.h"

#include "protocol/modbus_rules.h"
#include "serial/open_failure.h"
#include "serial/wire_log.h"

#include <QFileInfo>

namespace {

char parityLetter(Transport::Parity p)
{
    return p == Transport::Odd ? 'O' : p == Transport::Even ? 'E' : 'N';
}

QSerialPort::Parity qtParity(Transport::Parity p)
{
    switch (p) {
    case Transport::Odd:
        return QSerialPort::OddParity;
    case Transport::Even:
        return QSerialPort::EvenParity;
    case Transport::None:
        break;
    }
    return QSerialPort::NoParity;
}

}   // namespace

SerialTransport::SerialTransport()
    : port(this), chunk([this](const QByteArray &bytes) { emit received(bytes); }, this),
      watch([this](QString *why) { return openDevice(why); }, [this] { reopened(); }, this)
{
    connect(&port, &QSerialPort::readyRead, this, &SerialTransport::onReadyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &SerialTransport::onError);
}

// "COM3 (/dev/ttyS2)" when the typed name is not the path itself.
QString SerialTransport::shownName() const
{
    if (settings.name.isEmpty() || settings.name == settings.path)
        return settings.path;
    return QStringLiteral("%1 (%2)").arg(settings.name, settings.path);
}

bool SerialTransport::start(const Settings &s, QString *why)
{
    settings = s;
    // Where this thread may wait for an answer's bytes, the master's frame
    // end ends them; without one (the window's way) the gap ends the chunk.
    single.frameEnd = mayBlock ? frameEnd : Transport::FrameEnd();
    everOpened = false;
    QString reason;
    if (!openDevice(&reason)) {
        const QString name = shownName();
        qCWarning(lcSerial).noquote()
            << (name.isEmpty() ? QStringLiteral("cannot open: %1").arg(reason)
                               : QStringLiteral("cannot open %1: %2").arg(name, reason));
        if (why)
            *why = reason;
        // A device not plugged in yet is watched for as one pulled out.
        if (!settings.keepTrying || settings.path.isEmpty() || settings.baud <= 0)
            return false;
        started = true;
        emit openFailed(reason);
        watch.begin(settings.path, shownName());
        return true;
    }
    qCInfo(lcSerial).noquote() << QStringLiteral("opened %1 at %2 baud, 8-%3-1")
                                      .arg(shownName())
                                      .arg(settings.baud)
                                      .arg(QLatin1Char(parityLetter(settings.parity)));
    // Open to the caller only once said: who sees it open finds the line in
    // the journal.
    everOpened = true;
    open = true;
    started = true;
    emit opened();
    return true;
}

void SerialTransport::stop()
{
    started = false;
    watch.end();
    chunk.clear();
    if (port.isOpen())
        port.close();
    port.clearError();
    open = false;
}

bool SerialTransport::openDevice(QString *why)
{
    if (settings.path.isEmpty()) {
        *why = QStringLiteral("no port name given");
        return false;
    }
    if (settings.baud <= 0) {
        *why = QStringLiteral("%1 is not a baud rate").arg(settings.baud);
        return false;
    }
    port.setPortName(settings.path);
    port.setBaudRate(settings.baud);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    if (!port.open(QIODevice::ReadWrite)) {
        *why = openFailure(port, settings.path);
        port.clearError();
        return false;
    }
    // A pseudo-terminal refuses parity and the modem lines while the line
    // itself works: these must not fail the open.
    opened_ = settings.parity;
    port.setParity(qtParity(settings.parity));
    port.setDataTerminalReady(true);
    port.setRequestToSend(true);
    port.clear();
    port.clearError();
    single.setBaud(settings.baud);
    return true;
}

void SerialTransport::aboutToWrite()
{
    ++single.queuedWrites;
    if (single.awaiting)
        single.wakeUp();
}

void SerialTransport::write(const QByteArray &bytes)
{
    if (single.queuedWrites > 0)
        --single.queuedWrites;
    if (!port.isOpen())
        return;
    // Bytes already coming in are no answer to this request.
    chunk.expected = chunk.isEmpty()
        ? qsizetype(acm::expectedAnswerLength(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                              size_t(bytes.size())))
        : 0;
    port.write(bytes);
    // To the driver now, not at the next turn of this thread's loop.
    port.flush();
    qCDebug(lcWire).noquote() << monotonicMicroseconds() << "tx" << hexBytes(bytes);
    // A master that ends frames by their length reads in the event loop,
    // unless this thread is its own to wait on.
    if (chunk.expected > 0 && (!frameEnd || mayBlock))
        single.awaitAnswer(int(port.handle()), chunk);
}

// Only while started: start() takes the rate of the next open.
void SerialTransport::setBaudRate(qint32 rate)
{
    // The reopen after an unplug uses the last rate the port took: a rate it
    // refused would make every reopen fail while the lamp stays lit.
    bool taken = rate > 0;
    if (taken && port.isOpen()) {
        taken = port.setBaudRate(rate);
        port.clearError();
    }
    if (taken) {
        settings.baud = rate;
        single.setBaud(rate);
        return;
    }
    qCWarning(lcSerial).noquote()
        << QStringLiteral("%1 rejected baud rate %2; it keeps %3, also when it is reopened")
               .arg(shownName())
               .arg(rate)
               .arg(settings.baud);
}

void SerialTransport::onReadyRead()
{
    chunk.take(port.readAll());
    single.lastRead = monotonicMicroseconds();
    if ((!frameEnd || mayBlock) && single.takeRest(int(port.handle()), chunk))
        return;
    chunk.cut(frameEnd);
}

void SerialTransport::onError(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError &&
        error != QSerialPort::WriteError)
        return;
    if (!port.isOpen())
        return;
    // The device went away (adapter unplugged, far end hung up). QSerialPort
    // would report it on every turn of the event loop; let go of it at once
    // so the kernel can give a replugged adapter the same name, and watch
    // for its return while the port stays started. errorString() may still
    // hold an older failure (a refused ioctl at open): name what was seen now.
    const QString seen = error == QSerialPort::ReadError ? QStringLiteral("reading failed")
        : error == QSerialPort::WriteError               ? QStringLiteral("writing failed")
                                                         : QStringLiteral("the device is gone");
    const QString why = QStringLiteral("the device went away (%1)").arg(seen);
    qCWarning(lcSerial).noquote()
        << QStringLiteral("lost %1: %2; watching for its return").arg(shownName(), why);
    port.close();
    port.clearError();
    open = false;
    if (started)
        watch.begin(settings.path, shownName());
    emit lost(why);
}

void SerialTransport::reopened()
{
    if (!everOpened) {
        everOpened = true;
        qCInfo(lcSerial).noquote() << QStringLiteral("opened %1 at %2 baud, 8-%3-1")
                                          .arg(shownName())
                                          .arg(settings.baud)
                                          .arg(QLatin1Char(parityLetter(settings.parity)));
        open = true;
        emit opened();
        return;
    }
    qCInfo(lcSerial).noquote() << QStringLiteral("%1 is back, reopened").arg(shownName());
    open = true;
    emit back();
}
