// Writing one of the meter's settings. A confirmed value goes out as one
// Write Single Register request, or, for a 32-bit setting, as two: the
// high word to the first register, then the low word to the next one, sent
// only after the high word was acknowledged. The request in flight repeats
// on every tick until the meter echoes it; only a CRC-valid echo of exactly
// that request moves the cycle on.
//
// The cycle keeps no state of its own: it reads and sets a record of five
// fields, the ones the window's operating state holds (WriteRegister,
// WriteValue, SplitWrite, HighHalfAcked, WritePending). Nothing else sets
// them. A program without the window binds a WriteRecord instead.
#pragma once

#include "protocol/frame.h"
#include "protocol/register_map.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace acm {

// Idle: no write; the tick polls. HighWord: the first register's word is
// in flight (a one-register write is only this word). LowWord: the high
// word was echoed and the second register's word is in flight.
enum class WritePhase { Idle, HighWord, LowWord };

// What a chunk did to the write in flight.
enum class EchoResult {
    NotEcho,        // anything but the echo of the request in flight: nothing changed
    HighWordDone,   // the high word was echoed; the low word goes next
    Complete,       // the last word was echoed; the cycle is idle again
};

// A split write cut short: its high word was echoed, its low word never
// was, and then the watchdog abandoned it or a new confirm replaced it. The
// meter holds the new high word beside its old low word.
struct CutShort {
    int reg;             // the pair's first register
    uint16_t highWord;   // written to reg and echoed
    uint16_t lowWord;    // meant for reg + 1, never confirmed
};

// The value the meter holds after a cut, from the value it held before.
int32_t heldAfter(const CutShort &cut, int32_t before);

// A write's record for a program that has no operating state of its own.
struct WriteRecord {
    int32_t WriteRegister = 0;
    uint8_t WriteValue[4] = {};
    uint8_t SplitWrite = 0;
    uint8_t HighHalfAcked = 0;
    uint8_t WritePending = 0;
};

// Any record with the five fields, under their names.
template <class R>
concept WriteFields = requires(R &r)
{
    r.WriteRegister;
    r.WriteValue;
    r.SplitWrite;
    r.HighHalfAcked;
    r.WritePending;
};

class WriteCycle {
public:
    template <WriteFields R>
    explicit WriteCycle(R &record)
        : WriteRegister(record.WriteRegister), WriteValue(record.WriteValue),
          SplitWrite(record.SplitWrite), HighHalfAcked(record.HighHalfAcked),
          WritePending(record.WritePending)
    {
    }

    WritePhase phase() const;

    // A confirmed write of `value` (already clamped and scaled) to the
    // register of `row`. Replaces whatever was in flight and starts again
    // from the first register. False, and nothing changes, for a row that
    // is not written.
    bool begin(const RegisterRow &row, int32_t value);

    // The request in flight, for the meter at `address`; it is sent again
    // on every tick until echoed. Idle: the first word of the last write.
    Frame request(uint8_t address) const;

    // Every request of the write, in the order they go out.
    std::vector<Frame> requests(uint8_t address) const;

    // A chunk the port delivered while a write is in flight: its echo moves
    // the cycle on, anything else leaves it as it is. Idle: NotEcho.
    EchoResult receive(const uint8_t *chunk, size_t length, uint8_t address);

    // The link went silent: the write in flight is dropped unconfirmed.
    void abandon();

    // Told when begin() or abandon() cuts a split write short. The cycle
    // still behaves as designed; this only makes the half write visible.
    std::function<void(const CutShort &)> cutShort;

private:
    Frame word(uint8_t address, bool low) const;
    // Register and value stay as they were: only the flags go back.
    void toIdle();
    // Before a write in flight is given up: tells cutShort of a half one.
    void tellCutShort() const;

    int32_t &WriteRegister;
    uint8_t (&WriteValue)[4];
    uint8_t &SplitWrite;
    uint8_t &HighHalfAcked;
    uint8_t &WritePending;
};

}   // namespace acm
