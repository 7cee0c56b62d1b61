// RTU frames over a TCP stream (a transparent serial server): the bytes
// pass as they are, CRC and all, and the serial line's chunk rule holds
// unchanged.
#pragma once

#include "serial/chunker.h"
#include "serial/tcp_link.h"

class RtuTcpTransport : public TcpLink {
public:
    RtuTcpTransport();

    Kind kind() const override { return RtuOverTcp; }
    void stop() override;
    void write(const QByteArray &rtu) override { send(rtu); }

private:
    void bytesIn(const QByteArray &bytes) override;
    void connectionMade() override { chunk.clear(); }

    Chunker chunk;
};
