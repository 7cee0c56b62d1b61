// What the trend draws, worked out without a chart: the live points, the
// view of a span of points (the value's lines, decimated to the pixel
// columns and cut at every gap; the limits as read back; the time in alarm
// and without a link; the meter's conditions), and round ticks for both
// axes. QtCore only: app/trend_chart.cpp puts a view into Qt Charts series.
#pragma once

#include "protocol/recording_csv.h"

#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

// The last hour of live points, oldest first, in a fixed ring: an hour of
// answers every 200 ms.
class TrendRing {
public:
    static constexpr size_t Capacity = 18000;
    TrendRing();
    void push(const acm::TrendPoint &p);
    size_t size() const { return count; }
    const acm::TrendPoint &operator[](size_t k) const { return buf[(head + k) % Capacity]; }

private:
    std::vector<acm::TrendPoint> buf;
    size_t head = 0, count = 0;
};

// The live points as they come: in time order whatever the wall clock does,
// and the watchdog's verdict a point of the meter last heard, once answers
// have come.
class LiveTrend {
public:
    void add(const acm::TrendPoint &p);
    void linkLost(int64_t ms);
    const TrendRing &ring() const { return points; }

private:
    TrendRing points;
    uint8_t lastAddress = 0;
    bool anyAnswer = false;
};

// The points a view is made of, oldest first: the live ring or a recording.
class TrendPoints {
public:
    TrendPoints(const TrendRing &ring) : ring(&ring) { }
    TrendPoints(const std::vector<acm::TrendPoint> &recording) : recording(&recording) { }
    size_t size() const { return ring ? ring->size() : recording->size(); }
    const acm::TrendPoint &operator[](size_t k) const
    {
        return ring ? (*ring)[k] : (*recording)[k];
    }
    // The first point at or after ms; size() when none.
    size_t firstAtOrAfter(int64_t ms) const;

private:
    const TrendRing *ring = nullptr;
    const std::vector<acm::TrendPoint> *recording = nullptr;
};

// The ends of the view: a span of spanMs up to the last point (a
// recording's) or now (live) while following, up to pausedEnd while
// paused; spanMs 0 is the whole of a recording.
void trendViewRange(const TrendPoints &points, bool recording, int64_t spanMs, bool follow,
                    int64_t pausedEnd, int64_t now, int64_t *from, int64_t *to);

// Round ticks (0, 20, 40 rather than 19.7592) over lo..hi: a step of 1, 2
// or 5 times a power of ten, five to a dozen ticks. Numbers it cannot step
// (not finite, or too far apart for a double) give 0 to 1 and false.
bool roundTicks(double *lo, double *hi, int *ticks);

// Ticks on round times (08:00:10, 08:00:20; 08:10, 08:20) in local time,
// as many as fit `width` pixels with their labels, after the left edge.
struct TimeTicks {
    int64_t step = 0;
    std::vector<int64_t> at;
    QString format;   // of their labels, for QDateTime::toString
};
TimeTicks timeTicks(int64_t from, int64_t to, double width);

using Stretch = std::vector<QPointF>;

// Keeps the first, lowest, highest and last point of each pixel column of
// a line, in their order: what min/max decimation keeps, spikes included.
void decimate(Stretch *line, double columnMs);

// The stretches of one meter's line as at most `most` lines and some points.
// With more stretches than that, a gap narrower than a pixel column, which
// cannot be seen, is drawn through (its shading or mark stays), and while
// too many are left, the narrowest gaps next. A stretch of one answer is no
// line at all: it is drawn as a point.
void joinStretches(std::vector<Stretch> &in, double columnMs, size_t most,
                   std::vector<Stretch> *lines, Stretch *dots);

struct Interval {
    int64_t from, to;
    bool operator==(const Interval &) const = default;
};

// Joins intervals closer than a pixel column: the shading is drawn as
// many rectangles as it has to be, not one per answer.
std::vector<Interval> mergeIntervals(std::vector<Interval> v, double columnMs);

// One meter's part of a view.
struct MeterView {
    uint8_t address = 0;
    char unit = 'A';
    std::vector<Stretch> lines;   // joined, at most the lines asked for
    Stretch dots;                 // stretches of a single answer
    // AL-HI and AL-lo as read back, across the view (a write is a step).
    std::vector<QPointF> highLimit, lowLimit;
    bool limitKnown = false;
};

// What a chart shows of points from..to.
struct TrendView {
    int64_t from = 0, to = 0;
    double columnMs = 1;   // the time of one pixel column
    // The value axis: the values, and a limit near them.
    double low = 0, high = 1;
    int ticks = 6;
    std::vector<MeterView> meters;   // in the order met
    // Merged to the pixel columns, within from..to.
    std::vector<Interval> highAlarm, lowAlarm, linkLost;
    // Acder along the top, Disph at the top, Displ at the bottom.
    std::array<std::vector<QPointF>, 3> marks;
    QString units;   // "A", "V" or "A / V", in the order met
};

// The view of points from..to drawn `width` pixels wide, each meter's value
// as at most `lines` lines. A link lost at the end of the points is shaded
// up to liveEnd.
TrendView trendView(const TrendPoints &points, int64_t from, int64_t to, double width,
                    int64_t liveEnd, size_t lines);
