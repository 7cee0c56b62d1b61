// Modbus TCP to a gateway: each RTU frame written is checked (CRC),
// stripped of its CRC and sent as an MBAP frame with a transaction id of
// its own and the meter's address as unit id. An answer is complete when
// its MBAP length has arrived, however the network split it, and is handed
// on only as the answer to the request its transaction id names, as the
// RTU frame the meter would have sent, with a fresh CRC: every check that
// holds on the serial line holds unchanged.
//
// Several requests may be in flight at once, for a gateway slower than the
// master's ticks (cellular, satellite, a busy gateway): each is awaited for
// the answer window, and an answer matches only its own. A request written
// again while a copy of it is awaited (the window repeats its poll and its
// write every tick until answered; the shell tool tries again) goes out
// under the copy's transaction id: it is the same transaction, tried again,
// so the answer to any copy answers it, and no answer can pass for that of
// another request. The answers to the other copies that follow are known as
// such and dropped quietly. Anything else (a length that lies, a protocol
// id other than 0, a transaction id of no request awaited, a truncated
// frame, more than 260 bytes) is dropped and said once.
#pragma once

#include "protocol/said_once.h"
#include "serial/tcp_link.h"

#include <deque>

class ModbusTcpTransport : public TcpLink {
public:
    ModbusTcpTransport();

    Kind kind() const override { return ModbusTcp; }
    bool start(const Settings &settings, QString *why) override;
    void stop() override;
    void write(const QByteArray &rtu) override;
    void settle() override;

    // At most this many requests are awaited at once; the oldest goes first.
    static constexpr size_t MaxInFlight = 32;

private:
    struct Request {
        uint16_t transaction;
        uint8_t unit;
        uint8_t function;
        QByteArray rtu;
        qint64 sentMs;
        int copies = 1;   // sent this often under its id
    };
    struct Answered {
        uint16_t transaction;
        int copiesLeft;   // answers still to come for its other copies
    };
    void bytesIn(const QByteArray &bytes) override;
    void connectionMade() override;
    void expire(qint64 nowMs);
    void readFrames();
    void drop(const QByteArray &bytes, const QString &why);
    void onPartial();
    bool beginsAwaitedFrame(const QByteArray &bytes) const;

    std::deque<Request> inFlight;    // oldest first
    std::deque<Answered> answered;   // the last ids answered, for their copies' answers
    uint16_t transaction = 0;
    QByteArray rx;
    qint64 lastBytesMs = 0;
    QTimer partial;   // the rest of a frame that never came
    acm::SaidOnce dropped;
};
