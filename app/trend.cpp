#include "app/trend.h"

#include "app/form1.h"
#include "protocol/register_map.h"

#include <QActionGroup>
#include <QApplication>
#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScatterSeries>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QSvgGenerator>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// The design's colours, whatever the desktop's theme.
const QColor Red(255, 0, 0), Maroon(128, 0, 0), Navy(0, 0, 128), Black(0, 0, 0),
    MediumGrey(160, 160, 164), Silver(192, 192, 192), Yellow(255, 255, 0);

// One colour per meter on the line; the first is the measured value's red.
QColor addressColour(size_t k)
{
    static const QColor colours[] = {Red,
                                     Navy,
                                     Black,
                                     Maroon,
                                     QColor(0, 128, 0),
                                     QColor(128, 0, 128),
                                     QColor(0, 128, 128),
                                     QColor(128, 128, 0)};
    return colours[k % std::size(colours)];
}

// Texts. Where the window has a word it is used (測量值, 地址, 上限警報,
// 下限警報); the rest are the usual Traditional Chinese terms, as every
// text an operator reads in this program is Chinese. Mnemonics and units
// stay as the meter names them.
const QString TitleText = QStringLiteral("測量值 趨勢圖");
const QString MenuText = QStringLiteral("趨勢圖…");
const QString ValueText = QStringLiteral("測量值");
const QString AddressText = QStringLiteral("地址 %1");
const QString HighAlarmText = QStringLiteral("上限警報");
const QString LowAlarmText = QStringLiteral("下限警報");
const QString LinkLostText = QStringLiteral("通訊中斷");
const QString SpanTexts[] = {QStringLiteral("1 分鐘"), QStringLiteral("10 分鐘"),
                             QStringLiteral("1 小時"), QStringLiteral("全部")};
const QString PauseText = QStringLiteral("暫停");
const QString FollowText = QStringLiteral("跟隨");
const QString LiveText = QStringLiteral("即時");
const QString FileMenuText = QStringLiteral("檔案");
const QString OpenText = QStringLiteral("開啟記錄…");
const QString SaveText = QStringLiteral("儲存圖片…");
const QString CloseText = QStringLiteral("關閉");
const QString TimeText = QStringLiteral("時間");
const QString ReadingText = QStringLiteral("讀取 %1…");
const QString RowsText = QStringLiteral("記錄 %1：%2 行");
const QString SkippedText = QStringLiteral("，略過 %1 行");
const QString CannotOpenText = QStringLiteral("無法開啟 %1");
const QString CannotSaveText = QStringLiteral("無法儲存 %1");
const char *const MarkNames[] = {"Acder", "Disph", "Displ"};

constexpr int64_t SpanMs[] = {60'000, 600'000, 3'600'000, 0};

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void setPenIfChanged(QXYSeries *s, const QPen &pen)
{
    if (s->pen() != pen)
        s->setPen(pen);
}

struct Interval {
    int64_t from, to;
};

// Round ticks (0, 20, 40 rather than 19.7592) over lo..hi: a step of 1, 2
// or 5 times a power of ten, four to eight of them. Numbers it cannot step
// (not finite, or too far apart for a double) give 0 to 1 and false.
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

using Stretch = std::vector<QPointF>;

// Keeps the first, lowest, highest and last point of each pixel column of
// a line, in their order: what min/max decimation keeps, spikes included.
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

// The stretches of one meter's line as at most `most` lines and some points.
// With more stretches than that, a gap narrower than a pixel column, which
// cannot be seen, is drawn through (its shading or mark stays), and while
// too many are left, the narrowest gaps next. A stretch of one answer is no
// line at all: it is drawn as a point.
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

// Joins intervals closer than a pixel column: the shading is drawn as
// many rectangles as it has to be, not one per answer.
std::vector<Interval> merged(std::vector<Interval> v, double columnMs)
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

}   // namespace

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

TrendWindow::TrendWindow(QWidget *parent) : QMainWindow(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Trend"));
    setWindowTitle(TitleText);
    // A window of its own that still takes Form1's font and design palette.
    setAttribute(Qt::WA_WindowPropagation);
    if (parent) {
        setPalette(parent->palette());
        setFont(parent->font());
    }
    buildChart();
    buildMenus();

    tick = new QTimer(this);
    tick->setTimerType(Qt::CoarseTimer);
    connect(tick, &QTimer::timeout, this, &TrendWindow::redraw);
    progressTick = new QTimer(this);
    progressTick->setInterval(100);
    connect(progressTick, &QTimer::timeout, this, [this] {
        if (load && load->total > 0)
            progress->setValue(int(100.0 * double(load->done) / double(load->total)));
    });
    resize(760, 520);
    retickInterval();
}

TrendWindow::~TrendWindow()
{
    if (reader) {
        load->cancel = true;
        reader->wait();
        delete reader;
    }
}

