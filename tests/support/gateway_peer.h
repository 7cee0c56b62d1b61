// Peers for the network transports, on loopback: pymodbus's TCP server as
// an independent gateway (Modbus TCP or RTU frames over TCP), and a
// listener that never completes a connect.
#pragma once

#include "tests/support/meter_registers.h"
#include "tests/support/sim_process.h"

#include <QList>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <span>
#include <utility>
#include <vector>

// A TCP port on 127.0.0.1 that nobody listens on at this moment.
quint16 freePort();

// A unit of a pymodbus peer as its --unit argument takes it: "5=V0,V1,...".
QString unitArgument(int unit, std::span<const uint16_t> registers);

// pymodbus's TCP server (tests/support/modbus_tcp_peer.py) with its socket
// framer ("socket": Modbus TCP) or its RTU framer ("rtu": RTU over TCP),
// holding one register set per unit id; a write is kept and echoed.
struct PyModbus {
    PyModbus(const QString &framer, quint16 port,
             const QList<std::pair<int, RegisterValues>> &units);
    ~PyModbus();
    void start();   // again after stop(): the same server on the same port
    void stop();

    QStringList args;
    std::unique_ptr<QProcess> process;
    bool listening = false;   // since the last start()
};

// Meters behind a gateway on 127.0.0.1, served by either peer: "pymodbus"
// (PyModbus) or "acmeter-sim" (SimProcess, each unit's registers held), over
// "tcp" (Modbus TCP) or "rtu+tcp" (RTU frames over TCP). The same tests run
// against both, so a fault shared by the program and its own simulator
// shows against the independent one.
struct GatewayPeer {
    GatewayPeer(const QString &peer, const QString &scheme,
                const QList<std::pair<int, RegisterValues>> &units);

    // The port name acmeter takes: scheme://127.0.0.1:PORT.
    QString name() const;
    // The gateway goes away (every connection closed, new ones refused) and
    // comes back on the same port.
    void stop();
    void start();

    QString scheme;
    quint16 port = 0;
    bool listening = false;   // since the last start()
    std::unique_ptr<PyModbus> pymodbus;
    std::unique_ptr<SimProcess> sim;
};

// A listening socket whose backlog is full: the kernel drops every further
// SYN, so a connect to `port` neither succeeds nor fails.
struct Blackhole {
    Blackhole();
    ~Blackhole();
    Blackhole(const Blackhole &) = delete;
    Blackhole &operator=(const Blackhole &) = delete;

    quint16 port = 0;

private:
    int listener = -1;
    std::vector<int> fillers;
};

// A meter whose measured value is `measured` (the rest as plausibleMeter()).
RegisterValues meterShowing(int32_t measured);
