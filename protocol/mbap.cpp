#include "protocol/mbap.h"

#include <algorithm>
#include <cctype>

namespace acm {

namespace {

uint16_t word(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The PDU's size as its function says, for the answers a meter gives:
// exceptions, reads (a byte count) and single writes. Others: unknown.
std::optional<size_t> pduSize(const uint8_t *pdu, size_t count)
{
    if (count < 1)
        return std::nullopt;
    const uint8_t function = pdu[0];
    if (function & 0x80)
        return 2;
    switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
        if (count < 2)
            return std::nullopt;
        return size_t(2) + pdu[1];
    case 0x05:
    case 0x06:
        return 5;
    default:
        return std::nullopt;
    }
}

}   // namespace

Frame mbapFrame(uint16_t transaction, uint8_t unit, const uint8_t *pdu, size_t count)
{
    const size_t length = count + 1;   // unit id + PDU
    Frame f(MbapHeaderLength + count);
    f[0] = uint8_t(transaction >> 8);
    f[1] = uint8_t(transaction & 0xFF);
    f[4] = uint8_t(length >> 8);
    f[5] = uint8_t(length & 0xFF);
    f[6] = unit;
    std::copy(pdu, pdu + count, f.begin() + MbapHeaderLength);
    return f;
}

std::optional<Frame> mbapFromRtu(uint16_t transaction, const uint8_t *rtu, size_t count)
{
    if (!isWholeFrame(rtu, count) || count - 2 + 6 > MbapMaxLength)
        return std::nullopt;
    return mbapFrame(transaction, rtu[0], rtu + 1, count - 3);
}

long mbapFrameLength(const uint8_t *buffer, size_t count)
{
    if (count < MbapHeaderLength)
        return 0;
    if (word(buffer + 2) != 0)
        return -1;
    const size_t length = word(buffer + 4);
    if (length < 2 || length + 6 > MbapMaxLength)
        return -1;
    return long(length + 6);
}

MbapVerdict checkMbapAnswer(const uint8_t *frame, size_t count, uint16_t transaction, uint8_t unit)
{
    if (count > MbapMaxLength)
        return MbapVerdict::TooLong;
    if (count < MbapHeaderLength + 1)
        return MbapVerdict::BadLength;
    if (word(frame + 2) != 0)
        return MbapVerdict::NotModbus;
    if (size_t(word(frame + 4)) + 6 != count)
        return MbapVerdict::BadLength;
    const uint8_t *pdu = frame + MbapHeaderLength;
    const size_t pduCount = count - MbapHeaderLength;
    if (const auto expected = pduSize(pdu, pduCount); expected && *expected != pduCount)
        return MbapVerdict::LyingPdu;
    if (word(frame) != transaction)
        return MbapVerdict::StaleTransaction;
    if (frame[6] != unit)
        return MbapVerdict::WrongUnit;
    return MbapVerdict::Good;
}

const char *verdictText(MbapVerdict verdict)
{
    switch (verdict) {
    case MbapVerdict::Good:
        return "good";
    case MbapVerdict::NotModbus:
        return "protocol id is not 0";
    case MbapVerdict::BadLength:
        return "length field does not match the frame";
    case MbapVerdict::TooLong:
        return "longer than 260 bytes";
    case MbapVerdict::StaleTransaction:
        return "transaction id of no request in flight";
    case MbapVerdict::WrongUnit:
        return "unit id other than the meter asked";
    case MbapVerdict::LyingPdu:
        return "length disagrees with the PDU";
    }
    return "?";
}

Frame rtuFromMbap(const uint8_t *frame, size_t count)
{
    Frame f(frame + 6, frame + count);
    const Crc c = crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return f;
}

namespace {

bool hostNameGood(std::string_view h)
{
    if (h.empty() || h.size() > 253)
        return false;
    for (char c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

// An IPv6 address, with a zone after "%" where it has one: a link-local
// address (fe80::1%eth0) is reached only through the interface it names.
bool ipv6Good(std::string_view h)
{
    const size_t percent = h.find('%');
    const std::string_view address = h.substr(0, percent);
    if (address.find(':') == std::string_view::npos)
        return false;
    for (char c : address)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
            return false;
    if (percent == std::string_view::npos)
        return true;
    const std::string_view zone = h.substr(percent + 1);
    if (zone.empty() || zone.size() > 15)   // IFNAMSIZ, less its end
        return false;
    for (char c : zone)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

PortName bad(PortName p, std::string why)
{
    p.error = std::move(why);
    return p;
}

}   // namespace

PortName parsePortName(std::string_view name)
{
    PortName p;
    const size_t scheme = name.find("://");
    if (scheme == std::string_view::npos)
        return p;
    const std::string_view s = name.substr(0, scheme);
    std::string_view rest = name.substr(scheme + 3);
    bool portRequired = false;
    if (s == "tcp") {
        p.kind = PortName::ModbusTcp;
    } else if (s == "rtu+tcp") {
        p.kind = PortName::RtuOverTcp;
        portRequired = true;
    } else {
        p.kind = PortName::ModbusTcp;   // a network name all the same
        return bad(p, "unknown scheme \"" + std::string(s) + "\": use tcp:// or rtu+tcp://");
    }

    std::string_view host, port;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return bad(p, "no closing ']' after the IPv6 address");
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!ipv6Good(host))
            return bad(p, "\"" + std::string(host) + "\" is no IPv6 address");
        if (!rest.empty()) {
            if (rest.front() != ':')
                return bad(p, "only \":PORT\" may follow the host");
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        const size_t colon = rest.find(':');
        if (const size_t last = rest.rfind(':');
            colon != last && (ipv6Good(rest) || ipv6Good(rest.substr(0, last))))
            return bad(p, "an IPv6 address goes in brackets: " + std::string(s) + "://[::1]:502");
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = rest.substr(colon + 1);
        }
        if (host.empty())
            return bad(p, "no host given");
        if (!hostNameGood(host))
            return bad(p, "\"" + std::string(host) + "\" is no host name or address");
    }
    if (host.empty())
        return bad(p, "no host given");
    p.host = std::string(host);
    if (!hasPort) {
        if (portRequired)
            return bad(p, "rtu+tcp:// needs a port: rtu+tcp://HOST:PORT");
        p.port = ModbusTcpPort;
        return p;
    }
    const auto n = wholeNumber(port, 1, 65535);
    if (!n)
        return bad(p, "port \"" + std::string(port) + "\" is not a number from 1 to 65535");
    p.port = static_cast<uint16_t>(*n);
    return p;
}

}   // namespace acm