void TrendWindow::buildChart()
{
    chart_ = new QChart;
    chart_->setBackgroundBrush(Silver);
    chart_->setBackgroundRoundness(0);
    chart_->setPlotAreaBackgroundBrush(Qt::white);
    chart_->setPlotAreaBackgroundVisible(true);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    chart_->setFont(font());
    chart_->legend()->setAlignment(Qt::AlignBottom);
    chart_->legend()->setLabelColor(Black);
    chart_->legend()->setFont(font());

    timeAxis = new QCategoryAxis;
    timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    valueAxis = new QValueAxis;
    valueAxis->setTickCount(6);
    valueAxis->setLabelFormat(QStringLiteral("%g"));
    for (QAbstractAxis *a :
         {static_cast<QAbstractAxis *>(timeAxis), static_cast<QAbstractAxis *>(valueAxis)}) {
        a->setLabelsColor(Black);
        a->setLabelsFont(font());
        a->setTitleBrush(Black);
        a->setTitleFont(font());
        a->setLinePenColor(Black);
        a->setGridLineColor(Silver);
    }
    chart_->addAxis(timeAxis, Qt::AlignBottom);
    chart_->addAxis(valueAxis, Qt::AlignLeft);

    // The shading first, under every line.
    shadeBase = new QLineSeries(this);
    auto shade = [this](QLineSeries **upper, const QString &name, QColor colour) {
        *upper = new QLineSeries(this);
        auto *area = new QAreaSeries(*upper, shadeBase);
        area->setName(name);
        area->setObjectName(name);
        colour.setAlpha(60);
        area->setBrush(colour);
        area->setPen(Qt::NoPen);
        chart_->addSeries(area);
        area->attachAxis(timeAxis);
        area->attachAxis(valueAxis);
        return area;
    };
    highShade = shade(&highUpper, HighAlarmText, Red);
    lowShade = shade(&lowUpper, LowAlarmText, Navy);
    lostShade = shade(&lostUpper, LinkLostText, MediumGrey);
    highShade->setObjectName(QStringLiteral("alarm-high"));
    lowShade->setObjectName(QStringLiteral("alarm-low"));
    lostShade->setObjectName(QStringLiteral("link-lost"));

    const QScatterSeries::MarkerShape shapes[] = {QScatterSeries::MarkerShapeRectangle,
                                                  QScatterSeries::MarkerShapeTriangle,
                                                  QScatterSeries::MarkerShapeTriangle};
    const QColor fills[] = {Yellow, Maroon, Navy};
    for (int k = 0; k < 3; ++k) {
        marks[k] = new QScatterSeries;
        marks[k]->setName(QLatin1String(MarkNames[k]));
        marks[k]->setObjectName(QLatin1String(MarkNames[k]));
        marks[k]->setMarkerShape(shapes[k]);
        marks[k]->setMarkerSize(9);
        marks[k]->setColor(fills[k]);
        marks[k]->setBorderColor(Black);
        chart_->addSeries(marks[k]);
        marks[k]->attachAxis(timeAxis);
        marks[k]->attachAxis(valueAxis);
    }

    view = new QChartView(chart_);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(360, 240);
    view->viewport()->setMouseTracking(true);
    view->viewport()->installEventFilter(this);

    scroll = new QScrollBar(Qt::Horizontal);
    scroll->setEnabled(false);
    connect(scroll, &QScrollBar::sliderMoved, this, [this](int seconds) {
        setFollowing(false);
        pausedEnd = int64_t(seconds) * 1000;
        redraw();
    });

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view, 1);
    layout->addWidget(scroll);
    setCentralWidget(central);

    pointerLabel = new QLabel;
    pointerLabel->setObjectName(QStringLiteral("pointer"));
    fileLabel = new QLabel;
    fileLabel->setObjectName(QStringLiteral("file"));
    progress = new QProgressBar;
    progress->setRange(0, 100);
    progress->setMaximumWidth(160);
    progress->hide();
    statusBar()->addWidget(pointerLabel, 1);
    statusBar()->addPermanentWidget(fileLabel);
    statusBar()->addPermanentWidget(progress);
}

void TrendWindow::buildMenus()
{
    QMenu *file = menuBar()->addMenu(FileMenuText);
    file->addAction(OpenText, this, &TrendWindow::openFile);
    file->addAction(SaveText, this, &TrendWindow::saveAs);
    file->addSeparator();
    file->addAction(CloseText, this, &QWidget::close);

    QToolBar *bar = addToolBar(TitleText);
    bar->setMovable(false);
    auto *group = new QActionGroup(this);
    for (int k = 0; k < 4; ++k) {
        spanActions[k] = bar->addAction(SpanTexts[k]);
        spanActions[k]->setCheckable(true);
        group->addAction(spanActions[k]);
        connect(spanActions[k], &QAction::triggered, this, [this, k] { setSpan(Span(k)); });
    }
    spanActions[All]->setVisible(false);
    spanActions[span_]->setChecked(true);
    bar->addSeparator();
    followAction = bar->addAction(PauseText);
    connect(followAction, &QAction::triggered, this, [this] { setFollowing(!follow_); });
    liveAction = bar->addAction(LiveText);
    liveAction->setVisible(false);
    connect(liveAction, &QAction::triggered, this, &TrendWindow::showLive);
}

