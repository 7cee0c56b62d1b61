/*
 * Maps a port's name to a kind of transport, and a kind to a new transport object through a table
 * with one row per kind.
 */
#include "serial/transport.h"

#include "serial/modbus_tcp_transport.h"
#include "serial/rtu_tcp_transport.h"
#include "serial/serial_transport.h"

#include <iterator>

namespace {

// One backend per kind of port, picked when the transport is made.
struct Backend {
    Transport::Kind kind;
    Transport *(*make)();
};

const Backend Backends[] = {
    {Transport::SerialLine, []() -> Transport * { return new SerialTransport; }},
    {Transport::ModbusTcp, []() -> Transport * { return new ModbusTcpTransport; }},
    {Transport::RtuOverTcp, []() -> Transport * { return new RtuTcpTransport; }},
};

}   // namespace

Transport::Kind Transport::kindOf(const QString &name)
{
    switch (acm::parsePortName(name.toStdString()).kind) {
    case acm::PortName::ModbusTcp:
        return ModbusTcp;
    case acm::PortName::RtuOverTcp:
        return RtuOverTcp;
    case acm::PortName::Serial:
        break;
    }
    // Reached for Serial, and for a parsed kind that has no case above: a kind added to PortName
    // alone would be opened as a serial device.
    return SerialLine;
}

// The transport is made with new and given no parent here, so the caller must see to its deletion.
Transport *makeTransport(Transport::Kind kind)
{
    for (const Backend &b : Backends)
        if (b.kind == kind)
            return b.make();
    // Each of the three kinds has its row; one added to the enum without a row ends here as null.
    return nullptr;
}
