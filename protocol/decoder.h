// The one decoder: a good 57-byte poll answer to a reading. Every reader
// of an answer (the window, its status tick, the recorder, acmeter-cli, its
// Prometheus endpoint and the bench's peer) takes its values and texts from
// here, so that none keeps a copy of the rules.
#pragma once

#include "protocol/register_map.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace acm {

// The registers shown in a read-back field of their own, by mnemonic, in
// register order: AL-HI, HI.off, HI.del, AL-lo, lo.off, lo.del, t.aug,
// t.sanp, da-lo, da-hi, dp, t.erit, ON/OF. A record carries them as its
// settings.
constexpr int SettingCount = 13;
const std::array<const RegisterRow *, SettingCount> &settingRows();

struct Reading {
    int address = 0;   // byte 0 of the answer: the meter that sent it

    // The codes as the meter sent them.
    int decimalPoint = 0;   // register 15; only 1 scales the value
    int inputCode = 0;      // register 17: 0 current, anything else voltage
    int rangeCode = 0;      // register 16: position on the CT or voltage list
    int alarmCode = 0;      // register 23: 1 low, 2 high, 3 the meter's fault

    int32_t valueRaw = 0;
    int valueScale = 1;   // the value is valueRaw / valueScale (10 when dp is 1)
    Condition condition = Condition::Value;   // register_map.h
    std::string shown;   // the measured value field's text ("Acder", "Disph", ...)

    const char *unit = "";    // "A" or "V", as the unit label
    const char *input = "";   // "AC_A" or "AC_V", as the input type field
    const char *range = "";   // CT or voltage list item; "" when the index is on neither list
    const char *alarm = "";   // "none", "low" or "high", as the alarm lamps
    int bar = 0;              // transmitter bar position, 0..100 %
    std::array<int32_t, SettingCount> settings{};   // raw, in settingRows() order
};

// A good poll answer decoded; the shown text uses decimalSeparator. Reads
// the address and the 26 registers (bytes 3 to 54): whether the answer is
// good, and this meter's, is the caller's to judge.
Reading decodeAnswer(const uint8_t *answer, char decimalSeparator);

// The read-back text of setting k (settingRows() order) for its raw value:
// the shown value as displayText, or a byte-valued register as a plain
// whole number.
std::string settingText(int k, int32_t raw, char decimalSeparator);

// The range text for an input type and list position: the CT list for
// input 0, the voltage list for any other; nullptr when off that list.
const char *rangeText(int inputCode, int rangeCode);

// The input type field's text for an input code: "AC_A" for 0, "AC_V" for
// any other.
const char *inputText(int inputCode);

// The condition as a record names it, for a collector's filter: "normal";
// "fault" where the window shows "Acder"; "over-range" and "under-range"
// where it shows "Disph" and "Displ".
const char *conditionName(Condition c);

// The shown text's decimal separator from a locale's decimal point: that
// character when it is a single ASCII character, else ".".
char separatorFrom(std::string_view localeDecimalPoint);

}   // namespace acm