void TrendWindow::addPoint(const acm::TrendPoint &p)
{
    acm::TrendPoint q = p;
    // The wall clock may step back; the ring stays in time order.
    if (live.size() > 0)
        q.ms = std::max(q.ms, live[live.size() - 1].ms);
    live.push(q);
    lastAddress = p.address;
    anyAnswer = true;
}

void TrendWindow::linkLost(int64_t ms)
{
    if (!anyAnswer)
        return;
    acm::TrendPoint p;
    p.kind = acm::TrendPoint::LinkLost;
    p.address = lastAddress;
    p.ms = live.size() > 0 ? std::max(ms, live[live.size() - 1].ms) : ms;
    live.push(p);
}

size_t TrendWindow::pointCount() const
{
    return showingFile ? recorded.size() : live.size();
}

const acm::TrendPoint &TrendWindow::point(size_t k) const
{
    return showingFile ? recorded[k] : live[k];
}

size_t TrendWindow::firstAtOrAfter(int64_t ms) const
{
    size_t lo = 0, hi = pointCount();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (point(mid).ms < ms)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void TrendWindow::viewRange(int64_t *from, int64_t *to) const
{
    const size_t n = pointCount();
    const int64_t first = n ? point(0).ms : nowMs();
    const int64_t last = showingFile ? (n ? point(n - 1).ms : first) : nowMs();
    if (span_ == All) {
        *from = first;
        *to = std::max(last, first + 1000);
        return;
    }
    *to = follow_ ? last : pausedEnd;
    *from = *to - SpanMs[span_];
}

void TrendWindow::redraw()
{
    int64_t t0, t1;
    viewRange(&t0, &t1);
    const int columns = std::max(50, int(chart_->plotArea().width()));
    const double columnMs = std::max(1.0, double(t1 - t0) / columns);

    struct Meter {
        uint8_t address = 0;
        Stretch line;
        std::vector<Stretch> stretches;
        int64_t column = INT64_MIN;
        QPointF first, low, high, last;   // of the column's values
        int64_t lostAt = -1;
        uint8_t alarm = 0;
        int64_t alarmFrom = 0;
        bool limitKnown = false;
        int32_t high10 = 0, low10 = 0;
        std::vector<QPointF> highLine, lowLine;
        int64_t lastMs = 0;
        char unit = 'A';
    };
    std::vector<Meter> meters;
    std::map<uint8_t, size_t> meterOf;
    std::vector<Interval> highs, lows, losts;
    std::vector<int64_t> markAt[3];
    int64_t markColumn[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    double yMin = HUGE_VAL, yMax = -HUGE_VAL;

    auto flushColumn = [&](Meter &m, bool ending) {
        if (m.column == INT64_MIN)
            return;
        // Lowest and highest of the column, in the order they came: a spike
        // survives any decimation. A stretch also starts and ends at its
        // first and last answer, so that a gap begins and ends where it did.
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
    };
    auto closeLine = [&](Meter &m) {
        flushColumn(m, true);
        if (!m.line.empty())
            m.stretches.push_back(std::move(m.line));
        m.line = Stretch();
    };
    auto closeAlarm = [&](Meter &m, int64_t at) {
        if (m.alarm == 1 || m.alarm == 2)
            (m.alarm == 2 ? highs : lows).push_back({m.alarmFrom, at});
        m.alarm = 0;
    };

    const size_t end = firstAtOrAfter(t1 + 1);
    size_t k = firstAtOrAfter(t0);
    // The point before the view too: the line, limits and shading start at
    // its left edge.
    if (k > 0)
        --k;
    for (; k < end; ++k) {
        const acm::TrendPoint &p = point(k);
        auto [it, added] = meterOf.try_emplace(p.address, meters.size());
        if (added) {
            meters.emplace_back();
            meters.back().address = p.address;
        }
        const size_t index = it->second;
        Meter &m = meters[index];
        if (p.kind == acm::TrendPoint::LinkBack)
            continue;
        if (p.kind == acm::TrendPoint::LinkLost) {
            closeLine(m);
            closeAlarm(m, p.ms);
            // The gap is the time without answers: from the last one, though
            // only the watchdog decides there is one.
            if (m.lostAt < 0)
                m.lostAt = m.lastMs > 0 ? m.lastMs : p.ms;
            continue;
        }
        if (m.lostAt >= 0) {
            losts.push_back({m.lostAt, p.ms});
            m.lostAt = -1;
        }
        if (p.alarm != m.alarm) {
            closeAlarm(m, p.ms);
            m.alarm = p.alarm;
            m.alarmFrom = p.ms;
        }
        if (!m.limitKnown || p.highLimit != m.high10 || p.lowLimit != m.low10) {
            const double x = double(p.ms);
            if (m.limitKnown) {
                m.highLine.emplace_back(x, m.high10 / 10.0);
                m.lowLine.emplace_back(x, m.low10 / 10.0);
            }
            m.highLine.emplace_back(x, p.highLimit / 10.0);
            m.lowLine.emplace_back(x, p.lowLimit / 10.0);
            m.high10 = p.highLimit;
            m.low10 = p.lowLimit;
            m.limitKnown = true;
        }
        m.lastMs = p.ms;
        m.unit = p.unit;
        const int64_t column = int64_t(std::floor(double(p.ms - t0) / columnMs));
        if (p.kind != acm::TrendPoint::Value) {
            // A condition has no value to draw: the line stops, a mark shows it.
            closeLine(m);
            const int c = p.kind - acm::TrendPoint::Acder;
            if (markColumn[c] != column) {
                markColumn[c] = column;
                markAt[c].push_back(p.ms);
            }
            continue;
        }
        const QPointF xy(double(p.ms), p.value);
        yMin = std::min(yMin, p.value);
        yMax = std::max(yMax, p.value);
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
    const int64_t liveEnd = showingFile ? t1 : std::min(t1, nowMs());
    for (size_t i = 0; i < meters.size(); ++i) {
        Meter &m = meters[i];
        closeLine(m);
        if (m.lostAt >= 0)
            losts.push_back({m.lostAt, liveEnd});
        closeAlarm(m, m.lastMs);
        if (m.limitKnown) {
            m.highLine.emplace_back(double(m.lastMs), m.high10 / 10.0);
            m.lowLine.emplace_back(double(m.lastMs), m.low10 / 10.0);
        }
    }

    // The value axis: the values, and a limit as well when it lies near
    // them, so that a drift toward it shows; a limit far off would flatten
    // the line.
    if (yMin > yMax) {
        yMin = 0;
        yMax = 1;
    }
    const double height = std::max(yMax - yMin, std::max(1.0, std::fabs(yMax) * 0.1));
    double lo = yMin, hi = yMax;
    for (const Meter &m : meters) {
        if (!m.limitKnown)
            continue;
        for (const std::vector<QPointF> *l : {&m.highLine, &m.lowLine})
            for (const QPointF &q : *l)
                if (q.y() >= yMin - height && q.y() <= yMax + height) {
                    lo = std::min(lo, q.y());
                    hi = std::max(hi, q.y());
                }
    }
    int ticks = 0;
    roundTicks(&lo, &hi, &ticks);
    valueAxis->setRange(lo, hi);
    valueAxis->setTickCount(ticks);

    inLegend.clear();
    const bool several = meters.size() > 1;
    for (size_t i = 0; i < std::max(meters.size(), values.size()); ++i) {
        std::vector<Stretch> none;
        if (i < meters.size())
            drawValues(i, meters[i].address, several, meters[i].stretches, columnMs);
        else
            drawValues(i, 0, several, none, columnMs);
    }

    // The limits, as read back, a pair of lines per meter.
    while (limits.size() < 2 * meters.size()) {
        auto *s = new QLineSeries;
        chart_->addSeries(s);
        s->attachAxis(timeAxis);
        s->attachAxis(valueAxis);
        limits.push_back(s);
        QTimer::singleShot(0, this, &TrendWindow::settleLegend);
    }
    for (size_t i = 0; i < limits.size(); ++i) {
        QLineSeries *s = limits[i];
        const size_t meter = i / 2;
        if (meter >= meters.size()) {
            s->clear();
            continue;
        }
        const Meter &m = meters[meter];
        const bool high = i % 2 == 0;
        const QString name = QLatin1String(high ? "AL-HI" : "AL-lo") +
            (several ? QStringLiteral(" (%1)").arg(m.address) : QString());
        QPen pen(several ? addressColour(meter) : high ? Maroon : Navy);
        pen.setStyle(high ? Qt::DashLine : Qt::DotLine);
        pen.setWidthF(1.5);
        setPenIfChanged(s, pen);
        if (s->name() != name)
            s->setName(name);
        s->setObjectName(QStringLiteral("%1:%2").arg(high ? "AL-HI" : "AL-lo").arg(m.address));
        const std::vector<QPointF> &l = high ? m.highLine : m.lowLine;
        s->replace(QList<QPointF>(l.begin(), l.end()));
        inLegend.push_back(s);
    }

    // Shading: the alarms and the link's losses, full height.
    auto shadeTo = [&](QLineSeries *upper, QAreaSeries *area, std::vector<Interval> v) {
        QList<QPointF> pts;
        for (const Interval &i : merged(std::move(v), columnMs)) {
            const double a = double(std::max(i.from, t0)), b = double(std::min(i.to, t1));
            if (a > b)
                continue;
            pts << QPointF(a, lo) << QPointF(a, hi) << QPointF(b, hi) << QPointF(b, lo);
        }
        upper->replace(pts);
        if (!pts.isEmpty())
            inLegend.push_back(area);
    };
    shadeBase->replace(QList<QPointF>{QPointF(double(t0), lo), QPointF(double(t1), lo)});
    shadeTo(highUpper, highShade, std::move(highs));
    shadeTo(lowUpper, lowShade, std::move(lows));
    shadeTo(lostUpper, lostShade, std::move(losts));

    // The conditions: over the top (Disph), under the bottom (Displ), and
    // the meter's fault (Acder) along the top.
    const double markY[3] = {hi - (hi - lo) * 0.04, hi - (hi - lo) * 0.04, lo + (hi - lo) * 0.04};
    for (int c = 0; c < 3; ++c) {
        QList<QPointF> pts;
        pts.reserve(qsizetype(markAt[c].size()));
        for (const int64_t ms : markAt[c])
            pts << QPointF(double(ms), markY[c]);
        marks[c]->replace(pts);
        if (!pts.isEmpty())
            inLegend.push_back(marks[c]);
    }

    QString unit;
    for (const Meter &m : meters)
        if (!unit.contains(QLatin1Char(m.unit)))
            unit += (unit.isEmpty() ? QString() : QStringLiteral(" / ")) + QLatin1Char(m.unit);
    const QString title =
        unit.isEmpty() ? ValueText : QStringLiteral("%1 (%2)").arg(ValueText, unit);
    if (valueAxis->titleText() != title)
        valueAxis->setTitleText(title);
    setTimeRange(t0, t1);
    shownEnd = t1;
    settleLegend();
    updateScroll();
    // New axis labels ask the chart for a new layout, which Qt Charts does
    // on a later turn of the event loop and paints a second time; done now,
    // a redraw is painted once.
    QCoreApplication::sendPostedEvents(chart_, QEvent::LayoutRequest);
}

void TrendWindow::drawValues(size_t meter, uint8_t address, bool several,
                             std::vector<std::vector<QPointF>> &stretches, double columnMs)
{
    if (values.size() <= meter)
        values.resize(meter + 1);
    ValueSeries &v = values[meter];
    std::vector<Stretch> lines;
    Stretch dots;
    joinStretches(stretches, columnMs, StretchSeries, &lines, &dots);
    const QString name = QStringLiteral("value:%1").arg(address);
    const QColor colour = addressColour(meter);
    auto attach = [this](QAbstractSeries *s) {
        chart_->addSeries(s);
        s->attachAxis(timeAxis);
        s->attachAxis(valueAxis);
        // The legend shows a new series' marker once laid out, after this
        // redraw has settled it: settled again then.
        QTimer::singleShot(0, this, &TrendWindow::settleLegend);
    };
    // In the legend once: the first line, or the points when there is none.
    QXYSeries *named = nullptr;
    while (v.lines.size() < lines.size()) {
        auto *s = new QLineSeries;
        attach(s);
        v.lines.push_back(s);
    }
    QPen pen(colour);
    pen.setWidthF(1.5);
    for (size_t k = 0; k < v.lines.size(); ++k) {
        QLineSeries *s = v.lines[k];
        if (k >= lines.size()) {
            if (s->count() > 0)
                s->clear();
            s->setObjectName(QStringLiteral("value"));
            continue;
        }
        setPenIfChanged(s, pen);
        s->setObjectName(name);
        s->replace(QList<QPointF>(lines[k].begin(), lines[k].end()));
        if (!named)
            named = s;
    }
    if (!v.dots && !dots.empty()) {
        v.dots = new QScatterSeries;
        v.dots->setMarkerShape(QScatterSeries::MarkerShapeCircle);
        v.dots->setMarkerSize(5);
        attach(v.dots);
    }
    if (v.dots) {
        if (v.dots->color() != colour) {
            v.dots->setColor(colour);
            v.dots->setBorderColor(colour);
        }
        v.dots->setObjectName(dots.empty() ? QStringLiteral("points")
                                           : QStringLiteral("points:%1").arg(address));
        v.dots->replace(QList<QPointF>(dots.begin(), dots.end()));
        if (!named && !dots.empty())
            named = v.dots;
    }
    if (named) {
        const QString label = several ? AddressText.arg(address) : ValueText;
        if (named->name() != label)
            named->setName(label);
        inLegend.push_back(named);
    }
}

void TrendWindow::setTimeRange(int64_t from, int64_t to)
{
    // Ticks on round times (08:00:10, 08:00:20; 08:10, 08:20), as many as
    // fit the width with their labels: the first step of the usual ones
    // that needs no more.
    static constexpr int64_t Steps[] = {
        100,        200,        500,        1'000,       2'000,       5'000,
        10'000,     15'000,     30'000,     60'000,      120'000,     300'000,
        600'000,    900'000,    1'800'000,  3'600'000,   7'200'000,   10'800'000,
        21'600'000, 43'200'000, 86'400'000, 172'800'000, 604'800'000, 2'592'000'000};
    const int most = std::clamp(int(chart_->plotArea().width() / 110), 3, 8);
    const int64_t span = std::max<int64_t>(to - from, 1);
    int64_t step = Steps[std::size(Steps) - 1];
    for (const int64_t s : Steps)
        // Fractions of a second only for a span of about one.
        if (span / s + 1 <= most && (s >= 1'000 || span < 2'000)) {
            step = s;
            break;
        }
    // Counted in local time, so that hours and days fall on the clock's.
    const int64_t offset = int64_t(QDateTime::fromMSecsSinceEpoch(from).offsetFromUtc()) * 1000;
    auto floorTo = [](int64_t v, int64_t m) {
        return v >= 0 ? v / m * m : -((-v + m - 1) / m) * m;
    };
    std::vector<int64_t> ticks;
    for (int64_t t = floorTo(from + offset, step) - offset; t <= to; t += step)
        if (t > from)   // one on the left edge is the axis' own line
            ticks.push_back(t);
    if (ticks != timeTicks) {
        const QString format = step < 1'000 ? QStringLiteral("HH:mm:ss.zzz")
            : span > 20 * 3'600'000         ? QStringLiteral("MM-dd HH:mm")
            : step < 60'000                 ? QStringLiteral("HH:mm:ss")
                                            : QStringLiteral("HH:mm");
        for (const QString &label : timeAxis->categoriesLabels())
            timeAxis->remove(label);
        timeAxis->setStartValue(double(from));
        for (const int64_t t : ticks)
            timeAxis->append(QDateTime::fromMSecsSinceEpoch(t).toString(format), double(t));
        timeTicks = std::move(ticks);
    }
    // The first category starts at the left edge, under the axis' own line
    // (before the first tick, which lies after it).
    if (timeAxis->startValue() != double(from))
        timeAxis->setStartValue(double(from));
    timeAxis->setRange(double(from), double(to));
}

void TrendWindow::settleLegend()
{
    // Every marker, whenever it was made: shown for what the picture holds,
    // and never one without a label.
    const auto markers = chart_->legend()->markers();
    bool changed = false;
    for (QLegendMarker *m : markers) {
        const bool shown = !m->label().isEmpty() &&
            std::find(inLegend.begin(), inLegend.end(), m->series()) != inLegend.end();
        if (m->isVisible() != shown) {
            m->setVisible(shown);
            changed = true;
        }
    }
    // Qt Charts keeps the markers where they were laid out when one is
    // shown or hidden, so that labels run into each other: lay out again.
    if (changed)
        chart_->legend()->layout()->invalidate();
}

void TrendWindow::updateScroll()
{
    const size_t n = pointCount();
    if (span_ == All || n == 0) {
        scroll->setEnabled(false);
        return;
    }
    const int64_t first = point(0).ms;
    const int64_t last = showingFile ? point(n - 1).ms : nowMs();
    const int lo = int((first + SpanMs[span_]) / 1000),
              hi = int(std::max(last / 1000, (first + SpanMs[span_]) / 1000));
    QSignalBlocker quiet(scroll);
    scroll->setEnabled(hi > lo);
    scroll->setRange(lo, hi);
    scroll->setPageStep(int(SpanMs[span_] / 1000));
    scroll->setValue(int((follow_ ? last : pausedEnd) / 1000));
}

void TrendWindow::setSpan(Span span)
{
    if (span == All && !showingFile)
        span = TenMinutes;
    span_ = span;   // while paused, the view keeps its end
    if (!spanActions[span]->isChecked())
        spanActions[span]->setChecked(true);
    retickInterval();
    redraw();
}

void TrendWindow::setFollowing(bool follow)
{
    if (!follow && follow_) {
        // Where the picture is, not where the next tick would have moved it.
        int64_t from, to;
        viewRange(&from, &to);
        pausedEnd = shownEnd ? shownEnd : to;
    }
    follow_ = follow;
    followAction->setText(follow ? PauseText : FollowText);
    retickInterval();
    redraw();
}

void TrendWindow::retickInterval()
{
    // Redrawn when the time has moved by about two pixel columns, and no
    // more than five times a second: a redraw costs some 5 ms, and the
    // picture barely changes in less.
    const bool run = isVisible() && follow_ && !showingFile;
    if (!run) {
        tick->stop();
        return;
    }
    const int columns = std::max(100, int(chart_->plotArea().width()));
    const int64_t ms =
        std::clamp<int64_t>(2 * SpanMs[span_ == All ? TenMinutes : span_] / columns, 200, 10000);
    if (tick->interval() != ms || !tick->isActive())
        tick->start(int(ms));
}

void TrendWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    redraw();
    retickInterval();
}

void TrendWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    retickInterval();
}

void TrendWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (isVisible()) {
        // The plot area is laid out by the next turn of the event loop.
        QTimer::singleShot(0, this, [this] {
            retickInterval();
            redraw();
        });
    }
}

void TrendWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // The desktop's theme changing must not recolour the chart.
    if (event->type() == QEvent::PaletteChange && parentWidget() &&
        palette() != parentWidget()->palette())
        setPalette(parentWidget()->palette());
}

