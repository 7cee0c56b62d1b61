/*
 * Draws a worked-out TrendView with Qt Charts series and axes that are kept from one view to the
 * next. show() sets the value axis first, then passes the view to the steps for values, limits,
 * shading and marks, and last sets the time axis and the legend. These steps share inLegend: it is
 * emptied at the start of show(), a step adds the series that should have a legend entry, and
 * settleLegend() then shows or hides the markers by it. Series are made on demand through attach()
 * and kept; one that a later view doesn't need is emptied, not deleted.
 */
#include "app/trend_chart.h"

#include "app/trend_texts.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QCoreApplication>
#include <QDateTime>
#include <QGraphicsLayout>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTimer>
#include <QValueAxis>

#include <algorithm>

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
    // Wraps round after eight: a ninth meter (k = 8) gets colours[0], the red of the first.
    return colours[k % std::size(colours)];
}

// The callers build their pen afresh for each view; comparing first leaves a series alone when its
// pen is the same.
void setPenIfChanged(QXYSeries *s, const QPen &pen)
{
    if (s->pen() != pen)
        s->setPen(pen);
}

}   // namespace

TrendChart::TrendChart(const QFont &font)
{
    // Not deleted in this class: the view that takes the chart owns it, and the chart in turn owns
    // the axes and series added to it.
    chart_ = new QChart;
    chart_->setBackgroundBrush(Silver);
    chart_->setBackgroundRoundness(0);
    chart_->setPlotAreaBackgroundBrush(Qt::white);
    chart_->setPlotAreaBackgroundVisible(true);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    chart_->setFont(font);
    chart_->legend()->setAlignment(Qt::AlignBottom);
    chart_->legend()->setLabelColor(Black);
    chart_->legend()->setFont(font);

    timeAxis = new QCategoryAxis;
    // Puts a label at its tick's own time instead of centred between two ticks.
    timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    valueAxis = new QValueAxis;
    valueAxis->setTickCount(6);
    valueAxis->setLabelFormat(QStringLiteral("%g"));
    for (QAbstractAxis *a :
         {static_cast<QAbstractAxis *>(timeAxis), static_cast<QAbstractAxis *>(valueAxis)}) {
        a->setLabelsColor(Black);
        a->setLabelsFont(font);
        a->setTitleBrush(Black);
        a->setTitleFont(font);
        a->setLinePenColor(Black);
        a->setGridLineColor(Silver);
    }
    chart_->addAxis(timeAxis, Qt::AlignBottom);
    chart_->addAxis(valueAxis, Qt::AlignLeft);

    // The shading first, under every line.
    shadeBase = new QLineSeries(chart_);
    // The upper line and shadeBase only bound the area and are not added to the chart themselves,
    // so they are given chart_ as parent to be deleted with it.
    auto shade = [this](QLineSeries **upper, const QString &name, QColor colour) {
        *upper = new QLineSeries(chart_);
        auto *area = new QAreaSeries(*upper, shadeBase);
        area->setName(name);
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

    // Shapes and fills are indexed like TrendView::marks: 0 Acder, 1 Disph, 2 Displ. The last two
    // share the triangle and are told apart by fill, and by lying near the top or the bottom.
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
}

// Also decides how many time labels fit: timeTicks() allows one per 110 pixels, from 3 to 8, so a
// width of 550 gives at most 5.
double TrendChart::plotWidth() const
{
    return chart_->plotArea().width();
}

void TrendChart::attach(QAbstractSeries *s)
{
    // The series must be in the chart before an axis can be attached to it, and the chart owns it
    // from here on.
    chart_->addSeries(s);
    s->attachAxis(timeAxis);
    s->attachAxis(valueAxis);
    // The legend shows a new series' marker once laid out, after this view
    // has settled it: settled again then.
    QTimer::singleShot(0, chart_, [this] { settleLegend(); });
}

void TrendChart::show(const TrendView &view)
{
    valueAxis->setRange(view.low, view.high);
    valueAxis->setTickCount(view.ticks);

    inLegend.clear();
    const bool several = view.meters.size() > 1;
    const MeterView none;
    // Runs over the meters of this view and those left from earlier ones. With three slots in use
    // before and one meter now, slots 1 and 2 get the empty MeterView, which clears their old
    // lines and points.
    for (size_t i = 0; i < std::max(view.meters.size(), values.size()); ++i)
        showValues(i, i < view.meters.size() ? view.meters[i] : none, several);
    showLimits(view, several);
    showShading(view);
    for (int c = 0; c < 3; ++c) {
        const std::vector<QPointF> &pts = view.marks[size_t(c)];
        marks[c]->replace(QList<QPointF>(pts.begin(), pts.end()));
        if (!pts.empty())
            inLegend.push_back(marks[c]);
    }

    const QString title =
        view.units.isEmpty() ? ValueText : QStringLiteral("%1 (%2)").arg(ValueText, view.units);
    if (valueAxis->titleText() != title)
        valueAxis->setTitleText(title);
    setTimeRange(view.from, view.to);
    settleLegend();
    // New axis labels ask the chart for a new layout, which Qt Charts does
    // on a later turn of the event loop and paints a second time; done now,
    // a view is painted once.
    QCoreApplication::sendPostedEvents(chart_, QEvent::LayoutRequest);
}

// A slot belongs to a position in the view, not to an address: the next view may put another meter
// in it. Colour, object name and label are therefore set from the view again.
void TrendChart::showValues(size_t meter, const MeterView &m, bool several)
{
    if (values.size() <= meter)
        values.resize(meter + 1);
    // Taken after the resize above, which may move the elements.
    ValueSeries &v = values[meter];
    const QString name = QStringLiteral("value:%1").arg(m.address);
    const QColor colour = addressColour(meter);
    // In the legend once: the first line, or the points when there is none.
    QXYSeries *named = nullptr;
    while (v.lines.size() < m.lines.size()) {
        auto *s = new QLineSeries;
        attach(s);
        v.lines.push_back(s);
    }
    QPen pen(colour);
    pen.setWidthF(1.5);
    for (size_t k = 0; k < v.lines.size(); ++k) {
        QLineSeries *s = v.lines[k];
        if (k >= m.lines.size()) {
            if (s->count() > 0)
                s->clear();
            s->setObjectName(QStringLiteral("value"));
            continue;
        }
        setPenIfChanged(s, pen);
        s->setObjectName(name);
        s->replace(QList<QPointF>(m.lines[k].begin(), m.lines[k].end()));
        if (!named)
            named = s;
    }
    // Made at the first short stretch only; from then on the series stays and is refilled, or
    // emptied, with each view.
    if (!v.dots && !m.dots.empty()) {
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
        v.dots->setObjectName(m.dots.empty() ? QStringLiteral("points")
                                             : QStringLiteral("points:%1").arg(m.address));
        v.dots->replace(QList<QPointF>(m.dots.begin(), m.dots.end()));
        if (!named && !m.dots.empty())
            named = v.dots;
    }
    // A meter that gave only conditions has neither lines nor points, and so gets no legend entry.
    if (named) {
        const QString label = several ? AddressText.arg(m.address) : ValueText;
        if (named->name() != label)
            named->setName(label);
        inLegend.push_back(named);
    }
}

void TrendChart::showLimits(const TrendView &view, bool several)
{
    // The limits, as read back, a pair of lines per meter.
    while (limits.size() < 2 * view.meters.size()) {
        auto *s = new QLineSeries;
        attach(s);
        limits.push_back(s);
    }
    // Even indexes are high limits, odd ones low: i = 5 is the low limit of meter 2. With several
    // meters the colour tells the meter, so the dashes or dots tell high from low.
    for (size_t i = 0; i < limits.size(); ++i) {
        QLineSeries *s = limits[i];
        const size_t meter = i / 2;
        if (meter >= view.meters.size()) {
            s->clear();
            continue;
        }
        const MeterView &m = view.meters[meter];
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
        const std::vector<QPointF> &l = high ? m.highLimit : m.lowLimit;
        s->replace(QList<QPointF>(l.begin(), l.end()));
        inLegend.push_back(s);
    }
}

void TrendChart::showShading(const TrendView &view)
{
    // The alarms and the link's losses, full height.
    const double lo = view.low, hi = view.high;
    // Four points per interval draw a box: up at its start, down at its end. With lo = 0 and hi =
    // 10, the intervals 100 to 200 and 300 to 400 leave the upper line at 0 between 200 and 300,
    // on the base, so nothing is shaded there. This needs the intervals in time order and apart,
    // as trendView() gives them.
    auto shadeTo = [&](QLineSeries *upper, QAreaSeries *area, const std::vector<Interval> &v) {
        QList<QPointF> pts;
        for (const Interval &i : v) {
            const double a = double(i.from), b = double(i.to);
            pts << QPointF(a, lo) << QPointF(a, hi) << QPointF(b, hi) << QPointF(b, lo);
        }
        upper->replace(pts);
        if (!pts.isEmpty())
            inLegend.push_back(area);
    };
    // One base serves all three areas. It must lie at the same lo as the foot of the boxes, or the
    // stretches between them would be filled too.
    shadeBase->replace(
        QList<QPointF>{QPointF(double(view.from), lo), QPointF(double(view.to), lo)});
    shadeTo(highUpper, highShade, view.highAlarm);
    shadeTo(lowUpper, lowShade, view.lowAlarm);
    shadeTo(lostUpper, lostShade, view.linkLost);
}

void TrendChart::setTimeRange(int64_t from, int64_t to)
{
    const TimeTicks ticks = timeTicks(from, to, plotWidth());
    // While a live view slides along between two ticks the labels stay the same, and only the
    // start and the range below move.
    if (ticks.at != timeTicks_) {
        for (const QString &label : timeAxis->categoriesLabels())
            timeAxis->remove(label);
        // A tick is the end value of a category, so the start is set before the first is appended,
        // and the ticks must follow in rising order.
        timeAxis->setStartValue(double(from));
        for (const int64_t t : ticks.at)
            timeAxis->append(QDateTime::fromMSecsSinceEpoch(t).toString(ticks.format), double(t));
        timeTicks_ = ticks.at;
    }
    // The first category starts at the left edge, under the axis' own line
    // (before the first tick, which lies after it).
    if (timeAxis->startValue() != double(from))
        timeAxis->setStartValue(double(from));
    timeAxis->setRange(double(from), double(to));
}

// Called at the end of show() and again by the timer in attach(), when inLegend still holds the
// last view's series. A repeat that finds no marker to change does not ask for a new layout.
void TrendChart::settleLegend()
{
    // Every marker, whenever it was made: shown for what the picture holds,
    // and never one without a label.
    const auto markers = chart_->legend()->markers();
    bool changed = false;
    for (QLegendMarker *m : markers) {
        // A meter's further lines get no name, as its first one stands for them all.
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
