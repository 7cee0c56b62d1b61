// What the trend draws, worked out without a chart or a window
// (app/trend_model.h): ticks, decimation, gaps, the joining of stretches,
// shading intervals and the live ring.
#include "app/trend_model.h"

#include <QDateTime>
#include <QtTest>

#include <cmath>
#include <functional>

namespace {

constexpr int64_t T0 = 1'800'000'000'000;   // 2027-01-15T08:00:00Z

acm::TrendPoint value(int64_t ms, double v, uint8_t alarm = 0, int32_t high10 = 800,
                      uint8_t address = 1)
{
    acm::TrendPoint p;
    p.ms = ms;
    p.value = v;
    p.alarm = alarm;
    p.highLimit = high10;
    p.lowLimit = 100;
    p.address = address;
    return p;
}

acm::TrendPoint eventPoint(int64_t ms, acm::TrendPoint::Kind kind, uint8_t address = 1)
{
    acm::TrendPoint p;
    p.ms = ms;
    p.kind = kind;
    p.address = address;
    return p;
}

// A point every 200 ms for `count` answers, the value v(k).
std::vector<acm::TrendPoint> answers(int count, const std::function<double(int)> &v)
{
    std::vector<acm::TrendPoint> out;
    for (int k = 0; k < count; ++k)
        out.push_back(value(T0 + int64_t(k) * 200, v(k)));
    return out;
}

size_t pointsIn(const MeterView &m)
{
    size_t n = m.dots.size();
    for (const Stretch &l : m.lines)
        n += l.size();
    return n;
}

double highest(const MeterView &m)
{
    double top = -HUGE_VAL;
    for (const Stretch &l : m.lines)
        for (const QPointF &p : l)
            top = std::max(top, p.y());
    for (const QPointF &p : m.dots)
        top = std::max(top, p.y());
    return top;
}

bool inTimeOrder(const Stretch &s)
{
    return std::is_sorted(s.begin(), s.end(),
                          [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
}

}   // namespace

Q_DECLARE_METATYPE(std::vector<Interval>)

class TestTrendModel : public QObject {
    Q_OBJECT
private slots:
    void valueTicks_data();
    void valueTicks();
    void timeTicksFitTheWidth_data();
    void timeTicksFitTheWidth();
    void decimationKeepsEachColumnsExtremes_data();
    void decimationKeepsEachColumnsExtremes();
    void aSpikeSurvivesAView();
    void linkLostIsAGap();
    void moreStretchesThanLines_data();
    void moreStretchesThanLines();
    void intervalsMerge_data();
    void intervalsMerge();
    void alarmsAndLimits();
    void ringWrapsAround();
    void liveTrendKeepsTimeOrder();
};

// clang-format off
void TestTrendModel::valueTicks_data()
{
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<bool>("stepped");
    QTest::addColumn<double>("step");   // 0: any of 1, 2, 5 times a power of ten
    QTest::newRow("0 to 100") << 0.0 << 100.0 << true << 20.0;
    QTest::newRow("19.7592 to 80") << 19.7592 << 80.0 << true << 10.0;
    QTest::newRow("a flat line at 5") << 5.0 << 5.0 << true << 0.02;
    QTest::newRow("negative") << -1999.9 << -1500.0 << true << 100.0;
    QTest::newRow("the register's largest") << -214748364.8 << 214748364.7 << true << 0.0;
    QTest::newRow("tiny") << 0.001 << 0.002 << true << 0.02;
    QTest::newRow("not finite") << 0.0 << qInf() << false << 0.0;
    QTest::newRow("NaN") << qQNaN() << 1.0 << false << 0.0;
    QTest::newRow("beyond a double's steps") << -1.7e308 << 1.7e308 << false << 0.0;
}
// clang-format on

void TestTrendModel::valueTicks()
{
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(bool, stepped);
    QFETCH(double, step);
    double a = lo, b = hi;
    int ticks = 0;
    QCOMPARE(roundTicks(&a, &b, &ticks), stepped);
    if (!stepped) {
        QCOMPARE(a, 0.0);
        QCOMPARE(b, 1.0);
        QCOMPARE(ticks, 6);
        return;
    }
    // Around the values, a handful of ticks, on round numbers.
    QVERIFY2(a <= lo && b >= hi, qPrintable(QStringLiteral("%1 .. %2").arg(a).arg(b)));
    QVERIFY2(ticks >= 5 && ticks <= 12, qPrintable(QString::number(ticks)));
    const double s = (b - a) / (ticks - 1);
    if (step > 0)
        QVERIFY2(std::fabs(s - step) < step * 1e-9, qPrintable(QString::number(s)));
    const double mantissa = s / std::pow(10.0, std::floor(std::log10(s)));
    QVERIFY2(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 ||
                 std::fabs(mantissa - 5) < 1e-6,
             qPrintable(QString::number(s)));
    QVERIFY(std::fabs(a / s - std::round(a / s)) < 1e-6);
}

// clang-format off
void TestTrendModel::timeTicksFitTheWidth_data()
{
    QTest::addColumn<qint64>("span");
    QTest::addColumn<double>("width");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QString>("format");
    QTest::newRow("a second, 800 px") << qint64(1'000) << 800.0 << qint64(200) << "HH:mm:ss.zzz";
    QTest::newRow("a minute, 800 px") << qint64(60'000) << 800.0 << qint64(10'000) << "HH:mm:ss";
    QTest::newRow("10 minutes, 800 px") << qint64(600'000) << 800.0 << qint64(120'000) << "HH:mm";
    QTest::newRow("10 minutes, 1600 px") << qint64(600'000) << 1600.0 << qint64(120'000) << "HH:mm";
    QTest::newRow("an hour, 330 px") << qint64(3'600'000) << 330.0 << qint64(1'800'000) << "HH:mm";
    QTest::newRow("an hour, 100 px") << qint64(3'600'000) << 100.0 << qint64(1'800'000) << "HH:mm";
    QTest::newRow("3 days, 900 px") << qint64(259'200'000) << 900.0 << qint64(43'200'000) << "MM-dd HH:mm";
}
// clang-format on

void TestTrendModel::timeTicksFitTheWidth()
{
    QFETCH(qint64, span);
    QFETCH(double, width);
    QFETCH(qint64, step);
    QFETCH(QString, format);
    const int64_t from = T0 + 19'400, to = from + span;
    const TimeTicks t = timeTicks(from, to, width);
    QCOMPARE(qint64(t.step), step);
    QCOMPARE(t.format, format);
    // After the left edge, up to the right one, each on a whole step of the
    // local clock, and no more than the width has room for (110 px each).
    QVERIFY(!t.at.empty());
    QVERIFY(int(t.at.size()) <= std::clamp(int(width / 110), 3, 8));
    for (size_t k = 0; k < t.at.size(); ++k) {
        QVERIFY(t.at[k] > from && t.at[k] <= to);
        const int64_t offset =
            int64_t(QDateTime::fromMSecsSinceEpoch(t.at[k]).offsetFromUtc()) * 1000;
        QCOMPARE((t.at[k] + offset) % t.step, int64_t(0));
        if (k > 0)
            QCOMPARE(t.at[k] - t.at[k - 1], t.step);
    }
}

void TestTrendModel::decimationKeepsEachColumnsExtremes_data()
{
    QTest::addColumn<int>("perColumn");   // points in each 1000 ms column
    QTest::addColumn<int>("spikeAt");     // index of a spike (+100), -1: none
    QTest::addColumn<int>("dipAt");       // index of a dip (-100), -1: none
    QTest::newRow("one a column") << 1 << -1 << -1;
    QTest::newRow("many, a spike") << 50 << 1234 << -1;
    QTest::newRow("many, a dip first in its column") << 50 << -1 << 1200;
    QTest::newRow("many, spike and dip in one column") << 50 << 1210 << 1220;
}

void TestTrendModel::decimationKeepsEachColumnsExtremes()
{
    QFETCH(int, perColumn);
    QFETCH(int, spikeAt);
    QFETCH(int, dipAt);
    constexpr double ColumnMs = 1000;
    Stretch line;
    const int n = 100 * perColumn;
    for (int k = 0; k < n; ++k) {
        double y = std::sin(k * 0.37) * 10;
        if (k == spikeAt)
            y = 100;
        if (k == dipAt)
            y = -100;
        line.emplace_back(k * ColumnMs / perColumn, y);
    }
    const Stretch before = line;
    decimate(&line, ColumnMs);
    QVERIFY(inTimeOrder(line));
    // No more than four a column: first, lowest, highest, last.
    QVERIFY2(line.size() <= size_t(4 * 100), qPrintable(QString::number(line.size())));
    if (perColumn == 1)
        QCOMPARE(line, before);
    for (int c = 0; c < 100; ++c) {
        const auto first = before.begin() + c * perColumn, last = first + perColumn;
        const auto [lo, hi] = std::minmax_element(
            first, last, [](const QPointF &a, const QPointF &b) { return a.y() < b.y(); });
        for (const QPointF &kept : {*first, *(last - 1), *lo, *hi})
            QVERIFY2(std::find(line.begin(), line.end(), kept) != line.end(),
                     qPrintable(QStringLiteral("column %1").arg(c)));
    }
}

// A day at five answers a second, one spike, in a view 900 pixels wide.
void TestTrendModel::aSpikeSurvivesAView()
{
    constexpr int Count = 432'000;
    const std::vector<acm::TrendPoint> day =
        answers(Count, [](int k) { return k == Count / 3 ? 9999.0 : 40 + k % 1000 / 10.0; });
    const int64_t from = day.front().ms, to = day.back().ms;
    const TrendView v = trendView(day, from, to, 900, to, 8);
    QCOMPARE(v.meters.size(), size_t(1));
    const MeterView &m = v.meters[0];
    QCOMPARE(m.lines.size(), size_t(1));
    QVERIFY(inTimeOrder(m.lines[0]));
    QVERIFY2(pointsIn(m) <= 4 * 902, qPrintable(QString::number(pointsIn(m))));
    QCOMPARE(highest(m), 9999.0);
    // Starting and ending with the first and last answer.
    QCOMPARE(m.lines[0].front().x(), double(from));
    QCOMPARE(m.lines[0].back().x(), double(to));
    // The axis takes the spike in, on round ticks.
    QVERIFY(v.low <= 40 && v.high >= 9999);
}

// The watchdog's link-lost breaks the line, and the time without answers
// (from the last answer to the next) is shaded, also at the view's end.
void TestTrendModel::linkLostIsAGap()
{
    std::vector<acm::TrendPoint> pts = answers(100, [](int k) { return 10.0 + k; });
    const int64_t lastBefore = pts[49].ms, firstAfter = pts[80].ms;
    pts.erase(pts.begin() + 50, pts.begin() + 80);   // 6 s without answers
    pts.insert(pts.begin() + 50, eventPoint(lastBefore + 4400, acm::TrendPoint::LinkLost));
    pts.insert(pts.begin() + 51, eventPoint(firstAfter, acm::TrendPoint::LinkBack));
    // And lost again at the end, still lost now.
    const int64_t end = pts.back().ms;
    pts.push_back(eventPoint(end + 4400, acm::TrendPoint::LinkLost));
    const int64_t now = end + 10'000;
    const TrendView v = trendView(pts, T0, now, 1000, now, 8);
    const MeterView &m = v.meters.at(0);
    QCOMPARE(m.lines.size(), size_t(2));
    QCOMPARE(m.lines[0].back().x(), double(lastBefore));
    QCOMPARE(m.lines[1].front().x(), double(firstAfter));
    QCOMPARE(v.linkLost, (std::vector<Interval>{{lastBefore, firstAfter}, {end, now}}));
    QVERIFY(v.highAlarm.empty() && v.lowAlarm.empty());
}

void TestTrendModel::moreStretchesThanLines_data()
{
    QTest::addColumn<int>("every");   // a gap after so many answers
    QTest::addColumn<bool>("lost");   // the link lost, or else the meter's Acder
    QTest::addColumn<int>("count");   // answers and gaps in all
    QTest::addColumn<double>("width");
    QTest::newRow("a condition every 10 answers, a day") << 10 << false << 432'000 << 900.0;
    QTest::newRow("a link drop every 10 s, 3 h") << 46 << true << 54'000 << 900.0;
    QTest::newRow("value and Acder in turn") << 1 << false << 20'000 << 600.0;
    QTest::newRow("a few gaps, wide apart") << 2000 << true << 10'000 << 900.0;
}

void TestTrendModel::moreStretchesThanLines()
{
    QFETCH(int, every);
    QFETCH(bool, lost);
    QFETCH(int, count);
    QFETCH(double, width);
    std::vector<acm::TrendPoint> pts;
    int gaps = 0;
    for (int k = 0; k < count; ++k) {
        const int64_t ms = T0 + int64_t(k) * 200;
        if (k % (every + 1) < every) {
            pts.push_back(value(ms, 40 + k % 97));
            continue;
        }
        ++gaps;
        if (lost) {
            pts.push_back(eventPoint(ms, acm::TrendPoint::LinkLost));
            k += 3;   // the answers it missed
        } else {
            pts.push_back(eventPoint(ms, acm::TrendPoint::Acder));
        }
    }
    const int64_t from = pts.front().ms, to = pts.back().ms;
    const TrendView v = trendView(pts, from, to, width, to, 8);
    const MeterView &m = v.meters.at(0);
    // However many gaps, no more lines than series; something is drawn, a
    // few points a column, in time order.
    QVERIFY2(m.lines.size() <= 8, qPrintable(QString::number(m.lines.size())));
    QVERIFY(pointsIn(m) > 0);
    QVERIFY2(pointsIn(m) <= 8 * (size_t(width) + 2), qPrintable(QString::number(pointsIn(m))));
    for (const Stretch &l : m.lines) {
        QVERIFY(inTimeOrder(l));
        QVERIFY(l.back().x() > l.front().x());
    }
    QVERIFY(inTimeOrder(m.dots));
    // Few enough gaps are each drawn; the rest stay shaded or marked.
    if (gaps + 1 <= 8)
        QCOMPARE(m.lines.size(), size_t(gaps + 1));
    if (lost)
        QVERIFY(!v.linkLost.empty());
    else
        QVERIFY(!v.marks[0].empty());
    for (const QPointF &mark : v.marks[0])
        QVERIFY(mark.y() > v.low && mark.y() < v.high);
}

// clang-format off
void TestTrendModel::intervalsMerge_data()
{
    QTest::addColumn<std::vector<Interval>>("in");
    QTest::addColumn<double>("columnMs");
    QTest::addColumn<std::vector<Interval>>("out");
    using V = std::vector<Interval>;
    QTest::newRow("none") << V{} << 100.0 << V{};
    QTest::newRow("apart") << V{{0, 100}, {300, 400}} << 100.0 << V{{0, 100}, {300, 400}};
    QTest::newRow("within a column") << V{{0, 100}, {150, 400}} << 100.0 << V{{0, 400}};
    QTest::newRow("a column apart") << V{{0, 100}, {200, 400}} << 100.0 << V{{0, 400}};
    QTest::newRow("overlapping") << V{{0, 300}, {100, 200}} << 10.0 << V{{0, 300}};
    QTest::newRow("unsorted") << V{{500, 600}, {0, 100}, {105, 110}} << 10.0 << V{{0, 110}, {500, 600}};
    QTest::newRow("an answer each, a day") << [] {
        V v;
        for (int64_t k = 0; k < 432'000; ++k)
            v.push_back({k * 200, k * 200 + 1});
        return v;
    }() << 96'000.0 << V{{0, 431'999 * 200 + 1}};
}
// clang-format on

void TestTrendModel::intervalsMerge()
{
    QFETCH(std::vector<Interval>, in);
    QFETCH(double, columnMs);
    QFETCH(std::vector<Interval>, out);
    QCOMPARE(mergeIntervals(in, columnMs), out);
}

// The alarms as the lamps had them, shaded from the answer that lit the
// lamp to the one that put it out; a write of AL-HI is a step.
void TestTrendModel::alarmsAndLimits()
{
    std::vector<acm::TrendPoint> pts;
    for (int k = 0; k < 100; ++k) {
        const uint8_t alarm = k >= 20 && k < 40 ? 2 : k >= 60 && k < 70 ? 1 : 0;
        pts.push_back(value(T0 + k * 200, 50, alarm, k < 50 ? 800 : 1234));
    }
    // A view from the middle of the high alarm: shading starts at its edge.
    const int64_t from = T0 + 30 * 200, to = T0 + 99 * 200;
    const TrendView v = trendView(pts, from, to, 1000, to, 8);
    QCOMPARE(v.highAlarm, (std::vector<Interval>{{from, T0 + 40 * 200}}));
    QCOMPARE(v.lowAlarm, (std::vector<Interval>{{T0 + 60 * 200, T0 + 70 * 200}}));
    const MeterView &m = v.meters.at(0);
    QVERIFY(m.limitKnown);
    // From the point before the view, stepping at the write, to the last answer.
    QCOMPARE(m.highLimit.front(), QPointF(double(T0 + 29 * 200), 80.0));
    QCOMPARE(m.highLimit.back(), QPointF(double(to), 123.4));
    const auto step = std::find_if(m.highLimit.begin(), m.highLimit.end(),
                                   [](const QPointF &p) { return p.y() == 123.4; });
    QVERIFY(step != m.highLimit.begin() && step != m.highLimit.end());
    QCOMPARE(step->x(), double(T0 + 50 * 200));
    QCOMPARE((step - 1)->x(), double(T0 + 50 * 200));
    QCOMPARE(m.lowLimit.front().y(), 10.0);
    QCOMPARE(v.units, QStringLiteral("A"));
}

void TestTrendModel::ringWrapsAround()
{
    TrendRing ring;
    QCOMPARE(ring.size(), size_t(0));
    const size_t extra = 1234;
    for (size_t k = 0; k < TrendRing::Capacity + extra; ++k) {
        ring.push(value(T0 + int64_t(k) * 200, double(k)));
        QCOMPARE(ring.size(), std::min(k + 1, TrendRing::Capacity));
    }
    // The last hour, oldest first.
    QCOMPARE(ring[0].value, double(extra));
    QCOMPARE(ring[TrendRing::Capacity - 1].value, double(TrendRing::Capacity + extra - 1));
    for (size_t k = 1; k < ring.size(); ++k)
        QCOMPARE(ring[k].ms - ring[k - 1].ms, int64_t(200));
    // A view of the ring finds its points across the wrap.
    const TrendPoints points(ring);
    QCOMPARE(points.firstAtOrAfter(ring[5000].ms), size_t(5000));
    QCOMPARE(points.firstAtOrAfter(ring[0].ms - 1), size_t(0));
    QCOMPARE(points.firstAtOrAfter(ring[ring.size() - 1].ms + 1), ring.size());
}

void TestTrendModel::liveTrendKeepsTimeOrder()
{
    LiveTrend live;
    // No answer yet: a lost link is not lost.
    live.linkLost(T0);
    QCOMPARE(live.ring().size(), size_t(0));
    live.add(value(T0, 1, 0, 800, 7));
    // The wall clock stepped back a minute.
    live.add(value(T0 - 60'000, 2, 0, 800, 7));
    live.linkLost(T0 - 50'000);
    QCOMPARE(live.ring().size(), size_t(3));
    QCOMPARE(live.ring()[1].ms, T0);
    QCOMPARE(live.ring()[2].ms, T0);
    QCOMPARE(live.ring()[2].kind, acm::TrendPoint::LinkLost);
    QCOMPARE(live.ring()[2].address, uint8_t(7));
}

QTEST_GUILESS_MAIN(TestTrendModel)
#include "test_trend_model.moc"
