// The line's turns between its sources: when a source's pace is taken as
// steady and a yielding request waits for it (a table of arrivals), and on
// a paced pty against acmeter-sim, a master polling at 5 Hz beside the
// collector's polls.
#include "line/cadence.h"
#include "line/line.h"
#include "protocol/modbus_rules.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// A cadence fed requests gapsMs apart (the first at 0), its requests
// on the wire onWireMs each.
Cadence fed(const QList<int> &gapsMs, int onWireMs, Cadence::Clock::time_point start)
{
    Cadence c;
    auto t = start;
    c.asked(t);
    for (const int g : gapsMs) {
        t += milliseconds(g);
        c.asked(t);
    }
    if (onWireMs > 0)
        c.tookOnWire(milliseconds(onWireMs));
    return c;
}

struct Asked {
    int source = 0;
    qint64 submittedUs = 0;
    qint64 doneUs = 0;
    qint64 onWireUs = 0;
    Line::Outcome::Kind kind = Line::Outcome::NoAnswer;
    qint64 waitedMs() const { return (doneUs - submittedUs - onWireUs) / 1000; }
};

}   // namespace

class TestLine : public QObject {
    Q_OBJECT
private slots:
    void holdFor_data();
    void holdFor();
    void steadySourceKeepsItsPace_data();
    void steadySourceKeepsItsPace();
};

void TestLine::holdFor_data()
{
    QTest::addColumn<QList<int>>("gapsMs");   // the other source's requests
    QTest::addColumn<int>("otherOnWireMs");   // its time on the wire, 0: none answered yet
    QTest::addColumn<int>("ownOnWireMs");     // the yielding request's, 0: not known yet
    QTest::addColumn<int>("nowMs");           // after the other's last request
    QTest::addColumn<int>("holdUntilMs");     // after that request; -1: goes at once

    const QList<int> steady{200, 201, 199, 200};
    // Due 30 ms ahead: the poll would still be on the wire.
    QTest::newRow("due while on the wire") << steady << 68 << 68 << 170 << 210;
    QTest::newRow("due as it would end") << steady << 68 << 68 << 135 << 210;
    QTest::newRow("due later than it takes") << steady << 68 << 68 << 100 << -1;
    // Late by less than its lateness (5 % of the period, at least 5 ms).
    QTest::newRow("due a little late") << steady << 68 << 68 << 205 << 210;
    QTest::newRow("missed: not waited for") << steady << 68 << 68 << 215 << -1;
    QTest::newRow("slow pace, lateness 5 %")
        << QList<int>{1000, 1000, 1000, 1000} << 68 << 68 << 960 << 1050;
    QTest::newRow("irregular") << QList<int>{200, 200, 260, 200} << 68 << 68 << 170 << -1;
    QTest::newRow("too few to tell") << QList<int>{200, 200, 200} << 68 << 68 << 170 << -1;
    // A flood (asks again as soon as it is answered) keeps the line busy;
    // the turns serve it, nobody waits for it.
    QTest::newRow("flood") << QList<int>{70, 70, 70, 70} << 68 << 68 << 40 << -1;
    QTest::newRow("busy more than half") << QList<int>{120, 120, 120, 120} << 68 << 68 << 90 << -1;
    QTest::newRow("other never answered") << steady << 0 << 68 << 170 << -1;
    QTest::newRow("own time unknown") << steady << 68 << 0 << 170 << -1;
}

void TestLine::holdFor()
{
    QFETCH(QList<int>, gapsMs);
    QFETCH(int, otherOnWireMs);
    QFETCH(int, ownOnWireMs);
    QFETCH(int, nowMs);
    QFETCH(int, holdUntilMs);
    const auto start = Cadence::Clock::time_point{} + hours(1);
    const Cadence other = fed(gapsMs, otherOnWireMs, start);
    auto last = start;
    for (const int g : gapsMs)
        last += milliseconds(g);
    const auto got = ::holdFor(other, last + milliseconds(nowMs), milliseconds(ownOnWireMs));
    if (holdUntilMs < 0) {
        QVERIFY2(!got,
                 qPrintable(
                     QString::number(got ? duration_cast<milliseconds>(*got - last).count() : 0)));
    } else {
        QVERIFY(got);
        QCOMPARE(duration_cast<milliseconds>(*got - last).count(), holdUntilMs);
    }
}

