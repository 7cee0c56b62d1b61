// Peers for the network transports, on loopback: pymodbus's TCP server as
// an independent gateway (Modbus TCP or RTU frames over TCP), and a
// listener that never completes a connect.
#pragma once

#include "tests/support/meter_registers.h"

#include <QList>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

// A TCP port on 127.0.0.1 that nobody listens on at this moment.
quint16 freePort();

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
