#include "protocol/recording_csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace acm {

namespace {

int settingIndex(int reg)
{
    for (int k = 0; k < SettingCount; ++k)
        if (settingRows()[k]->reg == reg)
            return k;
    return -1;
}

bool digits(std::string_view text, size_t at, size_t count, int *out)
{
    if (at + count > text.size())
        return false;
    int v = 0;
    for (size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return false;
        v = v * 10 + (text[k] - '0');
    }
    *out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's rule).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool number(std::string_view text, double *out)
{
    if (text.empty())
        return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && ptr == end && std::isfinite(*out);
}

// A limit as the recording writes it ("80", "-1999.9") back in tenths.
bool tenths(std::string_view text, int32_t *out)
{
    double v = 0;
    if (!number(text, &v) || std::fabs(v) > 1e8)
        return false;
    *out = static_cast<int32_t>(std::lround(v * 10));
    return true;
}

// The largest value the measured value's register (S32) holds at the
// decimal point the row gives ("1": tenths; anything else, whole units).
double registerLimit(std::string_view dp)
{
    return 2147483647.0 / (dp == "1" ? 10 : 1);
}

}   // namespace

TrendPoint trendPoint(const Reading &reading, int64_t ms)
{
    static const int high = settingIndex(RegHighAlarm);
    static const int low = settingIndex(RegLowAlarm);
    TrendPoint p;
    p.ms = ms;
    p.address = static_cast<uint8_t>(reading.address);
    p.value = double(reading.valueRaw) / reading.valueScale;
    p.highLimit = reading.settings[high];
    p.lowLimit = reading.settings[low];
    p.unit = reading.unit[0] == 'V' ? 'V' : 'A';
    // The lamps' codes: 3, the meter's fault, lights none (it is a mark).
    p.alarm = reading.alarmCode == 1 ? 1 : reading.alarmCode == 2 ? 2 : 0;
    switch (reading.condition) {
    case Condition::Acder:
        p.kind = TrendPoint::Acder;
        break;
    case Condition::Disph:
        p.kind = TrendPoint::Disph;
        break;
    case Condition::Displ:
        p.kind = TrendPoint::Displ;
        break;
    case Condition::Value:
        break;
    }
    return p;
}

bool parseUtcTime(std::string_view t, int64_t *ms)
{
    // YYYY-MM-DDTHH:MM:SS[.mmm]Z
    int y, mo, d, h, mi, s, milli = 0;
    if (t.size() < 20 || !digits(t, 0, 4, &y) || t[4] != '-' || !digits(t, 5, 2, &mo) ||
        t[7] != '-' || !digits(t, 8, 2, &d) || (t[10] != 'T' && t[10] != ' ') ||
        !digits(t, 11, 2, &h) || t[13] != ':' || !digits(t, 14, 2, &mi) || t[16] != ':' ||
        !digits(t, 17, 2, &s))
        return false;
    size_t at = 19;
    if (t[at] == '.') {
        if (!digits(t, at + 1, 3, &milli))
            return false;
        at += 4;
    }
    if (at + 1 != t.size() || t[at] != 'Z')
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    *ms = ((daysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + int64_t(s) * 1000 + milli;
    return true;
}

bool splitCsvLine(std::string_view line, std::vector<std::string> *fields)
{
    fields->clear();
    std::string field;
    size_t k = 0;
    for (;;) {
        field.clear();
        if (k < line.size() && line[k] == '"') {
            ++k;
            for (;;) {
                if (k >= line.size())
                    return false;   // open quote
                if (line[k] == '"') {
                    if (k + 1 < line.size() && line[k + 1] == '"') {
                        field += '"';
                        k += 2;
                        continue;
                    }
                    ++k;
                    break;
                }
                field += line[k++];
            }
            if (k < line.size() && line[k] != ',')
                return false;   // text after the closing quote
        } else {
            while (k < line.size() && line[k] != ',') {
                if (line[k] == '"')
                    return false;   // a quote inside an unquoted field
                field += line[k++];
            }
        }
        if (fields->size() == MaxRecordingFields)
            return false;
        fields->push_back(field);
        if (k >= line.size())
            return true;
        ++k;   // the comma
    }
}

RecordingReader::RecordingReader(size_t capacity) : capacity(std::max<size_t>(capacity, 1))
{
    // Rows before any header (a file whose head was cut off) are taken in
    // the order the program writes them.
    std::vector<std::string> header;
    splitCsvLine(csvHeader().substr(0, csvHeader().size() - 2), &header);
    setColumns(header);
}

bool RecordingReader::setColumns(const std::vector<std::string> &header)
{
    auto find = [&](std::string_view name) {
        for (size_t k = 0; k < header.size(); ++k)
            if (header[k] == name)
                return int(k);
        return -1;
    };
    const int t = find("time"), a = find("address"), e = find("event"), sh = find("shown"),
              v = find("value"), u = find("unit"), al = find("alarm");
    const int hi = find(settingRows()[settingIndex(RegHighAlarm)]->mnemonic);
    const int lo = find(settingRows()[settingIndex(RegLowAlarm)]->mnemonic);
    const int dp = find(settingRows()[settingIndex(RegDecimalPoint)]->mnemonic);
    if (t < 0 || a < 0 || e < 0 || sh < 0 || v < 0)
        return false;
    time = t;
    address = a;
    event = e;
    shown = sh;
    value = v;
    unit = u;
    alarm = al;
    high = hi;
    low = lo;
    decimalPoint = dp;
    width = header.size();
    return true;
}

bool RecordingReader::addLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty())
        return true;
    ++rows;
    if (!splitCsvLine(line, &fields)) {
        ++skipped;
        return false;
    }
    if (fields[0] == "time") {
        --rows;
        if (setColumns(fields))
            return true;
        ++skipped;
        return false;
    }
    TrendPoint p;
    int addr = 0;
    const std::string &a = fields.size() == width ? fields[address] : std::string();
    const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), addr);
    if (fields.size() != width || !parseUtcTime(fields[time], &p.ms) || ec != std::errc() ||
        end != a.data() + a.size() || addr < 0 || addr > 255) {
        ++skipped;
        return false;
    }
    p.address = static_cast<uint8_t>(addr);
    const std::string &ev = fields[event];
    // A poll without answer and a split write cut short are the recording's
    // own events: nothing to draw (the watchdog's link-lost makes the gap).
    if (ev == "no-answer" || ev == "write-cut-short")
        return true;
    if (ev == "link-lost" || ev == "link-back") {
        p.kind = ev == "link-lost" ? TrendPoint::LinkLost : TrendPoint::LinkBack;
        keep(p);
        return true;
    }
    const std::string &s = fields[shown];
    bool good = ev == "reading" && number(fields[value], &p.value);
    if (s == "Acder")
        p.kind = TrendPoint::Acder;
    else if (s == "Disph")
        p.kind = TrendPoint::Disph;
    else if (s == "Displ")
        p.kind = TrendPoint::Displ;
    if (unit >= 0)
        p.unit = fields[unit] == "V" ? 'V' : 'A';
    if (alarm >= 0)
        p.alarm = fields[alarm] == "low" ? 1 : fields[alarm] == "high" ? 2 : 0;
    // No more than the meter's 32-bit register holds at its decimal point:
    // a finite but absurd number would stretch the value axis to nothing.
    if (good)
        good = std::fabs(p.value) <= registerLimit(decimalPoint >= 0 ? fields[decimalPoint] : "");
    if (good && high >= 0)
        good = tenths(fields[high], &p.highLimit);
    if (good && low >= 0)
        good = tenths(fields[low], &p.lowLimit);
    if (!good) {
        ++skipped;
        return false;
    }
    keep(p);
    return true;
}

