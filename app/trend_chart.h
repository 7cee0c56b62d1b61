// The trend's chart: a time axis and a value axis, and the Qt Charts
// series a view (app/trend_model.h) is drawn with. Made once; each view
// only replaces the series' points, and adds a series only when a view has
// more meters or stretches than any before it.
#pragma once

#include "app/trend_model.h"

#include <QFont>

#include <vector>

class QAbstractSeries;
class QAreaSeries;
class QCategoryAxis;
class QChart;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

class TrendChart {
public:
    // A line series cannot leave a gap: a meter's value is drawn with at
    // most this many, whatever the number of gaps.
    static constexpr size_t StretchSeries = 8;

    explicit TrendChart(const QFont &font);
    // The chart, for a QChartView to take (and own).
    QChart *chart() const { return chart_; }
    // The width of the plot area in pixels, as the view is to be made for.
    double plotWidth() const;

    // Every series and both axes from the view.
    void show(const TrendView &view);

private:
    void showValues(size_t meter, const MeterView &view, bool several);
    void showLimits(const TrendView &view, bool several);
    void showShading(const TrendView &view);
    void setTimeRange(int64_t from, int64_t to);
    void attach(QAbstractSeries *series);
    void settleLegend();

    QChart *chart_ = nullptr;
    // Time as milliseconds since 1970, labelled at round times only.
    QCategoryAxis *timeAxis = nullptr;
    std::vector<int64_t> timeTicks_;   // of the labels now on it
    QValueAxis *valueAxis = nullptr;
    // The value of each meter drawn (in the order met in the view): its
    // lines, and the stretches too short for a line as points.
    struct ValueSeries {
        std::vector<QLineSeries *> lines;
        QScatterSeries *dots = nullptr;
    };
    std::vector<ValueSeries> values;
    std::vector<QAbstractSeries *> inLegend;   // of the last view
    std::vector<QLineSeries *> limits;         // AL-HI, AL-lo per meter: 2k, 2k+1
    QAreaSeries *highShade = nullptr, *lowShade = nullptr, *lostShade = nullptr;
    QLineSeries *highUpper = nullptr, *lowUpper = nullptr, *lostUpper = nullptr;
    QLineSeries *shadeBase = nullptr;
    QScatterSeries *marks[3] = {};   // Acder, Disph, Displ
};