void TestLine::steadySourceKeepsItsPace_data()
{
    QTest::addColumn<bool>("yields");
    QTest::newRow("the polls yield") << true;
    // The same scene without: shows the collision the fixture makes.
    QTest::newRow("they do not") << false;
}

// Source 1 polls meter 1 every 200 ms, as the window does through the front
// end; source 0 polls meter 2 30 ms before each of source 1's requests is
// due, so that its poll (68 ms on the wire at 9600) would still be on the
// wire when source 1 asks. A yielding poll waits for it instead; either
// way every answer is right and the other source's wait is bounded.
void TestLine::steadySourceKeepsItsPace()
{
    QFETCH(bool, yields);
    SimProcess sim;
    QVERIFY(
        sim.start({QStringLiteral("--pace"), QStringLiteral("--address"), QStringLiteral("1,2")}));
    Line::Settings settings;
    settings.port = sim.port();
    settings.timeoutMs = 500;
    Line line(settings);
    QString why;
    QVERIFY2(line.open(&why), qPrintable(why));

    QElapsedTimer clock;
    clock.start();
    std::vector<Asked> asked;
    auto ask = [&](int source, uint8_t address, bool yielding) {
        const size_t k = asked.size();
        asked.push_back({source, clock.nsecsElapsed() / 1000});
        Line::Request r;
        r.frame = acm::pollRequest(address);
        r.source = source;
        r.yields = yielding;
        r.done = [&, k](const Line::Outcome &o) {
            asked[k].doneUs = clock.nsecsElapsed() / 1000;
            asked[k].onWireUs = o.elapsed.count();
            asked[k].kind = o.kind;
        };
        line.submit(std::move(r));
    };

    constexpr int Polls = 20;
    int polled = 0;
    QTimer window;
    window.setTimerType(Qt::PreciseTimer);
    QObject::connect(&window, &QTimer::timeout, [&] {
        ask(1, 1, false);
        if (++polled == Polls)
            window.stop();
        else
            QTimer::singleShot(170, Qt::PreciseTimer, [&] { ask(0, 2, yields); });
    });
    window.start(200);
    QVERIFY(waitUntil(
        [&] {
            return polled == Polls && !line.busy() && line.waiting() == 0 &&
                std::all_of(asked.begin(), asked.end(), [](const Asked &a) { return a.doneUs; });
        },
        Polls * 200 + 5000));

    int windowWaited = 0, windowCounted = 0;
    qint64 longestOtherWait = 0;
    for (size_t k = 0; k < asked.size(); ++k) {
        const Asked &a = asked[k];
        QCOMPARE(a.kind, Line::Outcome::Answered);
        if (a.source == 0) {
            longestOtherWait = std::max(longestOtherWait, a.waitedMs());
        } else if (k >= 10) {
            // Once its pace is known (five requests, each answered).
            ++windowCounted;
            windowWaited += a.waitedMs() > 15;
        }
    }
    const QString seen = QStringLiteral("%1 of %2 of source 1's requests waited more than 15 ms; "
                                        "source 0 waited at most %3 ms")
                             .arg(windowWaited)
                             .arg(windowCounted)
                             .arg(longestOtherWait);
    if (yields)
        QVERIFY2(windowWaited * 4 <= windowCounted, qPrintable(seen));
    else
        QVERIFY2(windowWaited * 2 >= windowCounted, qPrintable(seen));
    // Held once, for a request due within its own time on the wire, and
    // then that request's time: never more than about two polls.
    QVERIFY2(longestOtherWait < 300, qPrintable(seen));
}

QTEST_GUILESS_MAIN(TestLine)
#include "test_line.moc"
