/*
 * Gathers bytes from the TCP link in a chunker, cut at frameEnd and cleared on stop.
 */
#include "serial/rtu_tcp_transport.h"

RtuTcpTransport::RtuTcpTransport()
    : chunk([this](const QByteArray &bytes) { deliver(bytes); }, this)
{
}

void RtuTcpTransport::stop()
{
    TcpLink::stop();
    chunk.clear();
}

void RtuTcpTransport::bytesIn(const QByteArray &bytes)
{
    chunk.take(bytes);
    chunk.cut(frameEnd);
}
