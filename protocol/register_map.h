// The meter's 26 holding registers: how each is read, shown and written.
// One table serves the live display and the parameter writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acm {

enum class ReadRule { S32, U16, S8Low, U8Low };
enum class WriteRule { None, Single, Split };
// What the display does with a register of a good poll answer.
enum class Show { Text, Whole, Range, InputType, Alarm, Measured, Bar };

struct RegisterRow {
    int reg;   // first register (of a pair)
    ReadRule read;
    int scale;   // shown = raw / scale; written = entry * scale
    Show show;
    const char *mnemonic;   // the register's name, as a record's column names it
    const char *selector;   // the setting's name on the list of settings; nullptr when not on it
    int code;               // selector code, -1 when not written
    WriteRule write;
    int32_t lowest;   // entry limits in written units (entry * scale)
    int32_t highest;
};

// Every register the program uses, in the order a good answer fills the
// display. Codes 0 to CodeCount - 1 each have exactly one row.
extern const RegisterRow Registers[];
extern const int RegisterRowCount;

// Selector codes run from 0 to CodeCount - 1.
constexpr int CodeCount = 14;
constexpr int CodeRange = 11;
constexpr int CodeInputType = 12;

const RegisterRow *rowForCode(int code);
// The row whose name on the list of settings is `selector`.
const RegisterRow *rowForSelector(std::string_view selector);

// Registers by what they hold; a 32-bit value names the first of its pair.
constexpr int RegHighAlarm = 0;
constexpr int RegHighOff = 2;
constexpr int RegHighDelay = 3;
constexpr int RegLowAlarm = 4;
constexpr int RegLowOff = 6;
constexpr int RegLowDelay = 7;
constexpr int RegAveraging = 8;
constexpr int RegSampling = 9;
constexpr int RegOutputLow = 10;
constexpr int RegOutputHigh = 12;
constexpr int RegDecimalPoint = 15;
constexpr int RegRange = 16;
constexpr int RegInputType = 17;
constexpr int RegReturnTime = 20;
constexpr int RegMeasured = 21;
constexpr int RegAlarm = 23;
constexpr int RegTransmitter = 24;
constexpr int RegOnOff = 25;

extern const char *const CtList[16];
extern const char *const VoltList[6];
constexpr int CtCount = 16;
constexpr int VoltCount = 6;

// Reads register `reg` of a poll answer (registers start at byte 3).
int32_t readRegister(const uint8_t *answer, int reg, ReadRule rule);

// Plain decimal, at most 15 significant digits, no exponent, the given
// decimal separator, cut to 7 characters.
std::string displayText(double value, char decimalSeparator);

// What the measured value field shows instead of the value, if anything:
// the meter's fault code (alarm 3), or a value above 99999 or below -19999
// (after the division by 10 when register 15 reads 1).
enum class Condition { Value, Acder, Disph, Displ };
Condition measuredCondition(int32_t raw, int decimalPointReg, int alarmCode);

// What the measured value field shows: "Acder", "Disph", "Displ" or the value.
std::string measuredText(int32_t raw, int decimalPointReg, int alarmCode, char decimalSeparator);

// Transmitter output register to bar position, clamped to the bar's 0..100.
int barPosition(int32_t transmitter);

// The entry read as a decimal number with "." or the user's separator as its
// decimal point (one of them, once), multiplied by `scale` exactly, clamped
// to [lowest, highest] and rounded half to even. nullopt when the text is not
// a number.
std::optional<int32_t> scaledEntry(std::string_view text, char decimalSeparator, int scale,
                                   int32_t lowest, int32_t highest);

// The entry for a row: scaledEntry with the row's scale and limits.
std::optional<int32_t> entryValue(const RegisterRow &row, std::string_view text,
                                  char decimalSeparator);

// The four WriteValue bytes of an integer, most significant first.
void valueBytes(int32_t value, uint8_t out[4]);

}   // namespace acm
