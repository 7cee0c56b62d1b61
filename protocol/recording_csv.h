// A recording read back: the CSV that acmeter --record and
// acmeter-cli watch --csv write (protocol/reading.h), turned into the
// points of a trend. Rows that do not parse are skipped and counted; the
// file is only ever read.
#pragma once

#include "protocol/reading.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace acm {

// One point of a trend: a reading of one meter at one time, or the news
// that its link was lost or is back. Small, as an hour of them is kept.
struct TrendPoint {
    enum Kind : uint8_t { Value, Acder, Disph, Displ, LinkLost, LinkBack };
    int64_t ms = 0;          // UTC, milliseconds since 1970
    double value = 0;        // in the meter's unit; for Value (and, unshown, the conditions)
    int32_t highLimit = 0;   // AL-HI and AL-lo as read back, in tenths
    int32_t lowLimit = 0;
    uint8_t address = 0;
    Kind kind = Value;
    uint8_t alarm = 0;   // 0 none, 1 low, 2 high: as the alarm lamps
    char unit = 'A';     // 'A' or 'V'
};

// A decoded reading as a point; the decoder's conditions (shown as
// "Acder", "Disph", "Displ") become marks, not values.
TrendPoint trendPoint(const Reading &reading, int64_t ms);

// "2024-05-01T12:34:56.789Z" (milliseconds optional) to milliseconds since
// 1970; false when the text is not such a time.
bool parseUtcTime(std::string_view text, int64_t *ms);

// A recording's row is some 150 bytes of 24 fields. A line longer than
// this, or of more fields, is no row of one: it is skipped, and no more of
// it than this is ever held (a file of NULs, or of commas, is one line).
constexpr size_t MaxRecordingLine = 16 * 1024;
constexpr size_t MaxRecordingFields = 256;

// The most points a recording is read into: a week of one meter at five
// rows a second. Past it the oldest are let go, as the live ring does.
constexpr size_t RecordingCapacity = 7 * 24 * 3600 * 5;

// The fields of one CSV line (RFC 4180 quoting, no line end); false when a
// quote is left open or stray, or past MaxRecordingFields fields.
bool splitCsvLine(std::string_view line, std::vector<std::string> *fields);

// Reads recording rows one line at a time. A header row (any line starting
// with the column "time") sets the columns; rows before the first header
// are read in the order csvHeader() gives.
class RecordingReader {
public:
    // Keeps the last `capacity` points.
    explicit RecordingReader(size_t capacity = RecordingCapacity);
    // One line, with or without its CR; false when it was skipped.
    bool addLine(std::string_view line);
    // A line past MaxRecordingLine: a row, skipped.
    void addOverlongLine();
    // The points kept, in the order of the file; the reader is left empty.
    std::vector<TrendPoint> takePoints();
    // Up to capacity, in the order of the file; past it, a ring whose
    // oldest point is at ringStart().
    std::vector<TrendPoint> points;
    size_t ringStart() const { return head; }
    size_t skipped = 0;   // rows that did not parse
    size_t rows = 0;      // rows other than headers and blank lines

private:
    bool setColumns(const std::vector<std::string> &header);
    void keep(const TrendPoint &p);
    size_t capacity;
    size_t head = 0;
    int time = -1, address = -1, event = -1, shown = -1, value = -1, unit = -1, alarm = -1,
        high = -1, low = -1, decimalPoint = -1;
    size_t width = 0;
    std::vector<std::string> fields;
};

// What a path names, for a recording: only a regular file is read. A FIFO
// would wait for a writer and take its rows from whoever else reads it; a
// device may never end (/dev/zero, /dev/urandom).
enum class FileType { Regular, Directory, Fifo, CharacterDevice, BlockDevice, Socket, Missing };

struct FileCheck {
    FileType type = FileType::Missing;
    int error = 0;   // errno when the path could not be looked at or opened
    bool readable() const { return type == FileType::Regular && error == 0; }
    // Why not, in a few words ("not a regular file but a FIFO", or the
    // system's text for error); empty when readable.
    std::string reason() const;
};

// Whether path can be read as a recording; nothing but a regular file is
// opened (and only to see that it can be), so that nothing waits.
FileCheck checkRecordingFile(const std::string &path);

struct Recording {
    std::vector<TrendPoint> points;
    size_t skipped = 0;
    size_t rows = 0;
    std::string error;   // the file could not be read at all (why, in a few words)
    FileCheck file;      // what the path was, when it was not read
};

// Reads a whole regular file, holding no more than a line and the points
// kept (the last `capacity` of them). progress (may be empty) is told the
// bytes read and the file's size after every block; cancel (may be null)
// is looked at as often, and stops the reading.
Recording readRecording(const std::string &path,
                        const std::function<void(uint64_t done, uint64_t total)> &progress = {},
                        const std::atomic<bool> *cancel = nullptr,
                        size_t capacity = RecordingCapacity);

}   // namespace acm
