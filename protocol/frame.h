// Modbus RTU frames of the meter link: CRC, the two requests, HexText and
// the checks on what comes back. Plain functions, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acm {

constexpr int FrameLength = 8;
constexpr int AnswerLength = 57;   // 3 header + 26 registers * 2 + CRC
constexpr int RegisterCount = 26;

extern const uint8_t CrcHighTable[256];
extern const uint8_t CrcLowTable[256];

struct Crc {
    uint8_t first;   // goes on the wire first: low byte of the CRC value
    uint8_t second;
};

Crc crc(const uint8_t *bytes, size_t count);

using Frame = std::vector<uint8_t>;

Frame pollRequest(uint8_t address);
Frame writeRequest(uint8_t address, uint8_t reg, uint8_t valueHigh, uint8_t valueLow);

std::string toHexText(const uint8_t *bytes, size_t count);
std::string toHexText(const Frame &frame);
Frame fromHexText(std::string_view text);

// Whole number from a control's text: blanks, optional sign, digits; the
// sign counts only when the whole text is a number; no digits gives 0.
// Arithmetic is modulo 2^32, so the low bits of any decimal text are exact.
int32_t integerFromText(std::string_view text);

// A number given on a command line: digits only (no sign, no blanks), from
// lowest to highest; anything else is no number at all.
std::optional<int64_t> wholeNumber(std::string_view text, int64_t lowest, int64_t highest);

// A poll answer is good when the CRC of bytes 0..54 matches bytes 55..56.
// Only a chunk that itself brings all 57 bytes can pass: a short chunk would
// otherwise be checked together with an older answer left in the buffer.
bool pollAnswerGood(const uint8_t *buffer, size_t bufferSize, size_t chunkLength);

// An acknowledgement is a CRC-valid echo of exactly the request in flight.
bool isEchoOf(const uint8_t *chunk, size_t chunkLength, const Frame &request);

// A good poll answer is this meter's when it names the polled address and
// function 3: on a line shared with other meters (or another master) a
// CRC-valid frame may be someone else's. The byte count is not judged.
bool answerIsFrom(const uint8_t *answer, uint8_t address);

// For a master that shares the line with other meters, where every byte
// is judged: the chunk is exactly one poll answer, and from the
// meter at `address`.
bool isPollAnswerFrom(const uint8_t *chunk, size_t chunkLength, uint8_t address);

// The chunk is one whole frame: at least 4 bytes, its last two the CRC of
// the others.
bool isWholeFrame(const uint8_t *chunk, size_t chunkLength);

// The exception code when the chunk is the exception answer of the meter at
// `address` to a request of `function` (5 bytes, function | 0x80, CRC);
// else -1.
int exceptionCode(const uint8_t *chunk, size_t chunkLength, uint8_t address, uint8_t function);

}   // namespace acm