bool TrendWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view->viewport()) {
        if (event->type() == QEvent::MouseMove)
            pointerAt(static_cast<QMouseEvent *>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave) {
            pointer.clear();
            pointerLabel->clear();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TrendWindow::pointerAt(const QPoint &viewPos)
{
    const QPointF at = chart_->mapFromScene(view->mapToScene(viewPos));
    pointer.clear();
    if (chart_->plotArea().contains(at) && pointCount() > 0) {
        const QPointF v = chart_->mapToValue(at);
        const size_t k = firstAtOrAfter(int64_t(v.x()));
        // The nearest point on screen among those around the pointer's time.
        double best = HUGE_VAL;
        const acm::TrendPoint *found = nullptr;
        const size_t from = k > 64 ? k - 64 : 0, to = std::min(pointCount(), k + 64);
        for (size_t i = from; i < to; ++i) {
            const acm::TrendPoint &p = point(i);
            if (p.kind == acm::TrendPoint::LinkLost || p.kind == acm::TrendPoint::LinkBack)
                continue;
            const QPointF pos = chart_->mapToPosition(
                QPointF(double(p.ms), p.kind == acm::TrendPoint::Value ? p.value : v.y()));
            // The time under the pointer first; height only tells meters apart.
            if (std::fabs(pos.x() - at.x()) > 24)
                continue;
            const double d = std::fabs(pos.x() - at.x()) + std::fabs(pos.y() - at.y()) * 0.1;
            if (d < best) {
                best = d;
                found = &p;
            }
        }
        if (found) {
            QString value = found->kind == acm::TrendPoint::Value
                ? QString::fromStdString(acm::displayText(found->value, separator.toLatin1())) +
                    QLatin1Char(' ') + QLatin1Char(found->unit)
                : QLatin1String(MarkNames[found->kind - acm::TrendPoint::Acder]);
            const QString time = QDateTime::fromMSecsSinceEpoch(found->ms).toString(
                QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            pointer = QStringLiteral("%1 %2   %3 %4").arg(TimeText, time, ValueText, value);
            bool several = false;
            for (size_t i = from; i < to && !several; ++i)
                several = point(i).address != found->address;
            if (several || showingFile)
                pointer = AddressText.arg(found->address) + QStringLiteral("   ") + pointer;
        }
    }
    pointerLabel->setText(pointer);
}

QString TrendWindow::pointerText() const
{
    return pointer;
}

QString TrendWindow::fileText() const
{
    return fileLabel->text();
}

void TrendWindow::openRecording(const QString &path)
{
    if (reader) {
        load->cancel = true;
        reader->wait();
        delete reader;
        reader = nullptr;
    }
    load = std::make_shared<Load>();
    load->path = path;
    const std::string file = QFile::encodeName(path).toStdString();
    reader = QThread::create([l = load, file] {
        acm::Recording r = acm::readRecording(
            file,
            [&l](uint64_t done, uint64_t total) {
                l->done = done;
                l->total = total;
            },
            &l->cancel);
        // Written in time order unless clocks stepped or files were joined.
        auto earlier = [](const acm::TrendPoint &a, const acm::TrendPoint &b) {
            return a.ms < b.ms;
        };
        if (!std::is_sorted(r.points.begin(), r.points.end(), earlier))
            std::stable_sort(r.points.begin(), r.points.end(), earlier);
        l->result = std::move(r);
    });
    reader->setObjectName(QStringLiteral("recording"));
    // A reading given up for a newer one may still have its end queued.
    connect(reader, &QThread::finished, this, [this, l = load] {
        if (l == load)
            recordingRead();
    });
    fileLabel->setText(ReadingText.arg(QFileInfo(path).fileName()));
    progress->setValue(0);
    progress->show();
    progressTick->start();
    reader->start(QThread::LowPriority);
}

bool TrendWindow::loading() const
{
    return reader != nullptr;
}

void TrendWindow::recordingRead()
{
    progressTick->stop();
    progress->hide();
    reader->deleteLater();
    reader = nullptr;
    const QString name = QFileInfo(load->path).fileName();
    acm::Recording &r = load->result;
    if (!r.error.empty()) {
        fileLabel->setText(CannotOpenText.arg(name));
        return;
    }
    recorded = std::move(r.points);
    fileName = load->path;
    fileRows = r.rows;
    fileSkipped = r.skipped;
    load.reset();
    // Said once, with the file: how many rows were not understood.
    QString text = RowsText.arg(name).arg(fileRows);
    if (fileSkipped > 0)
        text += SkippedText.arg(fileSkipped);
    fileLabel->setText(text);
    showingFile = true;
    spanActions[All]->setVisible(true);
    liveAction->setVisible(true);
    follow_ = true;
    followAction->setText(PauseText);
    setSpan(All);
    emit recordingShown();
}

void TrendWindow::showLive()
{
    showingFile = false;
    recorded.clear();
    recorded.shrink_to_fit();
    spanActions[All]->setVisible(false);
    liveAction->setVisible(false);
    fileLabel->clear();
    follow_ = true;
    followAction->setText(PauseText);
    setSpan(TenMinutes);
}

void TrendWindow::openFile()
{
    const QString path = QFileDialog::getOpenFileName(this, OpenText, QString(),
                                                      QStringLiteral("CSV (*.csv);;* (*)"));
    if (!path.isEmpty())
        openRecording(path);
}

void TrendWindow::saveAs()
{
    QString filter;
    QString path =
        QFileDialog::getSaveFileName(this, SaveText, QStringLiteral("trend.png"),
                                     QStringLiteral("PNG (*.png);;SVG (*.svg)"), &filter);
    if (path.isEmpty())
        return;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg"))
        path += filter.startsWith(QLatin1String("SVG")) ? QStringLiteral(".svg")
                                                        : QStringLiteral(".png");
    if (!savePicture(path))
        fileLabel->setText(CannotSaveText.arg(QFileInfo(path).fileName()));
}

bool TrendWindow::savePicture(const QString &path)
{
    if (QFileInfo(path).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0) {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setSize(view->size());
        svg.setViewBox(QRect(QPoint(0, 0), view->size()));
        svg.setTitle(windowTitle());
        QPainter painter;
        if (!painter.begin(&svg))
            return false;
        view->render(&painter);
        return painter.end() && QFileInfo(path).size() > 0;
    }
    // At the screen's scale: a picture taken at 2x is as sharp as the window.
    return view->grab().save(path, "PNG");
}

void TrendWindow::placeBeside(const QWidget *other)
{
    const QRect o = other->frameGeometry();
    const QScreen *screen = other->screen();
    const QRect room = screen ? screen->availableGeometry() : QRect();
    // The window manager's frame: this window's once shown, else the same
    // as the other's.
    const QSize frame = isVisible() ? frameGeometry().size() - size()
                                    : other->frameGeometry().size() - other->size();
    // As tall as the main window, and no larger than the screen.
    QSize want(width(), std::max(o.height() - frame.height(), 400));
    if (room.isValid())
        want = want.boundedTo(room.size() - frame);
    resize(want.expandedTo(minimumSizeHint()));
    const QSize outer = size() + frame;
    // Right of it, else left of it, else as far right as the screen lets it
    // be, over the main window: never off the screen.
    QPoint at(o.right() + 8, o.top());
    if (room.isValid()) {
        if (at.x() + outer.width() - 1 > room.right())
            at.setX(o.left() - 8 - outer.width() >= room.left() ? o.left() - 8 - outer.width()
                                                                : room.right() + 1 - outer.width());
        at.setX(std::max(at.x(), room.left()));
        at.setY(std::max(std::min(at.y(), room.bottom() + 1 - outer.height()), room.top()));
    }
    move(at);
}

TrendWindow *openTrend(TForm1 &form)
{
    if (auto *w = form.findChild<TrendWindow *>(QString(), Qt::FindDirectChildrenOnly)) {
        w->show();
        w->raise();
        return w;
    }
    auto *w = new TrendWindow(&form);
    w->setDecimalSeparator(TForm1::decimalSeparator());
    // After whatever else listens (the recorder): the trend adds itself.
    auto answered = form.answered;
    // The reading as the window decoded it for its own controls.
    form.answered = [answered, w](const uint8_t *answer, const acm::Reading &reading) {
        if (answered)
            answered(answer, reading);
        w->addPoint(acm::trendPoint(reading, nowMs()));
    };
    auto lost = form.linkLost;
    form.linkLost = [lost, w] {
        if (lost)
            lost();
        w->linkLost(nowMs());
    };
    w->placeBeside(&form);
    w->show();
    return w;
}

void showMeasuredValueMenu(TForm1 &form, const QPoint &pos)
{
    QMenu *menu = form.Memo1->createStandardContextMenu();
    menu->setObjectName(QStringLiteral("Memo1Menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction *trend = menu->addAction(MenuText);
    trend->setObjectName(QStringLiteral("trend"));
    QObject::connect(trend, &QAction::triggered, &form, [&form] { openTrend(form); });
    menu->popup(form.Memo1->mapToGlobal(pos));
}
