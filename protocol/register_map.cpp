#include "protocol/register_map.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace acm {

// clang-format off
const RegisterRow Registers[] = {
    // reg read            scale show          mnemonic  selector  code write             lowest  highest
    {0,  ReadRule::S32,   10,  Show::Text,      "AL-HI",  "AL-HL",  0,  WriteRule::Split,  -19999, 99999},
    {2,  ReadRule::S8Low, 10,  Show::Text,      "HI.off", "HI.OFF", 1,  WriteRule::Single, -99,    0},
    {3,  ReadRule::U16,   10,  Show::Text,      "HI.del", "HI.DEL", 2,  WriteRule::Single, 0,      99},
    {4,  ReadRule::S32,   10,  Show::Text,      "AL-lo",  "AL-LO",  3,  WriteRule::Split,  -19999, 99999},
    {6,  ReadRule::U16,   10,  Show::Text,      "lo.off", "LO.OFF", 4,  WriteRule::Single, 0,      99},
    {7,  ReadRule::U16,   10,  Show::Text,      "lo.del", "LO.DEL", 5,  WriteRule::Single, 0,      99},
    {8,  ReadRule::U16,   1,   Show::Text,      "t.aug",  "T.RUG",  6,  WriteRule::Single, 0,      100},
    {9,  ReadRule::U16,   100, Show::Text,      "t.sanp", "T.SRNP", 7,  WriteRule::Single, 0,      100},
    {10, ReadRule::S32,   10,  Show::Text,      "da-lo",  "DA-LO",  8,  WriteRule::Split,  -19999, 99999},
    {12, ReadRule::S32,   10,  Show::Text,      "da-hi",  "DA-HI",  9,  WriteRule::Split,  -19999, 99999},
    {15, ReadRule::U8Low, 1,   Show::Whole,     "dp",     "DP",     10, WriteRule::Single, 0,      1},
    {25, ReadRule::U16,   1,   Show::Text,      "ON/OF",  nullptr,  -1, WriteRule::None,   0,      0},
    // range and input type are written from list positions, not the entry
    {16, ReadRule::U8Low, 1,   Show::Range,     "ct",     nullptr,  11, WriteRule::Single, 0,      255},
    {17, ReadRule::U8Low, 1,   Show::InputType, "INPUT",  nullptr,  12, WriteRule::Single, 0,      1},
    {20, ReadRule::U8Low, 1,   Show::Whole,     "t.erit", "T.ERIT", 13, WriteRule::Single, 0,      60},
    {23, ReadRule::U8Low, 1,   Show::Alarm,     "alarm",  nullptr,  -1, WriteRule::None,   0,      0},
    // after the alarm code: "Acder" replaces the value
    {21, ReadRule::S32,   1,   Show::Measured,  "value",  nullptr,  -1, WriteRule::None,   0,      0},
    {24, ReadRule::U16,   1,   Show::Bar,       "bar",    nullptr,  -1, WriteRule::None,   0,      0},
};
// clang-format on
const int RegisterRowCount = sizeof(Registers) / sizeof(Registers[0]);

const RegisterRow *rowForCode(int code)
{
    if (code < 0)
        return nullptr;
    for (const RegisterRow &r : Registers)
        if (r.code == code)
            return &r;
    return nullptr;
}

const RegisterRow *rowForSelector(std::string_view selector)
{
    for (const RegisterRow &r : Registers)
        if (r.selector && selector == r.selector)
            return &r;
    return nullptr;
}

const char *const CtList[16] = {"5-5",    "30-5",   "50-5",   "100-5", "200-5", "250-5",
                                "300-5",  "400-5",  "500-5",  "600-5", "750-5", "800-5",
                                "1000-5", "1200-5", "1500-5", "2000-5"};
const char *const VoltList[6] = {"5V", "50V", "125V", "260V", "480V", "660V"};

int32_t readRegister(const uint8_t *answer, int reg, ReadRule rule)
{
    const uint8_t *p = answer + 3 + 2 * reg;
    switch (rule) {
    case ReadRule::S32:
        return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                    uint32_t(p[2]) << 8 | p[3]);
    case ReadRule::U16:
        return p[0] << 8 | p[1];
    case ReadRule::S8Low:
        return static_cast<int8_t>(p[1]);
    case ReadRule::U8Low:
        return p[1];
    }
    return 0;
}

