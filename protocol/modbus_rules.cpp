/*
 * Builds Modbus RTU request frames and sorts the bytes that come back. Each builder lays down
 * address and function, adds its 16-bit words high byte first and closes with the CRC. On the way
 * back, answerFrameLength reads a frame's length from its first bytes, completeAnswerLength adds
 * the CRC check, and judgeAnswer compares a whole chunk with its request. The functions keep no
 * state between calls, so the caller holds on to the request until its answer is judged.
 */
#include "protocol/modbus_rules.h"

#include <algorithm>
#include <cstdio>

namespace acm {

namespace {

// Has to be the last step of a builder: the CRC covers the bytes present at the call, and anything
// appended later would fall outside it.
Frame withCrc(Frame f)
{
    const Crc c = crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return f;
}

void putWord(Frame &f, uint16_t w)
{
    f.push_back(uint8_t(w >> 8));
    f.push_back(uint8_t(w));
}

uint16_t wordAt(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

std::string hexByte(int b)
{
    char text[8];
    // The mask keeps the text at two digits, even for a negative int.
    std::snprintf(text, sizeof text, "%02X", b & 0xFF);
    return text;
}

}   // namespace

Frame readRequest(uint8_t address, uint16_t start, uint16_t count)
{
    Frame f{address, 0x03};
    putWord(f, start);
    putWord(f, count);
    return withCrc(f);
}

Frame writeSingleRequest(uint8_t address, uint16_t reg, uint16_t value)
{
    Frame f{address, 0x06};
    putWord(f, reg);
    putWord(f, value);
    return withCrc(f);
}

Frame writeMultipleRequest(uint8_t address, uint16_t start, const std::vector<uint16_t> &words)
{
    Frame f{address, 0x10};
    putWord(f, start);
    putWord(f, uint16_t(words.size()));
    // One byte holds this count, so 127 words are the most it can state. Two words give a count of
    // 2 and 4 bytes here.
    f.push_back(uint8_t(2 * words.size()));
    for (const uint16_t w : words)
        putWord(f, w);
    return withCrc(f);
}

size_t expectedAnswerLength(const uint8_t *request, size_t length)
{
    // The length is tested before request[1] is read, so a short request is not read at all. A
    // multiple write of even one word has 11 bytes and lands here.
    if (length != FrameLength)
        return length > FrameLength && request[1] == 0x10 ? 8 : 0;
    switch (request[1]) {
    case 0x03:
    case 0x04: {
        const int count = wordAt(request + 4);
        // A read of 10 registers gives 25: address, function, byte count, 20 data bytes and two of
        // CRC.
        return count >= 1 && count <= 125 ? size_t(5 + 2 * count) : 0;
    }
    case 0x06:
        return FrameLength;
    default:
        return 0;
    }
}

size_t answerFrameLength(const uint8_t *chunk, size_t length)
{
    if (length < 2)
        return 0;
    const uint8_t function = chunk[1];
    // Tested before the switch, as an exception carries the function with its top bit set: 0x83
    // answers 0x03.
    if (function & 0x80)
        return 5;
    switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
        return length < 3 ? 0 : size_t(5 + chunk[2]);
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
        return FrameLength;
    default:
        return 0;
    }
}

size_t completeAnswerLength(const uint8_t *chunk, size_t length)
{
    const size_t n = answerFrameLength(chunk, length);
    if (n == 0 || length < n)
        return 0;
    // The CRC is checked over the first n bytes only, so bytes after the answer do not spoil it.
    return isWholeFrame(chunk, n) ? n : 0;
}

const char *exceptionName(int code)
{
    switch (code) {
    case 0x01:
        return "illegal function";
    case 0x02:
        return "illegal data address";
    case 0x03:
        return "illegal data value";
    case 0x04:
        return "server device failure";
    case 0x05:
        return "acknowledge";
    case 0x06:
        return "server device busy";
    case 0x08:
        return "memory parity error";
    case 0x0A:
        return "gateway path unavailable";
    case 0x0B:
        return "gateway target device failed to respond";
    }
    return "unknown code";
}

AnswerFit judgeAnswer(const Frame &request, const uint8_t *chunk, size_t length)
{
    AnswerFit fit;
    if (request.size() < 4 || !isWholeFrame(chunk, length))
        return fit;   // Garbled
    if (chunk[0] != request[0]) {
        fit.kind = AnswerFit::Foreign;
        return fit;
    }
    const uint8_t function = request[1];
    // A write's answer is its echo; any other request coming back is the
    // line's own echo, not the meter speaking.
    if (function != 0x05 && function != 0x06 && length == request.size() &&
        std::equal(request.begin(), request.end(), chunk)) {
        // A read's answer has 5 + 2N bytes, an odd length, so it cannot be taken for its 8-byte
        // request.
        fit.kind = AnswerFit::Echo;
        return fit;
    }
    if (chunk[1] == (function | 0x80) && length == 5) {
        fit.kind = AnswerFit::Exception;
        fit.code = chunk[2];
        return fit;
    }
    // Set ahead of the checks, so that each early return below needs only its reason; the end
    // turns it into Answer.
    fit.kind = AnswerFit::Wrong;
    if (chunk[1] != function) {
        fit.why = "function " + hexByte(chunk[1]) + " instead of " + hexByte(function);
        return fit;
    }
    switch (function) {
    case 0x03:
    case 0x04: {
        const size_t asked = request.size() == FrameLength ? wordAt(request.data() + 4) : 0;
        // The guard keeps the unsigned subtraction from wrapping on a frame under 5 bytes.
        const size_t got = length >= 5 ? (length - 5) / 2 : 0;
        if (length != 5 + 2 * asked || chunk[2] != 2 * asked) {
            fit.why =
                std::to_string(chunk[2] / 2) + " registers instead of " + std::to_string(asked);
            if (chunk[2] != 2 * got)
                fit.why += " (a byte count that disagrees with the frame)";
            return fit;
        }
        break;
    }
    case 0x06:
        if (length != request.size() || !std::equal(request.begin(), request.end(), chunk)) {
            fit.why = "an echo that differs from the write";
            return fit;
        }
        break;
    case 0x10:
        // Address, function, start and count are the six bytes both frames share; the CRCs differ
        // because the request also carries the words.
        if (length != FrameLength || request.size() < FrameLength ||
            !std::equal(request.begin(), request.begin() + 6, chunk)) {
            fit.why = "an answer that names other registers than the write";
            return fit;
        }
        break;
    default:
        break;
    }
    fit.kind = AnswerFit::Answer;
    return fit;
}

}   // namespace acm
