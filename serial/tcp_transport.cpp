#include "serial/tcp_transport.h"

#include "serial/comm.h"
#include "serial/wire_log.h"

#include <QLoggingCategory>

#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A gateway that stops acknowledging what is sent to it is lost after this
// long; an idle one is probed as often.
constexpr int DeadAfterSeconds = 3;

}   // namespace

TcpTransport::TcpTransport(TComm *owner)
    : owner(owner), socket(this), connectTimer(this), retry(this), gap(this)
{
    connectTimer.setSingleShot(true);
    retry.setInterval(TComm::ReopenInterval);
    gap.setSingleShot(true);
    gap.setTimerType(Qt::PreciseTimer);
    gap.setInterval(TComm::ReadIntervalTimeout);
    connect(&connectTimer, &QTimer::timeout, this, &TcpTransport::onConnectTimeout);
    connect(&retry, &QTimer::timeout, this, &TcpTransport::tryAgain);
    connect(&gap, &QTimer::timeout, this, &TcpTransport::onGap);
    connect(&socket, &QTcpSocket::connected, this, &TcpTransport::onConnected);
    connect(&socket, &QTcpSocket::errorOccurred, this, &TcpTransport::onError);
    connect(&socket, &QTcpSocket::disconnected, this, &TcpTransport::onDisconnected);
    connect(&socket, &QTcpSocket::readyRead, this, &TcpTransport::onReadyRead);
}

void TcpTransport::start(const acm::PortName &n, const QString &s, int timeoutMs, quint64 number)
{
    name = n;
    shown = s;
    connectTimeout = timeoutMs;
    session = number;
    started = true;
    everOpened = false;
    retryFailure.clear();
    lastDrop.clear();
    awaiting = false;
    connectNow();
}

void TcpTransport::stop()
{
    started = false;
    isOpen = false;
    retry.stop();
    gap.stop();
    connectTimer.stop();
    rx.clear();
    awaiting = false;
    socket.abort();
}

void TcpTransport::connectNow()
{
    socket.abort();
    rx.clear();
    awaiting = false;
    // The lookup runs on Qt's own thread; nothing here waits for it.
    socket.connectToHost(QString::fromStdString(name.host), name.port);
    connectTimer.start(connectTimeout);
}

