#include "protocol/decoder.h"

#include <algorithm>

namespace acm {

const std::array<const RegisterRow *, SettingCount> &settingRows()
{
    static const std::array<const RegisterRow *, SettingCount> rows = [] {
        std::array<const RegisterRow *, SettingCount> out{};
        int n = 0;
        for (int k = 0; k < RegisterRowCount; ++k)
            if (Registers[k].show == Show::Text || Registers[k].show == Show::Whole)
                out[n++] = &Registers[k];
        std::sort(out.begin(), out.begin() + n,
                  [](const RegisterRow *a, const RegisterRow *b) { return a->reg < b->reg; });
        return out;
    }();
    return rows;
}

const char *rangeText(int inputCode, int rangeCode)
{
    if (rangeCode < 0)
        return nullptr;
    if (inputCode == 0)
        return rangeCode < CtCount ? CtList[rangeCode] : nullptr;
    return rangeCode < VoltCount ? VoltList[rangeCode] : nullptr;
}

const char *inputText(int inputCode)
{
    return inputCode == 0 ? "AC_A" : "AC_V";
}

std::string settingText(int k, int32_t raw, char decimalSeparator)
{
    const RegisterRow &row = *settingRows()[k];
    if (row.show == Show::Whole)
        return std::to_string(raw);
    return displayText(double(raw) / row.scale, decimalSeparator);
}

Reading decodeAnswer(const uint8_t *answer, char decimalSeparator)
{
    Reading r;
    r.address = answer[0];
    r.decimalPoint = readRegister(answer, RegDecimalPoint, ReadRule::U8Low);
    r.inputCode = readRegister(answer, RegInputType, ReadRule::U8Low);
    r.rangeCode = readRegister(answer, RegRange, ReadRule::U8Low);
    r.alarmCode = readRegister(answer, RegAlarm, ReadRule::U8Low);
    r.valueRaw = readRegister(answer, RegMeasured, ReadRule::S32);
    r.valueScale = r.decimalPoint == 1 ? 10 : 1;
    r.shown = measuredText(r.valueRaw, r.decimalPoint, r.alarmCode, decimalSeparator);
    r.condition = measuredCondition(r.valueRaw, r.decimalPoint, r.alarmCode);
    r.unit = r.inputCode == 0 ? "A" : "V";
    r.input = inputText(r.inputCode);
    if (const char *text = rangeText(r.inputCode, r.rangeCode))
        r.range = text;
    // Only codes 1 and 2 light a lamp; 3 shows as "Acder" in the value.
    r.alarm = r.alarmCode == 1 ? "low" : r.alarmCode == 2 ? "high" : "none";
    r.bar = barPosition(readRegister(answer, RegTransmitter, ReadRule::U16));
    for (int k = 0; k < SettingCount; ++k) {
        const RegisterRow &row = *settingRows()[k];
        r.settings[k] = readRegister(answer, row.reg, row.read);
    }
    return r;
}

const char *conditionName(Condition c)
{
    switch (c) {
    case Condition::Acder:
        return "fault";
    case Condition::Disph:
        return "over-range";
    case Condition::Displ:
        return "under-range";
    case Condition::Value:
        break;
    }
    return "normal";
}

char separatorFrom(std::string_view localeDecimalPoint)
{
    if (localeDecimalPoint.size() == 1 && static_cast<unsigned char>(localeDecimalPoint[0]) < 128)
        return localeDecimalPoint[0];
    return '.';
}

}   // namespace acm
