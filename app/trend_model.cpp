#include "app/trend_model.h"

#include <QDateTime>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

TrendRing::TrendRing() = default;

void TrendRing::push(const acm::TrendPoint &p)
{
    if (count < Capacity) {
        // Grown as the points come (the window may be open a minute), and
        // never past the hour.
        if (buf.size() == buf.capacity())
            buf.reserve(std::min(Capacity, std::max<size_t>(1024, 2 * buf.capacity())));
        buf.push_back(p);
        ++count;
    } else {
        buf[head] = p;
        head = (head + 1) % Capacity;
    }
}

void LiveTrend::add(const acm::TrendPoint &p)
{
    acm::TrendPoint q = p;
    // The wall clock may step back; the ring stays in time order.
    if (points.size() > 0)
        q.ms = std::max(q.ms, points[points.size() - 1].ms);
    points.push(q);
    lastAddress = p.address;
    anyAnswer = true;
}

void LiveTrend::linkLost(int64_t ms)
{
    if (!anyAnswer)
        return;
    acm::TrendPoint p;
    p.kind = acm::TrendPoint::LinkLost;
    p.address = lastAddress;
    p.ms = points.size() > 0 ? std::max(ms, points[points.size() - 1].ms) : ms;
    points.push(p);
}

size_t TrendPoints::firstAtOrAfter(int64_t ms) const
{
    size_t lo = 0, hi = size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if ((*this)[mid].ms < ms)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void trendViewRange(const TrendPoints &points, bool recording, int64_t spanMs, bool follow,
                    int64_t pausedEnd, int64_t now, int64_t *from, int64_t *to)
{
    const size_t n = points.size();
    const int64_t first = n ? points[0].ms : now;
    const int64_t last = recording ? (n ? points[n - 1].ms : first) : now;
    if (spanMs == 0) {
        *from = first;
        *to = std::max(last, first + 1000);
        return;
    }
    *to = follow ? last : pausedEnd;
    *from = *to - spanMs;
}

bool roundTicks(double *lo, double *hi, int *ticks)
{
    const double pad = std::max((*hi - *lo) * 0.03, 0.05);
    const double rough = (*hi - *lo + 2 * pad) / 5;
    if (std::isfinite(rough) && rough > 0) {
        const double decade = std::pow(10.0, std::floor(std::log10(rough)));
        const double step = decade * (rough / decade < 1.5 ? 1 : rough / decade < 3.5 ? 2 : 5);
        const double a = std::floor((*lo - pad) / step) * step,
                     b = std::ceil((*hi + pad) / step) * step;
        const double n = std::round((b - a) / step) + 1;
        if (std::isfinite(a) && std::isfinite(b) && n >= 2 && n <= 12) {
            *lo = a;
            *hi = b;
            *ticks = int(n);
            return true;
        }
    }
    *lo = 0;
    *hi = 1;
    *ticks = 6;
    return false;
}

TimeTicks timeTicks(int64_t from, int64_t to, double width)
{
    // The first step of the usual ones that needs no more ticks than fit.
    static constexpr int64_t Steps[] = {
        100,        200,        500,        1'000,       2'000,       5'000,
        10'000,     15'000,     30'000,     60'000,      120'000,     300'000,
        600'000,    900'000,    1'800'000,  3'600'000,   7'200'000,   10'800'000,
        21'600'000, 43'200'000, 86'400'000, 172'800'000, 604'800'000, 2'592'000'000};
    const int most = std::clamp(int(width / 110), 3, 8);
    const int64_t span = std::max<int64_t>(to - from, 1);
    TimeTicks out;
    out.step = Steps[std::size(Steps) - 1];
    for (const int64_t s : Steps)
        // Fractions of a second only for a span of about one.
        if (span / s + 1 <= most && (s >= 1'000 || span < 2'000)) {
            out.step = s;
            break;
        }
    // Counted in local time, so that hours and days fall on the clock's.
    const int64_t offset = int64_t(QDateTime::fromMSecsSinceEpoch(from).offsetFromUtc()) * 1000;
    auto floorTo = [](int64_t v, int64_t m) {
        return v >= 0 ? v / m * m : -((-v + m - 1) / m) * m;
    };
    for (int64_t t = floorTo(from + offset, out.step) - offset; t <= to; t += out.step)
        if (t > from)   // one on the left edge is the axis' own line
            out.at.push_back(t);
    out.format = out.step < 1'000 ? QStringLiteral("HH:mm:ss.zzz")
        : span > 20 * 3'600'000   ? QStringLiteral("MM-dd HH:mm")
        : out.step < 60'000       ? QStringLiteral("HH:mm:ss")
                                  : QStringLiteral("HH:mm");
    return out;
}

void decimate(Stretch *line, double columnMs)
{
    Stretch out;
    out.reserve(line->size());
    size_t k = 0;
    while (k < line->size()) {
        const double column = std::floor((*line)[k].x() / columnMs);
        size_t low = k, high = k, end = k + 1;
        for (; end < line->size() && std::floor((*line)[end].x() / columnMs) == column; ++end) {
            if ((*line)[end].y() < (*line)[low].y())
                low = end;
            if ((*line)[end].y() > (*line)[high].y())
                high = end;
        }
        size_t keep[4] = {k, low, high, end - 1};
        std::sort(keep, keep + 4);
        for (int i = 0; i < 4; ++i)
            if (i == 0 || keep[i] != keep[i - 1])
                out.push_back((*line)[keep[i]]);
        k = end;
    }
    line->swap(out);
}

void joinStretches(std::vector<Stretch> &in, double columnMs, size_t most,
                   std::vector<Stretch> *lines, Stretch *dots)
{
    if (in.empty())
        return;
    auto gap = [&](size_t k) { return in[k + 1].front().x() - in[k].back().x(); };
    // Every gap first; then those narrower than a column, two, four...
    double bridge = 0;
    for (;;) {
        size_t n = 0;
        double from = in[0].front().x();
        for (size_t k = 0; k < in.size(); ++k) {
            if (k + 1 < in.size() && gap(k) < bridge)
                continue;
            n += in[k].back().x() > from;
            if (k + 1 < in.size())
                from = in[k + 1].front().x();
        }
        if (n <= most)
            break;
        bridge = bridge > 0 ? 2 * bridge : columnMs;
    }
    Stretch line;
    bool joined = false;
    for (size_t k = 0; k < in.size(); ++k) {
        line.insert(line.end(), in[k].begin(), in[k].end());
        if (k + 1 < in.size() && gap(k) < bridge) {
            joined = true;
            continue;
        }
        // Each stretch brings its own first and last answer: joined, a
        // column may hold many, and a line of thousands of zigzags takes a
        // tenth of a second to paint. Decimated again.
        if (joined)
            decimate(&line, columnMs);
        joined = false;
        if (line.back().x() > line.front().x())
            lines->push_back(std::move(line));
        else
            dots->insert(dots->end(), line.begin(), line.end());
        line = Stretch();
    }
    // A day of single answers between conditions: a few points a column.
    decimate(dots, columnMs);
}

std::vector<Interval> mergeIntervals(std::vector<Interval> v, double columnMs)
{
    std::sort(v.begin(), v.end(),
              [](const Interval &a, const Interval &b) { return a.from < b.from; });
    std::vector<Interval> out;
    for (const Interval &i : v) {
        if (!out.empty() && double(i.from) <= double(out.back().to) + columnMs)
            out.back().to = std::max(out.back().to, i.to);
        else
            out.push_back(i);
    }
    return out;
}

namespace {

// One meter's points as they are walked through, oldest first.
struct MeterWalk {
    MeterView view;
    Stretch line;
    std::vector<Stretch> stretches;
    int64_t column = INT64_MIN;
    QPointF first, low, high, last;   // of the column's values
    int64_t lostAt = -1;
    uint8_t alarm = 0;
    int64_t alarmFrom = 0;
    int32_t high10 = 0, low10 = 0;
    int64_t lastMs = 0;
};

// Lowest and highest of the column, in the order they came: a spike
// survives any decimation. A stretch also starts and ends at its first and
// last answer, so that a gap begins and ends where it did.
void flushColumn(MeterWalk &m, bool ending)
{
    if (m.column == INT64_MIN)
        return;
    QPointF pts[4] = {m.low, m.high, m.low, m.low};
    int n = 2;
    if (m.line.empty())
        pts[n++] = m.first;
    if (ending)
        pts[n++] = m.last;
    std::sort(pts, pts + n, [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
    for (int k = 0; k < n; ++k)
        if (m.line.empty() || m.line.back() != pts[k])
            m.line.push_back(pts[k]);
    m.column = INT64_MIN;
}

void closeLine(MeterWalk &m)
{
    flushColumn(m, true);
    if (!m.line.empty())
        m.stretches.push_back(std::move(m.line));
    m.line = Stretch();
}

// Walks the points of the view into each meter's stretches and limits, and
// the intervals of alarm and lost link, still unmerged.
struct Walk {
    std::vector<MeterWalk> meters;
    std::vector<Interval> highs, lows, losts;
    std::array<std::vector<int64_t>, 3> markAt;
    double yMin = HUGE_VAL, yMax = -HUGE_VAL;
};

void closeAlarm(Walk &w, MeterWalk &m, int64_t at)
{
    if (m.alarm == 1 || m.alarm == 2)
        (m.alarm == 2 ? w.highs : w.lows).push_back({m.alarmFrom, at});
    m.alarm = 0;
}

Walk walk(const TrendPoints &points, int64_t t0, int64_t t1, double columnMs, int64_t liveEnd)
{
    Walk w;
    std::map<uint8_t, size_t> meterOf;
    int64_t markColumn[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    const size_t end = points.firstAtOrAfter(t1 + 1);
    size_t k = points.firstAtOrAfter(t0);
    // The point before the view too: the line, limits and shading start at
    // its left edge.
    if (k > 0)
        --k;
    for (; k < end; ++k) {
        const acm::TrendPoint &p = points[k];
        auto [it, added] = meterOf.try_emplace(p.address, w.meters.size());
        if (added) {
            w.meters.emplace_back();
            w.meters.back().view.address = p.address;
        }
        MeterWalk &m = w.meters[it->second];
        if (p.kind == acm::TrendPoint::LinkBack)
            continue;
        if (p.kind == acm::TrendPoint::LinkLost) {
            closeLine(m);
            closeAlarm(w, m, p.ms);
            // The gap is the time without answers: from the last one, though
            // only the watchdog decides there is one.
            if (m.lostAt < 0)
                m.lostAt = m.lastMs > 0 ? m.lastMs : p.ms;
            continue;
        }
        if (m.lostAt >= 0) {
            w.losts.push_back({m.lostAt, p.ms});
            m.lostAt = -1;
        }
        if (p.alarm != m.alarm) {
            closeAlarm(w, m, p.ms);
            m.alarm = p.alarm;
            m.alarmFrom = p.ms;
        }
        MeterView &v = m.view;
        if (!v.limitKnown || p.highLimit != m.high10 || p.lowLimit != m.low10) {
            const double x = double(p.ms);
            if (v.limitKnown) {
                v.highLimit.emplace_back(x, m.high10 / 10.0);
                v.lowLimit.emplace_back(x, m.low10 / 10.0);
            }
            v.highLimit.emplace_back(x, p.highLimit / 10.0);
            v.lowLimit.emplace_back(x, p.lowLimit / 10.0);
            m.high10 = p.highLimit;
            m.low10 = p.lowLimit;
            v.limitKnown = true;
        }
        m.lastMs = p.ms;
        v.unit = p.unit;
        const int64_t column = int64_t(std::floor(double(p.ms - t0) / columnMs));
        if (p.kind != acm::TrendPoint::Value) {
            // A condition has no value to draw: the line stops, a mark shows it.
            closeLine(m);
            const int c = p.kind - acm::TrendPoint::Acder;
            if (markColumn[c] != column) {
                markColumn[c] = column;
                w.markAt[size_t(c)].push_back(p.ms);
            }
            continue;
        }
        const QPointF xy(double(p.ms), p.value);
        w.yMin = std::min(w.yMin, p.value);
        w.yMax = std::max(w.yMax, p.value);
        if (column != m.column) {
            flushColumn(m, false);
            m.column = column;
            m.first = m.low = m.high = xy;
        } else if (p.value < m.low.y()) {
            m.low = xy;
        } else if (p.value > m.high.y()) {
            m.high = xy;
        }
        m.last = xy;
    }
    for (MeterWalk &m : w.meters) {
        closeLine(m);
        if (m.lostAt >= 0)
            w.losts.push_back({m.lostAt, liveEnd});
        closeAlarm(w, m, m.lastMs);
        if (m.view.limitKnown) {
            m.view.highLimit.emplace_back(double(m.lastMs), m.high10 / 10.0);
            m.view.lowLimit.emplace_back(double(m.lastMs), m.low10 / 10.0);
        }
    }
    return w;
}

// The value axis: the values, and a limit as well when it lies near them,
// so that a drift toward it shows; a limit far off would flatten the line.
void valueRange(const Walk &w, TrendView *view)
{
    double yMin = w.yMin, yMax = w.yMax;
    if (yMin > yMax) {
        yMin = 0;
        yMax = 1;
    }
    const double height = std::max(yMax - yMin, std::max(1.0, std::fabs(yMax) * 0.1));
    double lo = yMin, hi = yMax;
    for (const MeterWalk &m : w.meters) {
        if (!m.view.limitKnown)
            continue;
        for (const std::vector<QPointF> *l : {&m.view.highLimit, &m.view.lowLimit})
            for (const QPointF &q : *l)
                if (q.y() >= yMin - height && q.y() <= yMax + height) {
                    lo = std::min(lo, q.y());
                    hi = std::max(hi, q.y());
                }
    }
    roundTicks(&lo, &hi, &view->ticks);
    view->low = lo;
    view->high = hi;
}

// Merged to the columns, and cut to the view.
std::vector<Interval> shading(std::vector<Interval> v, const TrendView &view)
{
    std::vector<Interval> out;
    for (const Interval &i : mergeIntervals(std::move(v), view.columnMs)) {
        const Interval cut{std::max(i.from, view.from), std::min(i.to, view.to)};
        if (cut.from <= cut.to)
            out.push_back(cut);
    }
    return out;
}

}   // namespace

TrendView trendView(const TrendPoints &points, int64_t from, int64_t to, double width,
                    int64_t liveEnd, size_t lines)
{
    TrendView view;
    view.from = from;
    view.to = to;
    const int columns = std::max(50, int(width));
    view.columnMs = std::max(1.0, double(to - from) / columns);
    Walk w = walk(points, from, to, view.columnMs, liveEnd);
    valueRange(w, &view);
    for (MeterWalk &m : w.meters) {
        joinStretches(m.stretches, view.columnMs, lines, &m.view.lines, &m.view.dots);
        const QChar unit = QLatin1Char(m.view.unit);
        if (!view.units.contains(unit))
            view.units += (view.units.isEmpty() ? QString() : QStringLiteral(" / ")) + unit;
        view.meters.push_back(std::move(m.view));
    }
    view.highAlarm = shading(std::move(w.highs), view);
    view.lowAlarm = shading(std::move(w.lows), view);
    view.linkLost = shading(std::move(w.losts), view);
    // The conditions: over the top (Disph), under the bottom (Displ), and
    // the meter's fault (Acder) along the top.
    const double lo = view.low, hi = view.high;
    const double markY[3] = {hi - (hi - lo) * 0.04, hi - (hi - lo) * 0.04, lo + (hi - lo) * 0.04};
    for (size_t c = 0; c < 3; ++c)
        for (const int64_t ms : w.markAt[c])
            view.marks[c].emplace_back(double(ms), markY[c]);
    return view;
}
