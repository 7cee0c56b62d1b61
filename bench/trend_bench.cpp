// The trend window's costs, for ./bench.sh: the extra CPU while polling
// with the trend open (10 min span, full), the extra memory with an hour of
// points, and the time to open and draw a day's recording (432,000 rows)
// with the longest stall of the window's event loop meanwhile.
//
//   trend_bench [--seconds N] [--pairs N] [--rows N]
//
// The real window polls acmeter-sim on a pty; run it on the display the
// bench uses (xcb under Xvfb) or offscreen. Prints one "name value unit"
// line per figure on stdout. ./bench.sh builds the target trend_bench and
// runs build-bench/bench/trend_bench under its Xvfb and session bus, then
// takes for its rows:
//   extra CPU, trend open (10 min span, full)  trend-extra-cpu   goal <= 0.3 %core
//   trend window opened, extra RSS             trend-extra-rss-opened  goal <= 12 MB
//   an hour of points, extra RSS               trend-extra-rss-points  goal <= 2 MB
//   open and draw 432,000 rows                 trend-open-draw   goal <= 2000 ms,
//                                              with trend-open-draw-longest-stall <= 100 ms
//   open and draw a flaky day (a link drop     trend-open-flaky  goal <= 2000 ms,
//   every 10 s: 406,080 rows)                  with trend-open-flaky-longest-stall <= 100 ms
// The CPU phases alternate (trend hidden, trend shown) so that a load that
// drifts falls on both alike; the row is the median of the pairs'
// differences, since one busy second of the host moves a single pair by
// more than the goal. Beside it, the window's thread's own CPU time spent
// on the trend (its events, and the points handed to it), which no host
// load moves.
#include "app/form1.h"
#include "app/trend.h"
#include "app/trend_wiring.h"
#include "protocol/decoder.h"
#include "protocol/reading.h"
#include "tests/support/clock.h"
#include "tests/support/meter_registers.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QChartView>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// VmRSS, or one of its parts: RssAnon (the heap), RssFile (code and
// fonts mapped from files), RssShmem.
double rssMb(const char *field = "VmRSS:")
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0;
}

// Percent of one core this process used over ms of polling.
double cpuPercent(int ms)
{
    const double c0 = cpuSeconds();
    const int64_t t0 = monotonicUs();
    spin(ms);
    return 100.0 * (cpuSeconds() - c0) / (double(monotonicUs() - t0) / 1e6);
}

std::string answerRow(int64_t ms, int32_t raw)
{
    acm::Record r;
    r.time = acm::utcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    r.address = 1;
    RegisterValues regs = plausibleMeter();
    setS32(regs, acm::RegMeasured, raw);
    const QByteArray answer = answerFrame(regs);
    r.reading = acm::decodeAnswer(reinterpret_cast<const uint8_t *>(answer.constData()), '.');
    return acm::csvRow(r);
}

bool writeDay(const QString &path, int rows)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const int64_t start = QDateTime::currentMSecsSinceEpoch() - int64_t(rows) * 200;
    std::string chunk = acm::csvHeader();
    for (int k = 0; k < rows; ++k) {
        chunk += answerRow(start + int64_t(k) * 200, 400 + (k * 7) % 600);
        if (chunk.size() > (1 << 20)) {
            f.write(chunk.data(), qint64(chunk.size()));
            chunk.clear();
        }
    }
    return f.write(chunk.data(), qint64(chunk.size())) == qint64(chunk.size());
}

// A day whose link drops every 10 s: of every 50 answers the last four are
// missing and the watchdog's link-lost row stands among them.
bool writeFlakyDay(const QString &path, int rows)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const int64_t start = QDateTime::currentMSecsSinceEpoch() - int64_t(rows) * 200;
    const std::string lost = [] {
        acm::Record r;
        r.address = 1;
        r.event = acm::RecordEvent::LinkLost;
        return acm::csvRow(r);
    }();
    const size_t timeEnd = lost.find(',');
    std::string chunk = acm::csvHeader();
    for (int k = 0; k < rows; ++k) {
        const int64_t ms = start + int64_t(k) * 200;
        if (k % 50 < 46) {
            chunk += answerRow(ms, 400 + (k * 7) % 600);
        } else if (k % 50 == 47) {
            std::string r = lost;
            r.replace(
                0, timeEnd,
                acm::utcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))));
            chunk += r;
        }
        if (chunk.size() > (1 << 20)) {
            f.write(chunk.data(), qint64(chunk.size()));
            chunk.clear();
        }
    }
    return f.write(chunk.data(), qint64(chunk.size())) == qint64(chunk.size());
}

