// The Modbus RTU rules a master needs beside the meter's own frames: the
// requests of functions 3, 6 and 16, how long an answer is, where a frame
// ends by its first bytes, what an exception code means, and whether a
// chunk answers a request. Plain functions, no Qt.
#pragma once

#include "protocol/frame.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace acm {

// Read Holding Registers: COUNT registers from START.
Frame readRequest(uint8_t address, uint16_t start, uint16_t count);
// Write Single Register.
Frame writeSingleRequest(uint8_t address, uint16_t reg, uint16_t value);
// Write Multiple Registers: the words from START on.
Frame writeMultipleRequest(uint8_t address, uint16_t start, const std::vector<uint16_t> &words);

// The length of the answer a request asks for, when it is one of the
// requests above (or function 4): 5 + 2N for a read of N registers, 8 for
// the echo of a single write and for the answer to a multiple write; 0
// for anything else. A hint for waking less, never what ends a chunk.
size_t expectedAnswerLength(const uint8_t *request, size_t length);

// The length of the answer the bytes of a chunk begin, read from its
// first bytes: 5 for an exception, 5 + the byte count for reads, 8 for
// the single and multiple writes; 0 while too few bytes are there to say,
// and for a function whose answer length this does not know.
size_t answerFrameLength(const uint8_t *chunk, size_t length);

// For a master that knows what its answers look like: the length of the
// answer a chunk begins once all of it is there and its CRC holds, else 0.
// Junk (a bad CRC, an unknown function) gives 0 and is left to the gap.
size_t completeAnswerLength(const uint8_t *chunk, size_t length);

// The exception code's meaning, as the Modbus application protocol names
// it: "illegal data address" for 2, "unknown code" for one it does not name.
const char *exceptionName(int code);

// What a chunk is to the request in flight.
struct AnswerFit {
    enum Kind {
        Answer,      // the request's own answer
        Exception,   // the meter refused it: code
        Wrong,       // a whole frame of that meter that is not its answer: why
        Foreign,     // a whole frame of another address: another meter's late answer
        Echo,        // the request itself, as a line that echoes every byte gives it back
        Garbled,     // not a whole frame (a bad CRC, cut short)
    } kind = Garbled;
    int code = 0;
    std::string why;   // Wrong: "function 04 instead of 03", "25 registers instead of 26", ...
};

// Judges a chunk against the request it may answer: the address, the
// function, and for reads the register count, for a single write the
// exact echo, for a multiple write its start and count. Any other
// function's answer is taken on its address and function alone.
AnswerFit judgeAnswer(const Frame &request, const uint8_t *chunk, size_t length);

}   // namespace acm
