#include "tests/support/gateway_peer.h"

#include "protocol/register_map.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

quint16 boundPort(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

}   // namespace

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const quint16 port = boundPort(fd);
    ::close(fd);
    return port;
}

QString unitArgument(int unit, std::span<const uint16_t> registers)
{
    QStringList values;
    for (uint16_t r : registers)
        values << QString::number(r);
    return QStringLiteral("%1=%2").arg(unit).arg(values.join(QLatin1Char(',')));
}

PyModbus::PyModbus(const QString &framer, quint16 port,
                   const QList<std::pair<int, RegisterValues>> &units)
{
    args << QStringLiteral(MODBUS_PEER_PATH) << QStringLiteral("--framer") << framer
         << QStringLiteral("--port") << QString::number(port);
    for (const auto &[unit, regs] : units)
        args << QStringLiteral("--unit") << unitArgument(unit, regs);
    start();
}

PyModbus::~PyModbus()
{
    stop();
}

void PyModbus::start()
{
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral("/usr/bin/python3"), args);
    listening =
        process->waitForReadyRead(10000) && process->readAllStandardOutput().contains("listening");
}

void PyModbus::stop()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(3000);
    }
}

GatewayPeer::GatewayPeer(const QString &peer, const QString &scheme,
                         const QList<std::pair<int, RegisterValues>> &units)
    : scheme(scheme)
{
    if (peer == QLatin1String("pymodbus")) {
        port = freePort();
        pymodbus = std::make_unique<PyModbus>(
            scheme == QLatin1String("tcp") ? QStringLiteral("socket") : QStringLiteral("rtu"), port,
            units);
        listening = pymodbus->listening;
        return;
    }
    QStringList addresses;
    for (const auto &unit : units)
        addresses << QString::number(unit.first);
    sim = std::make_unique<SimProcess>();
    if (!sim->start(
            {scheme == QLatin1String("tcp") ? QStringLiteral("--tcp") : QStringLiteral("--rtu-tcp"),
             QStringLiteral("0"), QStringLiteral("--address"), addresses.join(QLatin1Char(','))}))
        return;
    port = sim->tcpPort();
    for (const auto &[unit, regs] : units)
        if (!sim->holdRegisters(regs, unit))
            return;
    listening = port != 0;
}

QString GatewayPeer::name() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
}

void GatewayPeer::stop()
{
    if (pymodbus)
        pymodbus->stop();
    else
        sim->command("unplug");
    listening = false;
}

void GatewayPeer::start()
{
    if (pymodbus) {
        pymodbus->start();
        listening = pymodbus->listening;
    } else {
        listening = sim->command("plug") == "OK";
    }
}

Blackhole::Blackhole()
{
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener, 0);
    port = boundPort(listener);
    a = loopback(port);
    for (int k = 0; k < 4; ++k) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(c);
    }
}

Blackhole::~Blackhole()
{
    for (int c : fillers)
        ::close(c);
    ::close(listener);
}

RegisterValues meterShowing(int32_t measured)
{
    RegisterValues r = plausibleMeter();
    setS32(r, acm::RegMeasured, measured);
    return r;
}
