// A reading (protocol/decoder.h) as a record outside the window, and the
// two text forms a record takes, a CSV row
// (RFC 4180) and a JSON object. Numbers in both are written with "."
// whatever the locale; only the shown text follows the window's decimal
// separator. The column names and JSON keys are the same, and stay.
#pragma once

#include "protocol/decoder.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace acm {

// raw / scale (scale a power of ten) exactly, with ".", no trailing zeros
// and no exponent: (123, 10) "12.3", (50, 100) "0.5", (-5, 10) "-0.5".
std::string decimalText(int64_t raw, int scale);

// What a record says: a reading, that the link to the meter was lost
// (nothing good for a while) or is back, that one poll got no good answer,
// that a split write was cut short (its high word written, its low word
// not), or that a meter that stopped answering was not asked in a round.
enum class RecordEvent { Reading, LinkLost, LinkBack, NoAnswer, WriteCutShort, NotAsked };
// "reading", "link-lost", "link-back", "no-answer", "write-cut-short", "not-asked"
const char *eventName(RecordEvent event);

struct Record {
    std::string time;   // UTC, ISO 8601 with milliseconds
    int address = 0;
    RecordEvent event = RecordEvent::Reading;
    Reading reading;   // for RecordEvent::Reading only
    // For RecordEvent::WriteCutShort: the setting (settingRows() order) and
    // the raw value the meter now holds, when its old value was known.
    int setting = -1;
    bool heldKnown = false;
    int32_t held = 0;
};

// "2024-05-01T12:34:56.789Z"
std::string utcTime(std::chrono::system_clock::time_point t);

// The CSV header and rows, each ending in CRLF. An event row leaves the
// reading's columns empty; a write-cut-short row fills its setting's column
// with the value the meter now holds.
std::string csvHeader();
std::string csvRow(const Record &record);
// One field quoted as RFC 4180 wants it: in double quotes, inner quotes
// doubled, when it holds a comma, a quote, CR or LF.
std::string csvField(std::string_view text);

// A text as a JSON string, quoted and escaped, as every record writes it.
std::string jsonString(std::string_view text);

// The record as one JSON object on one line, without a line end. An event
// carries time, address and event only; a write-cut-short also its setting,
// by name, with the value the meter now holds (null when unknown).
std::string jsonObject(const Record &record);

}   // namespace acm
