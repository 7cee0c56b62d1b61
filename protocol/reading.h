// One good poll answer as a record outside the window: every register
// decoded by the register table, the measured value as the window shows it
// and as a number, and the two text forms a record takes, a CSV row
// (RFC 4180) and a JSON object. Numbers in both are written with "."
// whatever the locale; only the shown text follows the window's decimal
// separator. The column names and JSON keys are the same, and stay.
#pragma once

#include "protocol/register_map.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace acm {

// The registers a record carries as settings, by mnemonic, in register
// order: AL-HI, HI.off, HI.del, AL-lo, lo.off, lo.del, t.aug, t.sanp,
// da-lo, da-hi, dp, t.erit, ON/OF.
constexpr int SettingCount = 13;
const std::array<const RegisterRow *, SettingCount> &settingRows();

struct Reading {
    int address = 0;     // byte 0 of the answer: the meter that sent it
    std::string shown;   // the measured value field's text ("Acder", "Disph", ...)
    int32_t valueRaw = 0;
    int valueScale = 1;       // the value is valueRaw / valueScale (10 when dp is 1)
    const char *unit = "";    // "A" or "V", as the unit label
    const char *input = "";   // "AC_A" or "AC_V", as the input type field
    const char *range = "";   // CT or voltage list item; "" when the index is on neither list
    const char *alarm = "";   // "none", "low" or "high", as the alarm lamps
    // What the meter says of its own measurement, for a filter: "normal";
    // "fault" where the window shows "Acder"; "over-range" and
    // "under-range" where it shows "Disph" and "Displ".
    const char *condition = "";
    int bar = 0;              // transmitter bar position, 0..100 %
    std::array<int32_t, SettingCount> settings{};   // raw, in settingRows() order
};

// A good 57-byte poll answer decoded as the window decodes it; the shown
// text uses decimalSeparator.
Reading decodeAnswer(const uint8_t *answer, char decimalSeparator);

// The shown text's decimal separator from a locale's decimal point: that
// character when it is a single ASCII character, else ".".
char separatorFrom(std::string_view localeDecimalPoint);

// raw / scale (scale a power of ten) exactly, with ".", no trailing zeros
// and no exponent: (123, 10) "12.3", (50, 100) "0.5", (-5, 10) "-0.5".
std::string decimalText(int64_t raw, int scale);

// What a record says: a reading, or that the link to the meter was lost
// (nothing good for a while) or is back, or that one poll got no good
// answer.
enum class RecordEvent { Reading, LinkLost, LinkBack, NoAnswer };
// "reading", "link-lost", "link-back", "no-answer"
const char *eventName(RecordEvent event);

struct Record {
    std::string time;   // UTC, ISO 8601 with milliseconds
    int address = 0;
    RecordEvent event = RecordEvent::Reading;
    Reading reading;   // for RecordEvent::Reading only
};

// "2024-05-01T12:34:56.789Z"
std::string utcTime(std::chrono::system_clock::time_point t);

// The CSV header and rows, each ending in CRLF. An event row leaves the
// reading's columns empty.
std::string csvHeader();
std::string csvRow(const Record &record);
// One field quoted as RFC 4180 wants it: in double quotes, inner quotes
// doubled, when it holds a comma, a quote, CR or LF.
std::string csvField(std::string_view text);

// The record as one JSON object on one line, without a line end. An event
// carries time, address and event only.
std::string jsonObject(const Record &record);

}   // namespace acm
