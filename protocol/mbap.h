// Modbus TCP framing (the MBAP header) for a meter behind a gateway, and
// the names of network ports. The window and the tools speak RTU frames
// (address + PDU + CRC); a Modbus TCP transport turns each request into an
// MBAP frame with the address as unit id, and each matching answer back
// into the RTU frame the meter would have sent, so every check that holds
// on the serial line holds unchanged. Plain C++, no Qt.
#pragma once

#include "protocol/frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acm {

constexpr size_t MbapHeaderLength = 7;   // transaction id, protocol id, length, unit id
constexpr size_t MbapMaxLength = 260;    // a whole Modbus TCP frame, header included

// The MBAP frame of a unit id and a PDU, under a transaction id.
Frame mbapFrame(uint16_t transaction, uint8_t unit, const uint8_t *pdu, size_t count);

// The MBAP frame for an RTU request: its CRC is checked and dropped, its
// address becomes the unit id. None for a frame that is not whole.
std::optional<Frame> mbapFromRtu(uint16_t transaction, const uint8_t *rtu, size_t count);

// How many bytes the frame at the start of buffer takes, read from its
// header: 0 while fewer than 7 bytes are there, -1 for a header no frame
// can have (a protocol id other than 0, a length below 2 or beyond 260
// bytes in all). Nothing after a bad header can be trusted.
long mbapFrameLength(const uint8_t *buffer, size_t count);

enum class MbapVerdict {
    Good,
    NotModbus,   // protocol id other than 0
    BadLength,   // length field out of range, or other than the bytes given
    TooLong,     // more than 260 bytes
    StaleTransaction,
    WrongUnit,
    LyingPdu,   // the PDU's own byte count (or its function's size) disagrees with the length
};

// Whether one whole frame (exactly `count` bytes) answers the request in
// flight, known by its transaction id and unit id.
MbapVerdict checkMbapAnswer(const uint8_t *frame, size_t count, uint16_t transaction, uint8_t unit);

const char *verdictText(MbapVerdict verdict);

// A good frame as the RTU frame the meter would have sent: unit id, PDU,
// CRC.
Frame rtuFromMbap(const uint8_t *frame, size_t count);

// A port name: a serial device, or a meter behind a gateway.
struct PortName {
    enum Kind { Serial, ModbusTcp, RtuOverTcp } kind = Serial;
    std::string host;   // without the brackets of an IPv6 address
    uint16_t port = 0;
    std::string error;   // set when the name is a network name that cannot be used
    bool isNetwork() const { return kind != Serial; }
};

// "tcp://HOST[:PORT]" (port 502 by default), "rtu+tcp://HOST:PORT", HOST a
// name, an IPv4 address or [IPv6]; any other name with "://" in it is an
// unknown scheme. Every other name is a serial device.
PortName parsePortName(std::string_view name);

constexpr uint16_t ModbusTcpPort = 502;

}   // namespace acm
