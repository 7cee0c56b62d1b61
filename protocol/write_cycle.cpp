#include "protocol/write_cycle.h"

namespace acm {

WritePhase WriteCycle::phase() const
{
    if (WritePending != 1)
        return WritePhase::Idle;
    return SplitWrite == 1 && HighHalfAcked == 1 ? WritePhase::LowWord : WritePhase::HighWord;
}

int32_t heldAfter(const CutShort &cut, int32_t before)
{
    return static_cast<int32_t>(uint32_t(cut.highWord) << 16 | (uint32_t(before) & 0xFFFF));
}

void WriteCycle::tellCutShort() const
{
    if (phase() == WritePhase::LowWord && cutShort)
        cutShort({WriteRegister, static_cast<uint16_t>(WriteValue[0] << 8 | WriteValue[1]),
                  static_cast<uint16_t>(WriteValue[2] << 8 | WriteValue[3])});
}

bool WriteCycle::begin(const RegisterRow &row, int32_t value)
{
    if (row.write == WriteRule::None)
        return false;
    tellCutShort();
    WriteRegister = row.reg;
    if (row.write == WriteRule::Split) {
        valueBytes(value, WriteValue);
        SplitWrite = 1;
    } else {
        // Only the low 16 bits, negatives as two's complement; the last two
        // bytes keep what an earlier write left there.
        WriteValue[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
        WriteValue[1] = static_cast<uint8_t>(value & 0xFF);
        SplitWrite = 0;
    }
    HighHalfAcked = 0;
    WritePending = 1;
    return true;
}

Frame WriteCycle::word(uint8_t address, bool low) const
{
    if (low)
        return writeRequest(address, static_cast<uint8_t>(WriteRegister + 1), WriteValue[2],
                            WriteValue[3]);
    return writeRequest(address, static_cast<uint8_t>(WriteRegister), WriteValue[0], WriteValue[1]);
}

Frame WriteCycle::request(uint8_t address) const
{
    return word(address, SplitWrite == 1 && HighHalfAcked == 1);
}

std::vector<Frame> WriteCycle::requests(uint8_t address) const
{
    std::vector<Frame> out{word(address, false)};
    if (SplitWrite == 1)
        out.push_back(word(address, true));
    return out;
}

EchoResult WriteCycle::receive(const uint8_t *chunk, size_t length, uint8_t address)
{
    // Only the meter's echo of the request in flight confirms it: noise, an
    // exception answer or a late second echo of the high word must not
    // complete a write the meter never confirmed.
    if (phase() == WritePhase::Idle || !isEchoOf(chunk, length, request(address)))
        return EchoResult::NotEcho;
    if (phase() == WritePhase::HighWord && SplitWrite == 1) {
        HighHalfAcked = 1;
        return EchoResult::HighWordDone;
    }
    toIdle();
    return EchoResult::Complete;
}

void WriteCycle::abandon()
{
    tellCutShort();
    toIdle();
}

void WriteCycle::toIdle()
{
    SplitWrite = 0;
    HighHalfAcked = 0;
    WritePending = 0;
}

}   // namespace acm
