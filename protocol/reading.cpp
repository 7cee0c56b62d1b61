#include "protocol/reading.h"

#include <cstdio>
#include <ctime>

namespace acm {

std::string decimalText(int64_t raw, int scale)
{
    int places = 0;
    for (int s = scale; s >= 10; s /= 10)
        ++places;
    const bool negative = raw < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(raw) : raw;
    std::string digits = std::to_string(magnitude);
    if (static_cast<int>(digits.size()) <= places)
        digits.insert(0, places + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - places);
    std::string fraction = digits.substr(digits.size() - places);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    std::string out = negative && (whole != "0" || !fraction.empty()) ? "-" : "";
    out += whole;
    if (!fraction.empty())
        out += '.' + fraction;
    return out;
}

const char *eventName(RecordEvent event)
{
    switch (event) {
    case RecordEvent::Reading:
        break;
    case RecordEvent::LinkLost:
        return "link-lost";
    case RecordEvent::LinkBack:
        return "link-back";
    case RecordEvent::NoAnswer:
        return "no-answer";
    case RecordEvent::WriteCutShort:
        return "write-cut-short";
    case RecordEvent::NotAsked:
        return "not-asked";
    }
    return "reading";
}

std::string utcTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Floor, so that times before 1970 keep their milliseconds positive.
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int milli = static_cast<int>(ms - int64_t(seconds) * 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    // Room for any int the fields may hold, so that no text is ever cut.
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
    return text;
}

namespace {

// The columns before the settings, in the order of the header.
const char *const LeadColumns[] = {"time", "address", "event", "shown", "value",
                                   "unit", "input",   "range", "alarm", "bar"};

}   // namespace

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string csvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

std::string csvHeader()
{
    std::string out;
    for (const char *c : LeadColumns)
        out += csvField(c) + ',';
    for (const RegisterRow *row : settingRows())
        out += csvField(row->mnemonic) + ',';
    // Added after the settings: every older column keeps its place.
    out += "condition,";
    out.back() = '\r';
    return out + '\n';
}

std::string csvRow(const Record &record)
{
    std::string out = csvField(record.time) + ',' + std::to_string(record.address) + ',' +
        eventName(record.event);
    if (record.event != RecordEvent::Reading) {
        out.append(std::size(LeadColumns) - 3, ',');
        for (int k = 0; k < SettingCount; ++k) {
            out += ',';
            if (k == record.setting && record.heldKnown)
                out += decimalText(record.held, settingRows()[k]->scale);
        }
        out += ',';   // condition
        return out + "\r\n";
    }
    const Reading &r = record.reading;
    out += ',' + csvField(r.shown) + ',' + decimalText(r.valueRaw, r.valueScale) + ',' + r.unit +
        ',' + r.input + ',' + csvField(r.range) + ',' + r.alarm + ',' + std::to_string(r.bar);
    for (int k = 0; k < SettingCount; ++k)
        out += ',' + decimalText(r.settings[k], settingRows()[k]->scale);
    return out + ',' + conditionName(r.condition) + "\r\n";
}

std::string jsonObject(const Record &record)
{
    std::string out = "{\"time\":" + jsonString(record.time) +
        ",\"address\":" + std::to_string(record.address) +
        ",\"event\":" + jsonString(eventName(record.event));
    if (record.event == RecordEvent::WriteCutShort && record.setting >= 0 &&
        record.setting < SettingCount) {
        const RegisterRow &row = *settingRows()[record.setting];
        out += ',' + jsonString(row.mnemonic) + ':' +
            (record.heldKnown ? decimalText(record.held, row.scale) : std::string("null"));
    }
    if (record.event != RecordEvent::Reading)
        return out + '}';
    const Reading &r = record.reading;
    out += ",\"shown\":" + jsonString(r.shown) +
        ",\"value\":" + decimalText(r.valueRaw, r.valueScale) + ",\"unit\":" + jsonString(r.unit) +
        ",\"input\":" + jsonString(r.input) + ",\"range\":" + jsonString(r.range) +
        ",\"alarm\":" + jsonString(r.alarm) + ",\"bar\":" + std::to_string(r.bar);
    for (int k = 0; k < SettingCount; ++k)
        out += ',' + jsonString(settingRows()[k]->mnemonic) + ':' +
            decimalText(r.settings[k], settingRows()[k]->scale);
    return out + ",\"condition\":" + jsonString(conditionName(r.condition)) + '}';
}

}   // namespace acm