// Opens path in the trend and draws it, noting the longest stall of the
// event loop meanwhile, and prints KEY-rows, KEY (the time to open and
// draw) and KEY-longest-stall; false when it was not shown.
bool openAndDraw(TrendWindow *trend, const QString &path, const char *key)
{
    QElapsedTimer clock;
    int64_t lastTick = monotonicUs(), worstGapUs = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const int64_t t = monotonicUs();
        worstGapUs = std::max(worstGapUs, t - lastTick);
        lastTick = t;
    });
    QSignalSpy shown(trend, &TrendWindow::recordingShown);
    beat.start(10);
    clock.start();
    trend->openRecording(path);
    if (!shown.wait(120000))
        return false;
    trend->chartView()->viewport()->repaint();
    const double openMs = double(clock.nsecsElapsed()) / 1e6;
    // The last stretch too, up to the repaint's end.
    worstGapUs = std::max(worstGapUs, monotonicUs() - lastTick);
    std::printf("%s-rows %d rows\n", key, int(trend->recording().size()));
    std::printf("%s %.0f ms\n", key, openMs);
    std::printf("%s-longest-stall %.0f ms\n", key, double(worstGapUs) / 1000.0);
    return true;
}

}   // namespace

// Counts the thread CPU time of every event whose receiver is the trend
// window, a widget in it or an object it owns (the chart, its scene), the
// outermost event only, so that an event sent from inside another is not
// counted twice.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    QWidget *trend = nullptr;
    int64_t ns = 0;

    bool notify(QObject *receiver, QEvent *e) override
    {
        if (depth > 0 || !trend || !inTrend(receiver))
            return QApplication::notify(receiver, e);
        const int64_t t0 = threadCpuNs();
        ++depth;
        const bool r = QApplication::notify(receiver, e);
        --depth;
        ns += threadCpuNs() - t0;
        return r;
    }

private:
    int depth = 0;

    bool inTrend(const QObject *o) const
    {
        if (o == static_cast<const QObject *>(trend->windowHandle()))
            return true;
        for (; o; o = o->parent())
            if (o == trend)
                return true;
        return false;
    }
};