std::string displayText(double value, char decimalSeparator)
{
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    // 15 significant digits in scientific form, then laid out plainly.
    char sci[40];
    std::snprintf(sci, sizeof sci, "%.14e", value);
    bool negative = sci[0] == '-';
    const char *p = sci + (negative ? 1 : 0);
    std::string digits;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9')
            digits.push_back(*p);
    int exponent = std::atoi(p + 1);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out;
    if (digits == "0")
        return "0";
    if (negative)
        out.push_back('-');
    int point = exponent + 1;   // digits before the separator
    if (point <= 0) {
        out += '0';
        out += decimalSeparator;
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(point - digits.size(), '0');
    } else {
        out += digits.substr(0, point);
        out += decimalSeparator;
        out += digits.substr(point);
    }
    if (out.size() > 7)
        out.resize(7);
    return out;
}

Condition measuredCondition(int32_t raw, int decimalPointReg, int alarmCode)
{
    const double value = decimalPointReg == 1 ? raw / 10.0 : raw;
    if (alarmCode == 3)
        return Condition::Acder;
    if (value > 99999)
        return Condition::Disph;
    if (value < -19999)
        return Condition::Displ;
    return Condition::Value;
}

std::string measuredText(int32_t raw, int decimalPointReg, int alarmCode, char decimalSeparator)
{
    switch (measuredCondition(raw, decimalPointReg, alarmCode)) {
    case Condition::Acder:
        return "Acder";
    case Condition::Disph:
        return "Disph";
    case Condition::Displ:
        return "Displ";
    case Condition::Value:
        break;
    }
    return displayText(decimalPointReg == 1 ? raw / 10.0 : raw, decimalSeparator);
}

int barPosition(int32_t transmitter)
{
    const int64_t position = int64_t(transmitter) * 10 / 20;
    return position > 100 ? 100 : (position < 0 ? 0 : static_cast<int>(position));
}

std::optional<int32_t> scaledEntry(std::string_view text, char decimalSeparator, int scale,
                                   int32_t lowest, int32_t highest)
{
    size_t i = 0, n = text.size();
    auto blank = [&](size_t k) { return k < n && (text[k] == ' ' || text[k] == '\t'); };
    auto digit = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
    while (blank(i))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // value = digits * 10^exponent, digits without leading zeros
    std::string digits;
    long exponent = 0;
    bool any = false;
    for (; digit(i); ++i) {
        any = true;
        if (!digits.empty() || text[i] != '0')
            digits.push_back(text[i]);
    }
    // "." is read as the decimal point under any locale, beside the user's
    // own separator: the entry's key rule lets both be typed.
    if (i < n && (text[i] == decimalSeparator || text[i] == '.')) {
        for (++i; digit(i); ++i) {
            any = true;
            if (!digits.empty() || text[i] != '0')
                digits.push_back(text[i]);
            --exponent;
        }
    }
    if (!any)
        return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool eNegative = false;
        if (i < n && (text[i] == '-' || text[i] == '+'))
            eNegative = text[i++] == '-';
        if (!digit(i))
            return std::nullopt;
        // Past the text's length no count of digits can balance it: stop
        // growing there, so an absurd exponent cannot overflow.
        const long cap = static_cast<long>(n) + 100;
        long e = 0;
        for (; digit(i); ++i)
            e = e > cap ? e : e * 10 + (text[i] - '0');
        exponent += eNegative ? -e : e;
    }
    while (blank(i))
        ++i;
    if (i != n)
        return std::nullopt;

    for (int s = scale; s >= 10; s /= 10)
        ++exponent;
    // Whole digits of the scaled value; beyond 12 it is past every limit.
    long whole = static_cast<long>(digits.size()) + exponent;
    int64_t magnitude = 0;
    if (digits.empty()) {
        magnitude = 0;
    } else if (whole > 12) {
        return negative ? lowest : highest;
    } else if (whole < 0) {
        magnitude = 0;
    } else {
        for (long k = 0; k < whole; ++k)
            magnitude =
                magnitude * 10 + (k < static_cast<long>(digits.size()) ? digits[k] - '0' : 0);
        // Round half to even on the digits that fall behind the point.
        std::string rest = whole < static_cast<long>(digits.size()) ? digits.substr(whole) : "";
        if (!rest.empty()) {
            int cmp = rest[0] > '5' ? 1 : (rest[0] < '5' ? -1 : 0);
            if (cmp == 0 && rest.find_first_not_of('0', 1) != std::string::npos)
                cmp = 1;
            if (cmp > 0 || (cmp == 0 && magnitude % 2 == 1))
                ++magnitude;
        }
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > highest)
        value = highest;
    if (value < lowest)
        value = lowest;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> entryValue(const RegisterRow &row, std::string_view text,
                                  char decimalSeparator)
{
    return scaledEntry(text, decimalSeparator, row.scale, row.lowest, row.highest);
}

void valueBytes(int32_t value, uint8_t out[4])
{
    uint32_t u = static_cast<uint32_t>(value);
    out[0] = u >> 24;
    out[1] = u >> 16;
    out[2] = u >> 8;
    out[3] = u;
}

}   // namespace acm
