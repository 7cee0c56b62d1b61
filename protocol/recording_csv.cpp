#include "protocol/recording_csv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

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
        fields->push_back(field);
        if (k >= line.size())
            return true;
        ++k;   // the comma
    }
}

RecordingReader::RecordingReader()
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
        points.push_back(p);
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
    points.push_back(p);
    return true;
}

Recording readRecording(const std::string &path,
                        const std::function<void(uint64_t, uint64_t)> &progress,
                        const std::atomic<bool> *cancel)
{
    Recording out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.error = "cannot be opened";
        return out;
    }
    in.seekg(0, std::ios::end);
    const uint64_t total = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    RecordingReader reader;
    // A recording's rows are about 120 bytes: reserve once for the lot.
    reader.points.reserve(static_cast<size_t>(total / 100 + 16));
    std::string line;
    uint64_t done = 0;
    size_t sinceReport = 0;
    while (std::getline(in, line)) {
        done += line.size() + 1;
        reader.addLine(line);
        if (++sinceReport == 4096) {
            sinceReport = 0;
            if (cancel && cancel->load(std::memory_order_relaxed))
                break;
            if (progress)
                progress(done, total);
        }
    }
    if (in.bad())
        out.error = "cannot be read";
    if (progress)
        progress(total, total);
    out.points = std::move(reader.points);
    out.points.shrink_to_fit();
    out.skipped = reader.skipped;
    out.rows = reader.rows;
    return out;
}

}   // namespace acm