void RecordingReader::addOverlongLine()
{
    ++rows;
    ++skipped;
}

void RecordingReader::keep(const TrendPoint &p)
{
    if (points.size() < capacity) {
        // Grown as the points come, never past the capacity: memory follows
        // the points, not the file's size.
        if (points.size() == points.capacity())
            points.reserve(std::min(capacity, std::max<size_t>(1024, 2 * points.capacity())));
        points.push_back(p);
        return;
    }
    points[head] = p;
    head = (head + 1) % capacity;
}

std::vector<TrendPoint> RecordingReader::takePoints()
{
    std::rotate(points.begin(), points.begin() + std::ptrdiff_t(head), points.end());
    head = 0;
    return std::move(points);
}

std::string FileCheck::reason() const
{
    if (error != 0)
        return std::strerror(error);
    switch (type) {
    case FileType::Regular:
        return {};
    case FileType::Directory:
        return "not a regular file but a directory";
    case FileType::Fifo:
        return "not a regular file but a FIFO";
    case FileType::CharacterDevice:
        return "not a regular file but a character device";
    case FileType::BlockDevice:
        return "not a regular file but a block device";
    case FileType::Socket:
        return "not a regular file but a socket";
    case FileType::Missing:
        break;
    }
    return std::strerror(ENOENT);
}

