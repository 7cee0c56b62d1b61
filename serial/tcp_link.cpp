#include "serial/tcp_link.h"

#include "serial/wire_log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A gateway that stops acknowledging what is sent to it is lost after this
// long; an idle one is probed as often.
constexpr int DeadAfterSeconds = 3;

int64_t nowMs()
{
    return monotonicMicroseconds() / 1000;
}

}   // namespace

TcpLink::TcpLink() : socket(this), connectTimer(this), retry(this)
{
    connectTimer.setSingleShot(true);
    retry.setInterval(ReopenIntervalMs);
    connect(&connectTimer, &QTimer::timeout, this, &TcpLink::onConnectTimeout);
    connect(&retry, &QTimer::timeout, this, &TcpLink::tryAgain);
    connect(&socket, &QTcpSocket::connected, this, &TcpLink::onConnected);
    connect(&socket, &QTcpSocket::errorOccurred, this, &TcpLink::onError);
    connect(&socket, &QTcpSocket::disconnected, this, &TcpLink::onDisconnected);
    connect(&socket, &QTcpSocket::readyRead, this, &TcpLink::onReadyRead);
}

bool TcpLink::start(const Settings &s, QString *why)
{
    Q_UNUSED(why);
    settings = s;
    started = true;
    everOpened = false;
    announced = false;
    openFailedSaid = false;
    retryFailure.clear();
    connectNow();
    return true;
}

void TcpLink::stop()
{
    started = false;
    open = false;
    announced = false;
    retry.stop();
    connectTimer.stop();
    socket.abort();
}

void TcpLink::connectNow()
{
    socket.abort();
    // The lookup runs on Qt's own thread; nothing here waits for it. A
    // link-local address's zone (fe80::1%eth0) goes with it.
    socket.connectToHost(QString::fromStdString(settings.net.host), settings.net.port);
    connectTimer.start(settings.connectTimeoutMs);
}

void TcpLink::tuneSocket()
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

void TcpLink::onConnected()
{
    connectTimer.stop();
    if (!started) {
        socket.abort();
        return;
    }
    tuneSocket();
    open = true;
    retry.stop();
    retryFailure.clear();
    connectionMade();
    if (everOpened) {
        qCDebug(lcSerial).noquote()
            << QStringLiteral("%1: connected again; back once an answer comes").arg(settings.name);
        return;
    }
    everOpened = true;
    announced = true;
    qCInfo(lcSerial).noquote()
        << QStringLiteral("opened %1 (%2); the baud rate and framing do not apply to it")
               .arg(settings.name,
                    kind() == ModbusTcp
                        ? QStringLiteral("Modbus TCP, the meter's address is the unit id")
                        : QStringLiteral("RTU frames over TCP"));
    emit opened();
}

QString TcpLink::reason(QAbstractSocket::SocketError error) const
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

void TcpLink::onError(QAbstractSocket::SocketError error)
{
    if (!started)
        return;
    if (open) {
        lose(reason(error));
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

void TcpLink::onDisconnected()
{
    if (started && open)
        lose(QStringLiteral("the gateway closed the connection"));
}

void TcpLink::onConnectTimeout()
{
    socket.abort();
    attemptFailed(QStringLiteral("timed out: no connection within %1 s")
                      .arg(QString::number(settings.connectTimeoutMs / 1000.0)),
                  true);
}

void TcpLink::attemptFailed(const QString &why, bool away)
{
    if (!everOpened && !settings.keepTrying) {
        qCWarning(lcSerial).noquote()
            << QStringLiteral("cannot open %1: %2").arg(settings.name, why);
        started = false;
        socket.abort();
        emit openFailed(why);
        return;
    }
    if (!everOpened) {
        // Not up yet, and waited for: said once, and again when the reason
        // changes, as a gateway that went away.
        if (retryFailure.shouldSay(why.toStdString(), nowMs()))
            qCWarning(lcSerial).noquote()
                << QStringLiteral("cannot open %1: %2; trying again once a second")
                       .arg(settings.name, why);
        if (!openFailedSaid) {
            openFailedSaid = true;
            emit openFailed(why);
        }
    } else if (away) {
        // Once a second for as long as it lasts. The loss was said; a
        // gateway still away says nothing more, as an unplugged adapter
        // does not, and anything else is said once, and again when the
        // reason changes.
        qCDebug(lcSerial).noquote()
            << QStringLiteral("cannot reconnect %1: %2").arg(settings.name, why);
    } else if (retryFailure.shouldSay(why.toStdString(), nowMs())) {
        qCWarning(lcSerial).noquote()
            << QStringLiteral("cannot reconnect %1: %2").arg(settings.name, why);
    }
    if (!retry.isActive())
        retry.start();
}

void TcpLink::lose(const QString &why)
{
    open = false;
    socket.abort();
    retry.start();
    if (!announced) {
        // A connection made again that closed before an answer came: the
        // loss was said, and nothing came back in between.
        qCDebug(lcSerial).noquote()
            << QStringLiteral("%1: lost again before an answer: %2").arg(settings.name, why);
        return;
    }
    announced = false;
    retryFailure.clear();
    qCWarning(lcSerial).noquote()
        << QStringLiteral("lost %1: %2; trying again once a second").arg(settings.name, why);
    emit lost(why);
}

void TcpLink::tryAgain()
{
    if (!started) {
        retry.stop();
        return;
    }
    // A connect still under way (a gateway that drops SYNs takes up to the
    // connect timeout) is left to finish.
    if (open || socket.state() != QAbstractSocket::UnconnectedState)
        return;
    connectNow();
}

bool TcpLink::send(const QByteArray &bytes)
{
    if (!open)
        return false;
    socket.write(bytes);
    socket.flush();
    qCDebug(lcWire).noquote() << monotonicMicroseconds() << "tx" << hexBytes(bytes);
    return true;
}

void TcpLink::onReadyRead()
{
    bytesIn(socket.readAll());
}

void TcpLink::deliver(const QByteArray &frame)
{
    if (!announced && everOpened) {
        announced = true;
        qCInfo(lcSerial).noquote() << QStringLiteral("%1 is back, reconnected").arg(settings.name);
        emit back();
    }
    emit received(frame);
}