int main(int argc, char *argv[])
{
    preferQtEventDispatcher();
    TimedApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of each CPU phase."),
                      QStringLiteral("N"), QStringLiteral("10")});
    parser.addOption({QStringLiteral("pairs"),
                      QStringLiteral("Pairs of phases (alone, with trend)."), QStringLiteral("N"),
                      QStringLiteral("6")});
    parser.addOption({QStringLiteral("rows"), QStringLiteral("Rows of the recording."),
                      QStringLiteral("N"), QStringLiteral("432000")});
    parser.process(app);
    const int phaseMs = parser.value(QStringLiteral("seconds")).toInt() * 1000;
    const int pairs = parser.value(QStringLiteral("pairs")).toInt();
    const int rows = parser.value(QStringLiteral("rows")).toInt();

    SimProcess sim;
    if (!sim.start()) {
        std::fprintf(stderr, "trend_bench: acmeter-sim did not start\n");
        return 1;
    }
    TForm1 form;
    form.show();
    form.ComboBox1->setEditText(sim.link());
    form.Button1->click();
    form.Button3->click();
    if (!waitUntil([&] { return form.S.LinkGood == 1; }, 5000)) {
        std::fprintf(stderr, "trend_bench: the window gets no answers\n");
        return 1;
    }
    spin(2000);
    const double rssAlone = rssMb(), anonAlone = rssMb("RssAnon:"), fileAlone = rssMb("RssFile:"),
                 shmemAlone = rssMb("RssShmem:");

    // The window opened and drawn with nothing to show: what any Qt Charts
    // window costs once. Then an hour of points, the last of them now, and
    // the live ones on top.
    // Every point handed to the trend, timed as its events are: the trend's
    // own slot runs between these two, connected before and after it.
    int64_t pointNs = 0, pointFrom = 0;
    QObject::connect(&form, &TForm1::answered, [&pointFrom] { pointFrom = threadCpuNs(); });
    TrendWindow *trend = openTrend(form);
    QObject::connect(&form, &TForm1::answered,
                     [&pointNs, &pointFrom] { pointNs += threadCpuNs() - pointFrom; });
    spin(1500);
    const double rssOpened = rssMb(), anonOpened = rssMb("RssAnon:"),
                 fileOpened = rssMb("RssFile:"), shmemOpened = rssMb("RssShmem:");
    RegisterValues regs = plausibleMeter();
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int k = int(TrendRing::Capacity); k > 0; --k) {
        setS32(regs, acm::RegMeasured, 100 + (k * 13) % 800);
        const QByteArray a = answerFrame(regs);
        trend->addPoint(acm::trendPoint(
            acm::decodeAnswer(reinterpret_cast<const uint8_t *>(a.constData()), '.'),
            now - int64_t(k) * 200));
    }
    trend->setSpan(TrendWindow::Hour);
    spin(1500);
    const double rssHour = rssMb(), anonHour = rssMb("RssAnon:"), fileHour = rssMb("RssFile:");
    trend->setSpan(TrendWindow::TenMinutes);

    // One redraw of the 10 min span: the series rebuilt, then painted.
    {
        spin(300);
        QElapsedTimer t;
        int64_t build = 0, paint = 0;
        for (int k = 0; k < 20; ++k) {
            t.start();
            trend->redraw();
            build += t.nsecsElapsed();
            t.start();
            trend->chartView()->viewport()->repaint();
            paint += t.nsecsElapsed();
        }
        std::printf("trend-redraw-10min-build %.2f ms\n", double(build) / 20e6);
        std::printf("trend-redraw-10min-paint %.2f ms\n", double(paint) / 20e6);
    }

    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    trend->chartView()->viewport()->installEventFilter(&counter);

    app.trend = trend;

    std::vector<double> alone, with, extra;
    int64_t ownNs = 0, shownUs = 0;
    for (int p = 0; p < pairs; ++p) {
        trend->hide();
        spin(500);
        alone.push_back(cpuPercent(phaseMs));
        trend->show();
        spin(500);
        const int64_t own0 = app.ns + pointNs, t0 = monotonicUs();
        with.push_back(cpuPercent(phaseMs));
        ownNs += app.ns + pointNs - own0;
        shownUs += monotonicUs() - t0;
        extra.push_back(with.back() - alone.back());
    }
    app.trend = nullptr;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::printf("window-alone-cpu %.2f %%core\n", median(alone));
    std::printf("window-with-trend-cpu %.2f %%core\n", median(with));
    std::printf("trend-extra-cpu %.2f %%core\n", median(extra));
    std::printf("trend-extra-cpu-min %.2f %%core\n", *std::min_element(extra.begin(), extra.end()));
    std::printf("trend-extra-cpu-max %.2f %%core\n", *std::max_element(extra.begin(), extra.end()));
    std::printf("trend-extra-cpu-pairs %d\n", pairs);
    std::printf("trend-own-cpu %.3f %%core\n", 100.0 * double(ownNs) / 1e3 / double(shownUs));
    std::printf("trend-paints-per-second %.2f\n", counter.paints / (pairs * phaseMs / 1000.0));
    std::printf("trend-extra-rss-hour %.1f MB\n", rssHour - rssAlone);
    std::printf("trend-extra-rss-opened %.1f MB\n", rssOpened - rssAlone);
    std::printf("trend-extra-rss-opened-anon %.1f MB\n", anonOpened - anonAlone);
    std::printf("trend-extra-rss-opened-file %.1f MB\n", fileOpened - fileAlone);
    std::printf("trend-extra-rss-opened-shmem %.1f MB\n", shmemOpened - shmemAlone);
    std::printf("trend-extra-rss-points %.1f MB\n", rssHour - rssOpened);
    std::printf("trend-extra-rss-points-anon %.1f MB\n", anonHour - anonOpened);
    std::printf("trend-extra-rss-points-file %.1f MB\n", fileHour - fileOpened);

    // A day's recording: opened and drawn while a 10 ms timer notes the
    // longest the event loop was away.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("day.csv"));
    if (!writeDay(path, rows)) {
        std::fprintf(stderr, "trend_bench: cannot write %s\n", qPrintable(path));
        return 1;
    }
    form.Button3->click();   // polling off: the file alone
    spin(500);
    if (!openAndDraw(trend, path, "trend-open-draw")) {
        std::fprintf(stderr, "trend_bench: the recording was not shown\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    trend->redraw();
    trend->chartView()->viewport()->repaint();
    std::printf("trend-redraw-day %.0f ms\n", double(clock.nsecsElapsed()) / 1e6);

    // The same day with its link dropping every 10 s: as many rows, and a
    // gap every fifty of them.
    const QString flaky = dir.filePath(QStringLiteral("flaky.csv"));
    if (!writeFlakyDay(flaky, rows)) {
        std::fprintf(stderr, "trend_bench: cannot write %s\n", qPrintable(flaky));
        return 1;
    }
    trend->showLive();
    spin(300);
    const double rssBefore = rssMb();
    if (!openAndDraw(trend, flaky, "trend-open-flaky")) {
        std::fprintf(stderr, "trend_bench: the flaky recording was not shown\n");
        return 1;
    }
    std::printf("trend-open-flaky-series %d\n", int(trend->chart()->series().size()));
    std::printf("trend-open-flaky-rss %.1f MB\n", rssMb() - rssBefore);
    clock.restart();
    trend->redraw();
    const double build = double(clock.nsecsElapsed()) / 1e6;
    trend->chartView()->viewport()->repaint();
    std::printf("trend-redraw-flaky-build %.0f ms\n", build);
    std::printf("trend-redraw-flaky %.0f ms\n", double(clock.nsecsElapsed()) / 1e6);
    return 0;
}