namespace {

FileCheck checkMode(mode_t mode)
{
    FileCheck c;
    c.type = S_ISREG(mode) ? FileType::Regular
        : S_ISDIR(mode)    ? FileType::Directory
        : S_ISFIFO(mode)   ? FileType::Fifo
        : S_ISCHR(mode)    ? FileType::CharacterDevice
        : S_ISBLK(mode)    ? FileType::BlockDevice
                           : FileType::Socket;
    return c;
}

// The first hole at or after `at`: SEEK_HOLE, or the end when the file
// system cannot tell (then everything reads as data).
uint64_t holeFrom(int fd, uint64_t at)
{
    const off_t h = ::lseek(fd, off_t(at), SEEK_HOLE);
    return h < 0 ? UINT64_MAX : uint64_t(h);
}

// The first data at or after `at` (in a hole): SEEK_DATA; the file's size
// when only a hole is left.
uint64_t dataFrom(int fd, uint64_t at)
{
    const off_t d = ::lseek(fd, off_t(at), SEEK_DATA);
    if (d >= 0)
        return uint64_t(d);
    struct stat st { };
    return ::fstat(fd, &st) == 0 ? std::max<uint64_t>(at, uint64_t(st.st_size)) : at;
}

// Opens path for reading when it is a regular file, looked at before it
// is opened and again once open (it may have been swapped meanwhile):
// O_NONBLOCK, so that not even a FIFO put there can make the open wait.
int openRegular(const std::string &path, FileCheck *check, struct stat *st)
{
    *check = FileCheck();
    if (::stat(path.c_str(), st) != 0) {
        check->error = errno;
        return -1;
    }
    *check = checkMode(st->st_mode);
    if (!check->readable())
        return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        check->error = errno;
        return -1;
    }
    if (::fstat(fd, st) != 0)
        check->error = errno;
    else
        *check = checkMode(st->st_mode);
    if (!check->readable()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}   // namespace

FileCheck checkRecordingFile(const std::string &path)
{
    FileCheck check;
    struct stat st { };
    if (const int fd = openRegular(path, &check, &st); fd >= 0)
        ::close(fd);
    return check;
}

Recording readRecording(const std::string &path,
                        const std::function<void(uint64_t, uint64_t)> &progress,
                        const std::atomic<bool> *cancel, size_t capacity)
{
    Recording out;
    struct stat st { };
    const int fd = openRegular(path, &out.file, &st);
    if (fd < 0) {
        out.error = out.file.reason();
        return out;
    }
    const uint64_t total = uint64_t(std::max<off_t>(st.st_size, 0));

    RecordingReader reader(capacity);
    constexpr size_t Block = 64 * 1024;
    std::vector<char> block(Block);
    std::string line;
    bool overlong = false;   // the line so far is past MaxRecordingLine: skipped
    auto endLine = [&] {
        if (overlong)
            reader.addOverlongLine();
        else
            reader.addLine(line);
        line.clear();
        overlong = false;
    };
    auto take = [&](const char *bytes, size_t n) {
        if (overlong)
            return;
        if (line.size() + n > MaxRecordingLine) {
            overlong = true;
            line.clear();
            return;
        }
        line.append(bytes, n);
    };
    uint64_t done = 0;
    uint64_t hole = holeFrom(fd, 0);
    for (;;) {
        if (progress)
            progress(std::min(done, total), total);
        if (cancel && cancel->load(std::memory_order_relaxed))
            break;
        if (done >= hole) {
            // A hole reads as NULs and holds no line end: when it makes the
            // line too long anyway, it is stepped over, not read (a sparse
            // file of 200 GB is read in a moment).
            const uint64_t data = dataFrom(fd, done);
            if (data > done && line.size() + (data - done) > MaxRecordingLine) {
                overlong = true;
                line.clear();
            }
            const uint64_t from = std::exchange(done, overlong ? data : done);
            hole = data > from ? holeFrom(fd, data) : UINT64_MAX;
            if (hole <= done)
                hole = UINT64_MAX;   // the file system says no more
        }
        const size_t want = size_t(std::min<uint64_t>(Block, hole > done ? hole - done : Block));
        const ssize_t n = ::pread(fd, block.data(), want, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        done += uint64_t(n);
        const char *at = block.data();
        const char *const end = at + n;
        while (at < end) {
            const char *newline =
                static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
            take(at, size_t((newline ? newline : end) - at));
            if (!newline)
                break;
            endLine();
            at = newline + 1;
        }
    }
    ::close(fd);
    if (!line.empty() || overlong)
        endLine();
    if (progress)
        progress(total, total);
    out.points = reader.takePoints();
    out.points.shrink_to_fit();
    out.skipped = reader.skipped;
    out.rows = reader.rows;
    return out;
}

}   // namespace acm