void TcpTransport::tuneSocket()
{
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const int fd = int(socket.socketDescriptor());
    if (fd < 0)
        return;
    // A gateway that vanishes without closing (power cut, cable pulled)
    // is noticed within a few seconds: unacknowledged requests fail the
    // connection, and an idle one is probed once a second.
    const int on = 1, idle = DeadAfterSeconds, interval = 1, count = DeadAfterSeconds;
    const unsigned userTimeout = DeadAfterSeconds * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void TcpTransport::onConnected()
{
    connectTimer.stop();
    if (!started) {
        socket.abort();
        return;
    }
    tuneSocket();
    rx.clear();
    isOpen = true;
    retry.stop();
    retryFailure.clear();
    if (everOpened) {
        qCInfo(lcSerial).noquote() << QStringLiteral("%1 is back, reconnected").arg(shown);
        return;
    }
    everOpened = true;
    qCInfo(lcSerial).noquote()
        << QStringLiteral("opened %1 (%2); the baud rate and framing do not apply to it")
               .arg(shown,
                    name.kind == acm::PortName::ModbusTcp
                        ? QStringLiteral("Modbus TCP, the meter's address is the unit id")
                        : QStringLiteral("RTU frames over TCP"));
    QMetaObject::invokeMethod(
        owner, [o = owner, s = session] { o->openResult(true, QString(), s); },
        Qt::QueuedConnection);
}

QString TcpTransport::reason(QAbstractSocket::SocketError error) const
{
    const QString system = socket.errorString();
    QString kind;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        kind = QStringLiteral("connection refused");
        break;
    case QAbstractSocket::HostNotFoundError:
        kind = QStringLiteral("no such host");
        break;
    case QAbstractSocket::SocketTimeoutError:
        kind = QStringLiteral("timed out");
        break;
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("the gateway closed the connection");
    case QAbstractSocket::NetworkError:
        if (system.contains(QLatin1String("unreachable"), Qt::CaseInsensitive) ||
            system.contains(QLatin1String("route"), Qt::CaseInsensitive))
            kind = QStringLiteral("no route to host");
        else if (system.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
            kind = QStringLiteral("the gateway stopped answering");
        break;
    default:
        break;
    }
    if (kind.isEmpty())
        return system;
    if (system.isEmpty() || system.compare(kind, Qt::CaseInsensitive) == 0)
        return kind;
    return QStringLiteral("%1 (%2)").arg(kind, system);
}

void TcpTransport::onError(QAbstractSocket::SocketError error)
{
    if (!started)
        return;
    if (isOpen) {
        lost(reason(error));
        return;
    }
    if (connectTimer.isActive()) {
        connectTimer.stop();
        // While a gateway is away, a refused or unanswered connect is all
        // there is to see.
        const bool away = error == QAbstractSocket::ConnectionRefusedError ||
            error == QAbstractSocket::SocketTimeoutError || error == QAbstractSocket::NetworkError;
        attemptFailed(reason(error), away);
    }
}

void TcpTransport::onDisconnected()
{
    if (started && isOpen)
        lost(QStringLiteral("the gateway closed the connection"));
}

void TcpTransport::onConnectTimeout()
{
    socket.abort();
    attemptFailed(QStringLiteral("timed out: no connection within %1 s")
                      .arg(QString::number(connectTimeout / 1000.0)),
                  true);
}

void TcpTransport::attemptFailed(const QString &why, bool away)
{
    if (!everOpened) {
        qCWarning(lcSerial).noquote() << QStringLiteral("cannot open %1: %2").arg(shown, why);
        started = false;
        socket.abort();
        QMetaObject::invokeMethod(
            owner, [o = owner, why, s = session] { o->openResult(false, why, s); },
            Qt::QueuedConnection);
        return;
    }
    // Once a second for as long as it lasts. The loss was said; a gateway
    // still away says nothing more, as an unplugged adapter does not, and
    // anything else is said once, and again only when the reason changes.
    if (away)
        qCDebug(lcSerial).noquote() << QStringLiteral("cannot reconnect %1: %2").arg(shown, why);
    else if (why != retryFailure)
        qCWarning(lcSerial).noquote() << QStringLiteral("cannot reconnect %1: %2").arg(shown, why);
    retryFailure = why;
    if (!retry.isActive())
        retry.start();
}

void TcpTransport::lost(const QString &why)
{
    isOpen = false;
    gap.stop();
    rx.clear();
    awaiting = false;
    qCWarning(lcSerial).noquote()
        << QStringLiteral("lost %1: %2; trying again once a second").arg(shown, why);
    retryFailure.clear();
    socket.abort();
    retry.start();
}

void TcpTransport::tryAgain()
{
    if (!started) {
        retry.stop();
        return;
    }
    // A connect still under way (a gateway that drops SYNs takes up to the
    // connect timeout) is left to finish.
    if (isOpen || socket.state() != QAbstractSocket::UnconnectedState)
        return;
    connectNow();
}

void TcpTransport::write(const QByteArray &rtu)
{
    if (!isOpen)
        return;
    QByteArray bytes = rtu;
    if (name.kind == acm::PortName::ModbusTcp) {
        const auto *p = reinterpret_cast<const uint8_t *>(rtu.constData());
        const auto mbap = acm::mbapFromRtu(++transaction, p, size_t(rtu.size()));
        if (!mbap) {
            qCWarning(lcSerial).noquote()
                << QStringLiteral("not sent to %1: not a whole RTU frame: %2")
                       .arg(shown, hexBytes(rtu));
            return;
        }
        bytes = QByteArray(reinterpret_cast<const char *>(mbap->data()), qsizetype(mbap->size()));
        unit = p[0];
        awaiting = true;
    }
    socket.write(bytes);
    socket.flush();
    qCDebug(lcWire).noquote() << monotonicMicroseconds() << "tx" << hexBytes(bytes);
}

void TcpTransport::onReadyRead()
{
    if (rx.isEmpty())
        chunkStart = monotonicMicroseconds();
    rx.append(socket.readAll());
    if (name.kind == acm::PortName::RtuOverTcp) {
        // Exactly the serial line's rule: a chunk ends 100 ms after its
        // last byte, or as soon as the master's frame end says it is whole,
        // and is handed on in pieces of at most 2048 bytes.
        for (qsizetype n; frameEnd && (n = frameEnd(rx)) > 0 && n <= rx.size();) {
            qCDebug(lcWire).noquote() << chunkStart << "rx" << hexBytes(rx.left(n));
            hand(rx.left(n));
            rx.remove(0, n);
        }
        while (rx.size() >= TComm::MaxChunk) {
            qCDebug(lcWire).noquote() << chunkStart << "rx" << hexBytes(rx.left(TComm::MaxChunk));
            hand(rx.left(TComm::MaxChunk));
            rx.remove(0, TComm::MaxChunk);
        }
        if (rx.isEmpty())
            gap.stop();
        else
            gap.start();
        return;
    }
    readMbap();
}

void TcpTransport::readMbap()
{
    while (!rx.isEmpty()) {
        const auto *p = reinterpret_cast<const uint8_t *>(rx.constData());
        const long length = acm::mbapFrameLength(p, size_t(rx.size()));
        if (length < 0) {
            // No frame boundary can be found after a bad header on a stream.
            drop(rx, QStringLiteral("a header no Modbus TCP frame has"));
            rx.clear();
            break;
        }
        if (length == 0 || rx.size() < length) {
            // Complete by its length, not by a gap; a frame whose rest
            // does not follow within the gap was cut short.
            gap.start();
            return;
        }
        const QByteArray frame = rx.left(length);
        rx.remove(0, length);
        const auto *f = reinterpret_cast<const uint8_t *>(frame.constData());
        qCDebug(lcWire).noquote() << chunkStart << "rx" << hexBytes(frame);
        chunkStart = monotonicMicroseconds();
        acm::MbapVerdict v = acm::checkMbapAnswer(f, size_t(frame.size()), transaction, unit);
        // One answer per request: a second one with the same id is stale.
        if (v == acm::MbapVerdict::Good && !awaiting)
            v = acm::MbapVerdict::StaleTransaction;
        if (v != acm::MbapVerdict::Good) {
            drop(frame, QString::fromLatin1(acm::verdictText(v)));
            continue;
        }
        awaiting = false;
        lastDrop.clear();
        const acm::Frame out = acm::rtuFromMbap(f, size_t(frame.size()));
        hand(QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size())));
    }
    gap.stop();
}

void TcpTransport::onGap()
{
    if (rx.isEmpty())
        return;
    if (name.kind == acm::PortName::RtuOverTcp) {
        qCDebug(lcWire).noquote() << chunkStart << "rx" << hexBytes(rx);
        hand(rx);
    } else {
        drop(rx, QStringLiteral("truncated: the rest of the frame never came"));
    }
    rx.clear();
}

void TcpTransport::drop(const QByteArray &bytes, const QString &why)
{
    qCDebug(lcWire).noquote() << monotonicMicroseconds() << "dropped" << hexBytes(bytes) << why;
    // Five polls a second: a gateway that keeps sending the same fault is
    // said once, until a good frame comes.
    if (why != lastDrop)
        qCWarning(lcSerial).noquote()
            << QStringLiteral("dropped a frame from %1: %2").arg(shown, why);
    lastDrop = why;
}

void TcpTransport::hand(const QByteArray &bytes)
{
    QMetaObject::invokeMethod(
        owner, [o = owner, bytes, s = session] { o->deliver(bytes, s); }, Qt::QueuedConnection);
}
