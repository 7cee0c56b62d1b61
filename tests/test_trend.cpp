// The trend window: live on the real window against acmeter-sim, and from
// recordings, on Qt's offscreen platform.
#include "app/command_line.h"
#include "app/form1.h"
#include "app/trend.h"
#include "app/trend_wiring.h"
#include "protocol/decoder.h"
#include "protocol/reading.h"
#include "protocol/recording_csv.h"
#include "tests/support/meter_registers.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFileDialog>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QScatterSeries>
#include <QTemporaryDir>
#include <QValueAxis>
#include <QtTest>

#include <chrono>

namespace {

// The chart's line series of one name (objectName), in the order drawn,
// without the empty ones kept for later.
std::vector<QLineSeries *> lines(TrendWindow *w, const QString &name)
{
    // The cast to QLineSeries drops the scatter series, so a value drawn as a lone point is not
    // found here; parts() gathers those as well. The result holds pointers owned by the chart,
    // good until its next redraw or change of series.
    std::vector<QLineSeries *> out;
    for (QAbstractSeries *s : w->chart()->series())
        if (auto *l = qobject_cast<QLineSeries *>(s);
            l && l->objectName() == name && l->count() > 0)
            out.push_back(l);
    return out;
}

// The value of one meter as drawn: its lines, and each of its single points
// as a part of its own, in time order.
std::vector<std::vector<QPointF>> parts(TrendWindow *w, int address)
{
    // A line of several points gives one part, a scatter series one part per point. A stretch of
    // one answer between two gaps therefore counts like a longer one, and a test need not know in
    // which form it was drawn.
    std::vector<std::vector<QPointF>> out;
    for (QAbstractSeries *s : w->chart()->series()) {
        auto *xy = qobject_cast<QXYSeries *>(s);
        if (!xy || xy->count() == 0)
            continue;
        // A series is matched by its whole name, so address 1 does not pick up a series of address
        // 10 or 11.
        const QList<QPointF> points = xy->points();
        if (xy->objectName() == QStringLiteral("value:%1").arg(address))
            out.emplace_back(points.begin(), points.end());
        else if (xy->objectName() == QStringLiteral("points:%1").arg(address))
            for (const QPointF &p : points)
                out.push_back({p});
    }
    // The chart's order of series says nothing about time, since lines and points lie in different
    // series. front() is valid here: empty series were skipped above and a single point makes a
    // part of one.
    std::sort(out.begin(), out.end(),
              [](const auto &a, const auto &b) { return a.front().x() < b.front().x(); });
    return out;
}

// First series of that name, empty or not, unlike lines(). The result is null both when no series
// has the name and when the one found is of another type than T.
template <class T>
T *series(TrendWindow *w, const QString &name)
{
    for (QAbstractSeries *s : w->chart()->series())
        if (s->objectName() == name)
            return qobject_cast<T *>(s);
    return nullptr;
}

// A shaded series has its rectangles as its upper line; none: nothing shaded.
int shaded(TrendWindow *w, const QString &name)
{
    // Each rectangle adds four points to the upper line, so 8 points count as 2. A missing series
    // gives -1 and not 0, so a check for 0 also proves that the series exists and is merely empty.
    auto *area = series<QAreaSeries>(w, name);
    return area ? int(area->upperSeries()->count() / 4) : -1;
}

// The window polling a simulated meter, with the trend opened from Memo1's
// context menu as an operator opens it.
struct Rig {
    SimProcess sim;
    TForm1 f;
    TrendWindow *trend = nullptr;
    Rig()
    {
        offerTrend(f);   // as app/main.cpp does
        if (!sim.start({QStringLiteral("--static")}))
            qFatal("acmeter-sim did not start");
        f.ComboBox1->setEditText(sim.link());
        f.Button1->click();
        f.Button3->click();
    }
    bool openFromMenu()
    {
        emit f.Memo1->customContextMenuRequested(QPoint(5, 5));
        QMenu *menu = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("Memo1Menu"))
                menu = static_cast<QMenu *>(w);
        if (!menu)
            return false;
        // The field's own items stay.
        bool copy = false;
        QAction *item = nullptr;
        for (QAction *a : menu->actions()) {
            copy = copy || a->text().contains(QLatin1String("Copy"));
            if (a->objectName() == QLatin1String("trend"))
                item = a;
        }
        if (!copy || !item)
            return false;
        item->trigger();
        menu->close();
        trend = f.findChild<TrendWindow *>();
        return trend && trend->isVisible();
    }
    bool freshAnswer()
    {
        f.S.LinkGood = 0;
        return waitUntil([&] { return f.S.LinkGood == 1; }, 3000);
    }
    // The measured value the meter holds, in raw units (dp 1: tenths).
    bool hold(int raw)
    {
        return sim.command("set 21 " + QByteArray::number(raw >> 16)) == "OK" &&
            sim.command("set 22 " + QByteArray::number(raw & 0xFFFF)) == "OK";
    }
    const acm::TrendPoint &last() const { return trend->ring()[trend->ring().size() - 1]; }
};

// SHA-256 of the file's content, compared before and after a recording is shown.
QByteArray digest(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// One CSV line as the program itself writes it: the registers go into an answer frame, through the
// real decoder and then csvRow(). raw10 is in tenths. The high limit depends on the address so
// that two meters can be told apart: 810 (81.0) for address 1, 820 (82.0) for address 2. An alarm
// of 2 is the high one, 1 the low one.
std::string row(int64_t ms, int address, acm::RecordEvent event, int32_t raw10, int alarm = 0)
{
    acm::Record r;
    r.time = acm::utcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    r.address = address;
    r.event = event;
    RegisterValues regs = plausibleMeter();
    regs[acm::RegAlarm] = uint16_t(alarm);
    setS32(regs, acm::RegMeasured, raw10);
    setS32(regs, acm::RegHighAlarm, 800 + address * 10);
    // Kept in a named variable because decodeAnswer() reads through a pointer into its bytes.
    const QByteArray answer = answerFrame(regs, uint8_t(address));
    r.reading = acm::decodeAnswer(reinterpret_cast<const uint8_t *>(answer.constData()), '.');
    return acm::csvRow(r);
}

constexpr int64_t T0 = 1'800'000'000'000;   // 2027-01-15T08:00:00Z

// Opens the recording at path in t, shown at 900x600, and waits up to ms
// for it to be drawn.
bool showRecording(TrendWindow &t, const QString &path, int ms = 20000)
{
    t.resize(900, 600);
    t.show();
    // The spy is in place before the file is opened, so a signal sent early is still counted.
    QSignalSpy shown(&t, &TrendWindow::recordingShown);
    t.openRecording(path);
    // wait() reports only a signal that comes while it waits. One sent during openRecording()
    // makes it run out and return false, and the count then tells that the recording was shown
    // after all.
    return shown.wait(ms) || shown.count() == 1;
}

}   // namespace

class TestTrend : public QObject {
    Q_OBJECT
private slots:
    void followsTheMeter();
    void recordingRows_data();
    void recordingRows();
    void recordingWithSeveralMeters();
    void bigRecordingOpensDecimated();
    void gapsKeepTheSeriesFew_data();
    void gapsKeepTheSeriesFew();
    void closingDisconnects();
    void commandLine_data();
    void commandLine();
    void besideTheWindow_data();
    void besideTheWindow();
    void savesPngAndSvg();
    void spansAndPause_data();
    void spansAndPause();
    void timeTicksAreRound_data();
    void timeTicksAreRound();
    void qtsOwnTextsInChinese();
    void legendLabelsNeverOverlap();
};

void TestTrend::followsTheMeter()
{
    // One rig serves the whole test and its ring keeps growing, so the later counts of parts
    // include what the earlier steps drew. Moving or adding a step that breaks the line changes
    // the numbers expected below.
    Rig rig;
    QVERIFY(waitUntil([&] { return rig.f.S.LinkGood == 1; }, 3000));
    QVERIFY(rig.openFromMenu());
    TrendWindow *t = rig.trend;

    // Values: each answer's measured value, as the window shows it.
    for (const int raw : {123, -57, 4321}) {
        QVERIFY(rig.hold(raw));
        const QString shown = QString::number(raw / 10.0);
        // The text first, then one more answer: the newest point in the ring is then from a poll
        // at which the meter held this value completely.
        QVERIFY(waitUntil([&] { return rig.f.Memo1->text() == shown; }, 3000));
        QVERIFY(rig.freshAnswer());
        QCOMPARE(rig.last().kind, acm::TrendPoint::Value);
        QCOMPARE(rig.last().value, raw / 10.0);
        QCOMPARE(rig.last().unit, 'A');
        // Redrawn by hand before the chart is checked, so that the result does not hang on when
        // the window next redraws itself.
        t->redraw();
        const auto drawn = lines(t, QStringLiteral("value:1"));
        // Still one line after the second and third value: a change of value, even of sign, does
        // not break it.
        QCOMPARE(drawn.size(), size_t(1));
        QCOMPARE(drawn.back()->at(drawn.back()->count() - 1).y(), raw / 10.0);
    }
    // The limits as read back: AL-HI 80, AL-lo 10.
    QCOMPARE(lines(t, QStringLiteral("AL-HI:1")).at(0)->at(0).y(), 80.0);
    QCOMPARE(lines(t, QStringLiteral("AL-lo:1")).at(0)->at(0).y(), 10.0);

    // The high alarm shaded, the meter's fault marked and not drawn.
    QVERIFY(rig.sim.command("set 23 2") == "OK");
    // Two answers, because the first may already have been on its way when the register was set;
    // the second was asked for after it.
    QVERIFY(rig.freshAnswer());
    QVERIFY(rig.freshAnswer());
    t->redraw();
    QCOMPARE(shaded(t, QStringLiteral("alarm-high")), 1);
    // Zero and not -1: the series for the low alarm is there, without a rectangle.
    QCOMPARE(shaded(t, QStringLiteral("alarm-low")), 0);
    QVERIFY(rig.sim.command("set 23 3") == "OK");
    QVERIFY(waitUntil([&] { return rig.f.Memo1->text() == QLatin1String("Acder"); }, 3000));
    t->redraw();
    QCOMPARE(rig.last().kind, acm::TrendPoint::Acder);
    // At least one, not exactly one: polling goes on, so several answers with the fault may have
    // come before the redraw.
    QVERIFY(series<QScatterSeries>(t, QStringLiteral("Acder"))->count() >= 1);
    QVERIFY(rig.sim.command("set 23 0") == "OK");
    QVERIFY(waitUntil([&] { return rig.f.Memo1->text() != QLatin1String("Acder"); }, 3000));
    t->redraw();
    // The fault broke the line: the value before and the value after (a
    // point while it is a single answer).
    QCOMPARE(parts(t, 1).size(), size_t(2));

    // Silence: no gap until the watchdog gives up, then one until the next
    // answer.
    QCOMPARE(shaded(t, QStringLiteral("link-lost")), 0);
    QVERIFY(rig.sim.command("silent on") == "OK");
    // Long enough for several polls to go unanswered, yet short of the point where SilenceTicks
    // passes 10. Silence alone must not shade anything.
    spin(2500);
    t->redraw();
    QCOMPARE(shaded(t, QStringLiteral("link-lost")), 0);
    QVERIFY(waitUntil([&] { return rig.f.S.SilenceTicks > 10; }, 8000));
    // A little more time once the counter is past its limit, so that the LinkLost point is in the
    // ring before last() is read.
    spin(50);
    QCOMPARE(rig.last().kind, acm::TrendPoint::LinkLost);
    // Copied now, since last() refers to a newer point as soon as answers come again.
    const int64_t lostAt = rig.last().ms;
    t->redraw();
    QCOMPARE(shaded(t, QStringLiteral("link-lost")), 1);
    // A new value set during the silence: once Memo1 shows 55.5, it can only come from an answer
    // after it, as the last value before was 432.1.
    QVERIFY(rig.hold(555));
    QVERIFY(rig.sim.command("silent off") == "OK");
    QVERIFY(waitUntil([&] { return rig.f.Memo1->text() == QLatin1String("55.5"); }, 3000));
    t->redraw();
    const auto drawn = parts(t, 1);
    // In time order: before the fault, between the fault and the silence, and after the silence.
    // Parts 1 and 2 must therefore lie on either side of the moment the link was lost.
    QCOMPARE(drawn.size(), size_t(3));
    QVERIFY(drawn[1].back().x() < double(lostAt));
    QVERIFY(drawn[2].front().x() > double(lostAt));
    QCOMPARE(drawn[2].back().y(), 55.5);
    // Shaded from the last answer before the silence to the first after it.
    auto *gap = series<QAreaSeries>(t, QStringLiteral("link-lost"))->upperSeries();
    // A rectangle's four points begin and end at its sides: point 0 has the left edge, point 3 the
    // right one. The left edge is the last answer, which is earlier than the moment the watchdog
    // gave up.
    QCOMPARE(gap->at(0).x(), drawn[1].back().x());
    QCOMPARE(gap->at(3).x(), drawn[2].front().x());

    // A write of AL-HL: the limit line steps to the value read back.
    rig.f.ComboBox4->setCurrentIndex(rig.f.ComboBox4->findText(QStringLiteral("AL-HL")));
    // The entry in ComboBox4 is spelled AL-HL, the series in the chart AL-HI; both mean the same
    // limit.
    rig.f.Memo20->setText(QStringLiteral("123.4"));
    rig.f.Button2->click();
    QVERIFY(waitUntil([&] { return rig.f.S.WritePending == 0; }, 5000));
    // The end of the write is not enough. The line follows the limit as read back, so the redraw
    // has to wait until Memo2 shows the new value.
    QVERIFY(waitUntil([&] { return rig.f.Memo2->text() == QLatin1String("123.4"); }, 3000));
    t->redraw();
    QLineSeries *high = lines(t, QStringLiteral("AL-HI:1")).at(0);
    QCOMPARE(high->at(0).y(), 80.0);
    // The first point keeps 80.0 and the last has 123.4: a new limit applies from its own time on
    // and does not rewrite the stretch already drawn.
    QCOMPARE(high->at(high->count() - 1).y(), 123.4);
    // Limits are kept in the ring as raw units, here tenths: 123.4 is 1234.
    QCOMPARE(rig.last().highLimit, 1234);
}

// clang-format off
void TestTrend::recordingRows_data()
{
    // taken is what addLine() must return. For a row that is taken, kind is the point's kind, or
    // -1 if the event is understood but adds no point. For a refused row, kind and value are
    // fillers that recordingRows() does not look at.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("value");
    // What follows the shown text and the value in a reading. Its 80 and 10 are the limits that
    // recordingRows() expects back as 800 and 100 tenths.
    const QByteArray tail = ",A,AC_A,100-5,none,75,80,-1,1,10,1,1,8,0.5,0,100,1,30,0,normal";
    QTest::newRow("reading") << "2027-01-15T08:00:00.200Z,1,reading,12.3,12.3" + tail << true << int(acm::TrendPoint::Value) << 12.3;
    // The line ending may leave its \r on the line; the last field must still be accepted.
    QTest::newRow("CRLF") << "2027-01-15T08:00:00.200Z,1,reading,12.3,12.3" + tail + "\r" << true << int(acm::TrendPoint::Value) << 12.3;
    QTest::newRow("negative") << "2027-01-15T08:00:00.200Z,1,reading,-5,-5" + tail << true << int(acm::TrendPoint::Value) << -5.0;
    // The text Disph decides the kind, while the number beside it is kept as the value. This time
    // has no milliseconds, which is accepted too.
    QTest::newRow("Disph") << "2027-01-15T08:00:00Z,2,reading,Disph,100000" + tail << true << int(acm::TrendPoint::Disph) << 100000.0;
    QTest::newRow("quoted") << "\"2027-01-15T08:00:00.200Z\",1,reading,\"Acder\",12.3" + tail << true << int(acm::TrendPoint::Acder) << 12.3;
    // The link's events have empty fields where a reading has numbers, and must not be refused for
    // that.
    QTest::newRow("link-lost") << QByteArray("2027-01-15T08:00:05.000Z,1,link-lost,,,,,,,,,,,,,,,,,,,,,") << true << int(acm::TrendPoint::LinkLost) << 0.0;
    QTest::newRow("link-back") << QByteArray("2027-01-15T08:00:09.000Z,1,link-back,,,,,,,,,,,,,,,,,,,,,") << true << int(acm::TrendPoint::LinkBack) << 0.0;
    // Known events without a point of their own. They count as taken, so they do not add to the
    // skipped lines told to the user.
    QTest::newRow("no-answer") << QByteArray("2027-01-15T08:00:06.000Z,1,no-answer,,,,,,,,,,,,,,,,,,,,,") << true << -1 << 0.0;
    QTest::newRow("write-cut-short") << QByteArray("2027-01-15T08:00:07.000Z,1,write-cut-short,,,,,,,,-6453.6,,,,,,,,,,,,,") << true << -1 << 0.0;
    QTest::newRow("bad time") << "2027-13-15T08:00:00.200Z,1,reading,12.3,12.3" + tail << false << 0 << 0.0;
    // Times are taken in UTC with a Z; an offset is refused, not converted.
    QTest::newRow("local time") << "2027-01-15T08:00:00.200+01:00,1,reading,12.3,12.3" + tail << false << 0 << 0.0;
    QTest::newRow("bad address") << "2027-01-15T08:00:00.200Z,x1,reading,12.3,12.3" + tail << false << 0 << 0.0;
    // A decimal comma splits the value in two and shifts the fields after it by one.
    QTest::newRow("bad value") << "2027-01-15T08:00:00.200Z,1,reading,12.3,12,3" + tail << false << 0 << 0.0;
    QTest::newRow("no value") << "2027-01-15T08:00:00.200Z,1,reading,12.3," + tail << false << 0 << 0.0;
    QTest::newRow("short") << QByteArray("2027-01-15T08:00:00.200Z,1,reading,12.3,12.3") << false << 0 << 0.0;
    // The quote is never closed, so the remaining commas belong to the quoted text and the fields
    // are missing.
    QTest::newRow("open quote") << "2027-01-15T08:00:00.200Z,1,reading,\"12.3,12.3" + tail << false << 0 << 0.0;
    QTest::newRow("unknown event") << "2027-01-15T08:00:00.200Z,1,hello,12.3,12.3" + tail << false << 0 << 0.0;
    // A reading with a good value is still refused as a whole when one of its limits is no number.
    QTest::newRow("bad limit") << QByteArray("2027-01-15T08:00:00.200Z,1,reading,12.3,12.3,A,AC_A,100-5,none,75,8x,-1,1,10,1,1,8,0.5,0,100,1,30,0,normal") << false << 0 << 0.0;
    // The register holds 2147483647, tenths at dp 1 (this tail's).
    QTest::newRow("register's largest") << "2027-01-15T08:00:00.200Z,1,reading,Disph,214748364.7" + tail << true << int(acm::TrendPoint::Disph) << 214748364.7;
    // One tenth more than the row above: 2147483648 no longer fits a signed 32-bit register.
    QTest::newRow("beyond the register") << "2027-01-15T08:00:00.200Z,1,reading,Disph,214748364.8" + tail << false << 0 << 0.0;
    // Still a finite double, but ten times as much is not, so the range has to be checked without
    // trusting the scaled number.
    QTest::newRow("absurd") << "2027-01-15T08:00:00.200Z,1,reading,12.3,1.7e308" + tail << false << 0 << 0.0;
    QTest::newRow("absurd negative") << "2027-01-15T08:00:00.200Z,1,reading,12.3,-1.7e308" + tail << false << 0 << 0.0;
    // The length is given because the first byte is zero; taken as a plain C string, the line
    // would be empty.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe,,", 5) << false << 0 << 0.0;
}
// clang-format on

void TestTrend::recordingRows()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, taken);
    QFETCH(int, kind);
    QFETCH(double, value);
    acm::RecordingReader reader;
    // The header goes first, as in a file. It is neither a point nor a skipped line, which the
    // counts below rely on.
    QVERIFY(reader.addLine(acm::csvHeader()));
    // Pointer and length, not a C string, so that the row with a zero byte reaches the reader
    // complete.
    QCOMPARE(reader.addLine(std::string_view(line.constData(), size_t(line.size()))), taken);
    QCOMPARE(reader.skipped, size_t(taken ? 0 : 1));
    // kind -1: an event that is understood and draws nothing.
    const bool drawn = taken && kind >= 0;
    QCOMPARE(reader.points.size(), size_t(drawn ? 1 : 0));
    if (drawn) {
        const acm::TrendPoint &p = reader.points[0];
        QCOMPARE(int(p.kind), kind);
        // Link events carry no measurement, so value and limits are compared for readings alone.
        if (kind != acm::TrendPoint::LinkLost && kind != acm::TrendPoint::LinkBack) {
            QCOMPARE(p.value, value);
            QCOMPARE(p.highLimit, 800);
            QCOMPARE(p.lowLimit, 100);
        }
        // The milliseconds must survive the parsing: 200 for the rows written with .200Z, 0 for
        // those with .000Z or none.
        QCOMPARE(p.ms % 1000, line.contains(".200Z") ? 200 : 0);
    }
}

void TestTrend::recordingWithSeveralMeters()
{
    // Two meters on one line, 5 answers a second each for a minute; the
    // second loses its link for ten seconds; three rows are damaged.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("two meters.csv"));
    std::string text = acm::csvHeader();
    int readings = 0;
    // 300 steps of 200 ms make the minute. The rows of the second meter lie 50 or 100 ms after
    // those of the first, so the two are interleaved but the file stays in time order.
    for (int k = 0; k < 300; ++k) {
        const int64_t ms = T0 + k * 200;
        // Ten seconds of high alarm, steps 100 to 149, in one stretch: this is the single
        // alarm-high rectangle expected below.
        text += row(ms, 1, acm::RecordEvent::Reading, 500 + k, k >= 100 && k < 150 ? 2 : 0);
        ++readings;
        if (k == 100)
            text += row(ms + 50, 2, acm::RecordEvent::LinkLost, 0);
        else if (k == 150)
            text += row(ms + 50, 2, acm::RecordEvent::LinkBack, 0);
        if (k <= 100 || k >= 150) {
            // The one reading of 1'000'005 tenths is 100000.5, beyond what is shown as a number.
            // The others fall from 20.0 to 5.1.
            text += row(ms + 100, 2, acm::RecordEvent::Reading, k == 200 ? 1'000'005 : 200 - k / 2);
            ++readings;
        }
        // Three kinds of damage: too few fields, no fields at all, and a quote left open. The last
        // must spoil its own line alone and not swallow the rows after it.
        if (k == 30)
            text += "2027-01-15T08:00:06.000Z,1,reading,1\r\n";
        if (k == 60)
            text += "garbage\r\n";
        if (k == 90)
            text += "2027-01-15T08:00:18.000Z,1,reading,\"open,12,A\r\n";
    }
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }
    const QByteArray before = digest(path);

    TrendWindow t;
    QVERIFY(showRecording(t, path));
    QVERIFY(t.showingRecording());
    QCOMPARE(t.span(), TrendWindow::All);
    // The first meter has 300 readings and the second 101 + 150 = 251, together 551; with the two
    // link events that is 553 points. The three damaged rows add no point but are in the 556 lines
    // that the file's text reports.
    QCOMPARE(t.recording().size(), size_t(readings + 2));
    QVERIFY(t.fileText().contains(QStringLiteral("略過 3 行")));
    QVERIFY(t.fileText().contains(QStringLiteral("%1 行").arg(readings + 2 + 3)));
    t.redraw();

    // A series per meter; the second broken by its lost link, and over
    // its range (1000000.5 shows as Disph) marked, not drawn.
    QCOMPARE(lines(&t, QStringLiteral("value:1")).size(), size_t(1));
    // Broken twice, by the link lost at step 100 and by the Disph reading at step 200.
    QCOMPARE(lines(&t, QStringLiteral("value:2")).size(), size_t(3));
    QCOMPARE(series<QScatterSeries>(&t, QStringLiteral("Disph"))->count(), 1);
    for (QLineSeries *s : lines(&t, QStringLiteral("value:2")))
        for (int k = 0; k < s->count(); ++k)
            QVERIFY(s->at(k).y() < 1000);
    QCOMPARE(shaded(&t, QStringLiteral("link-lost")), 1);
    QCOMPARE(shaded(&t, QStringLiteral("alarm-high")), 1);
    QCOMPARE(lines(&t, QStringLiteral("AL-HI:1")).at(0)->at(0).y(), 81.0);
    QCOMPARE(lines(&t, QStringLiteral("AL-HI:2")).at(0)->at(0).y(), 82.0);
    QCOMPARE(lines(&t, QStringLiteral("AL-lo:2")).at(0)->at(0).y(), 10.0);

    // The value and time under the pointer, once the legend has settled.
    QTest::qWait(50);
    QLineSeries *first = lines(&t, QStringLiteral("value:1")).at(0);
    const QPointF at = first->at(first->count() / 2);
    // From value and time to a position in the chart, from there to the scene and then to the
    // view's viewport. The series is passed because the position depends on the axes it is drawn
    // against.
    const QPoint onScreen =
        t.chartView()->mapFromScene(t.chart()->mapToScene(t.chart()->mapToPosition(at, first)));
    // Sent as the window system sends it: QTest's own move is off at 2x.
    QMouseEvent move(QEvent::MouseMove, QPointF(onScreen),
                     QPointF(t.chartView()->viewport()->mapToGlobal(onScreen)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // Sent to the viewport, which is the widget that receives a graphics view's mouse events.
    // sendEvent() returns after the event was handled, so the pointer's text can be read at once.
    QApplication::sendEvent(t.chartView()->viewport(), &move);
    // The time is expected in local time, although the file has it in UTC.
    const QString want =
        QDateTime::fromMSecsSinceEpoch(int64_t(at.x())).toString(QStringLiteral("HH:mm:ss.zzz"));
    QVERIFY2(t.pointerText().contains(want), qPrintable(t.pointerText() + " / " + want));
    QVERIFY2(t.pointerText().contains(QString::number(at.y()) + QStringLiteral(" A")),
             qPrintable(t.pointerText()));

    // Only read.
    QCOMPARE(digest(path), before);

    // Back to the live points; nothing of the file is kept.
    t.showLive();
    QVERIFY(!t.showingRecording());
    QCOMPARE(t.span(), TrendWindow::TenMinutes);
    t.redraw();
    // No point was ever added to this window's ring, so a line here could only be left over from
    // the recording.
    QVERIFY(lines(&t, QStringLiteral("value:1")).empty());
}

void TestTrend::bigRecordingOpensDecimated()
{
    // A day at 5 rows a second, with one spike: it must survive decimation.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("day.csv"));
    // 86'400 seconds at 5 rows each.
    constexpr int Rows = 432'000;
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        std::string chunk = acm::csvHeader();
        // A finished row used as a pattern: building each of 432'000 rows through frame and
        // decoder would take far longer than replacing its time and value.
        const std::string one = row(T0, 1, acm::RecordEvent::Reading, 0);
        const size_t timeEnd = one.find(',');
        for (int k = 0; k < Rows; ++k) {
            // The spike is 9999.0 in a single row, among values running from 40.0 to 139.9.
            // Thinning out by taking one row in so many would almost surely miss it.
            const int32_t raw = k == Rows / 3 ? 99'990 : 400 + (k % 1000);
            if (k == Rows / 3 || k % 1000 == 0 || k == 1) {
                chunk += row(T0 + int64_t(k) * 200, 1, acm::RecordEvent::Reading, raw);
            } else {
                // The same row as the last but for time and value: quick to make.
                std::string r = one;
                r.replace(0, timeEnd,
                          acm::utcTime(std::chrono::system_clock::time_point(
                              std::chrono::milliseconds(T0 + int64_t(k) * 200))));
                const std::string v = acm::decimalText(raw, 10);
                // ",reading," has 9 characters, so a is the start of the shown text. b is the
                // second comma from there, the end of the value. Both fields are replaced
                // together, as they hold the same text in a plain reading.
                const size_t a = r.find(",reading,") + 9;
                const size_t b = r.find(',', r.find(',', a) + 1);
                r.replace(a, b - a, v + ',' + v);
                chunk += r;
            }
            // Written out in pieces of about a megabyte, so the whole day is never held in memory;
            // the rest follows after the loop.
            if (chunk.size() > (1 << 20)) {
                f.write(chunk.data(), qint64(chunk.size()));
                chunk.clear();
            }
        }
        f.write(chunk.data(), qint64(chunk.size()));
    }
    TrendWindow t;
    t.resize(900, 600);
    t.show();
    QSignalSpy shown(&t, &TrendWindow::recordingShown);
    t.openRecording(path);
    // This is why showRecording() is not used here: openRecording() must return while the file is
    // still being read, which can be seen only between the call and the wait.
    QVERIFY(t.loading());
    QVERIFY(shown.wait(120000) || shown.count() == 1);
    QCOMPARE(t.recording().size(), size_t(Rows));
    QCOMPARE(t.fileText().contains(QStringLiteral("略過")), false);
    t.redraw();
    const auto drawn = lines(&t, QStringLiteral("value:1"));
    QCOMPARE(drawn.size(), size_t(1));
    const int columns = int(t.chart()->plotArea().width());
    // About two points for each pixel column and a few for the edges. With 800 columns at most
    // 1606 of the 432'000 points may be drawn.
    QVERIFY2(drawn[0]->count() <= 2 * (columns + 2) + 2,
             qPrintable(QString::number(drawn[0]->count())));
    double top = 0;
    for (int k = 0; k < drawn[0]->count(); ++k)
        top = std::max(top, drawn[0]->at(k).y());
    // The top of the line is the spike at full height, neither dropped nor averaged away.
    QCOMPARE(top, 9999.0);
}

void TestTrend::gapsKeepTheSeriesFew_data()
{
    // The pattern repeats after every + 1 steps. With 46 that is 47 steps of 200 ms, or 9.4 s, and
    // 47'000 steps give exactly 1000 gaps. With 1 each answer stands alone between two faults, and
    // 20'000 steps give 10'000 gaps.
    QTest::addColumn<int>("every");   // a gap after so many answers
    QTest::addColumn<bool>("lost");   // the link lost, or else the meter's Acder
    QTest::addColumn<int>("count");   // answers and gaps in all
    QTest::newRow("link drop every 10 s") << 46 << true << 47'000;
    QTest::newRow("value and Acder in turn") << 1 << false << 20'000;
}

void TestTrend::gapsKeepTheSeriesFew()
{
    QFETCH(int, every);
    QFETCH(bool, lost);
    QFETCH(int, count);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gaps.csv"));
    int gaps = 0;
    {
        std::string text = acm::csvHeader();
        for (int k = 0; k < count; ++k) {
            const int64_t ms = T0 + int64_t(k) * 200;
            if (k % (every + 1) < every) {
                text += row(ms, 1, acm::RecordEvent::Reading, 400 + k % 97);
                continue;
            }
            ++gaps;
            if (lost) {
                // The watchdog's row, and the answers it missed.
                text += row(ms, 1, acm::RecordEvent::LinkLost, 0);
                // With the loop's own increment the next answer comes four steps, 800 ms, after
                // the LinkLost row.
                k += 3;
                continue;
            }
            // An ordinary row whose fourth field, the shown text, is overwritten: three commas are
            // passed to reach it. The number behind it stays, so the text alone makes this a
            // fault.
            std::string r = row(ms, 1, acm::RecordEvent::Reading, 400);
            size_t shown = 0;
            for (int c = 0; c < 3; ++c)
                shown = r.find(',', shown) + 1;
            r.replace(shown, r.find(',', shown) - shown, "Acder");
            text += r;
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }
    // Guards the test itself: with few gaps the limits on the number of series would prove
    // nothing.
    QVERIFY(gaps >= 1000);

    TrendWindow t;
    QVERIFY(showRecording(t, path, 60000));
    QCOMPARE(t.fileText().contains(QStringLiteral("略過")), false);
    // The legend: every marker shown has its words, the value's among them,
    // from the first picture on.
    auto legendSaysWhatIsDrawn = [&t] {
        // The value may be spread over several series, but the legend must name it exactly once:
        // no marker would leave the line unexplained, two would repeat it.
        int valueMarkers = 0;
        for (QLegendMarker *m : t.chart()->legend()->markers()) {
            if (!m->isVisible())
                continue;
            if (m->label().isEmpty())
                return false;
            valueMarkers += m->label() == QStringLiteral("測量值");
        }
        return valueMarkers == 1;
    };
    // (The legend lays its markers out on the event loop's next turn.)
    QTest::qWait(100);
    QVERIFY(legendSaysWhatIsDrawn());
    // All comes first and last, so the widest view is also drawn after narrower ones, with series
    // that were used and emptied in between.
    for (const auto span : {TrendWindow::All, TrendWindow::Minute, TrendWindow::TenMinutes,
                            TrendWindow::Hour, TrendWindow::All}) {
        t.setSpan(span);
        QTest::qWait(100);
        const QString at = QStringLiteral("span %1").arg(int(span));
        // However many gaps: a few series for the meter's value, and not
        // one more for the whole chart than the first picture had.
        int forValue = 0, drawn = 0;
        // Counts the value's series whether filled or empty, lines and points alike, because the
        // empty ones kept for later also cost the chart something.
        for (QAbstractSeries *s : t.chart()->series())
            if (s->objectName().endsWith(QLatin1String(":1")) &&
                (s->objectName().startsWith(QLatin1String("value")) ||
                 s->objectName().startsWith(QLatin1String("points")))) {
                ++forValue;
                // Both names belong to QXYSeries types, a line or a scatter series, so the cast
                // holds.
                drawn += int(static_cast<QXYSeries *>(s)->count());
            }
        QVERIFY2(forValue >= 1 && forValue <= 9, qPrintable(at + ": " + QString::number(forValue)));
        QVERIFY2(t.chart()->series().size() <= 6 + 2 + 9, qPrintable(at));
        // Something of the value is drawn, even when every stretch is one
        // answer, and no more than a few points a pixel column, lines and
        // points together.
        const int columns = int(t.chart()->plotArea().width());
        // With 800 columns this allows 6416 points. The lower bound matters for the row with
        // faults in turn, where no stretch has two answers to join by a line.
        QVERIFY2(drawn > 0 && drawn <= 8 * (columns + 2),
                 qPrintable(at + ": " + QString::number(drawn)));
        QVERIFY2(legendSaysWhatIsDrawn(), qPrintable(at));
    }
    // A minute holds a handful of drops: each one a real break in the line.
    if (lost) {
        // A minute has room for about six periods of 9.4 s. At this scale the gaps must be drawn
        // as breaks and not be merged to save series.
        t.setSpan(TrendWindow::Minute);
        QVERIFY(lines(&t, QStringLiteral("value:1")).size() >= 5);
    }
}

// The trend listens to the window on its own: the recorder beside it (or
// anything else) is not in its way, and closing it ends its listening.
void TestTrend::closingDisconnects()
{
    TForm1 f;
    f.show();
    int elsewhere = 0;
    QObject::connect(&f, &TForm1::answered, [&elsewhere] { ++elsewhere; });
    QPointer<TrendWindow> first = openTrend(f);
    QObject::connect(&f, &TForm1::linkLost, [&elsewhere] { ++elsewhere; });
    const QByteArray a = answerFrame(plausibleMeter());
    const acm::Reading reading =
        acm::decodeAnswer(reinterpret_cast<const uint8_t *>(a.constData()), '.');
    emit f.answered(reading);
    emit f.linkLost();
    QCOMPARE(elsewhere, 2);
    QCOMPARE(first->ring().size(), size_t(2));
    QCOMPARE(openTrend(f), first.data());   // one trend to a window
    first->close();
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 5000);
    emit f.answered(reading);
    QCOMPARE(elsewhere, 3);
    // Opened again, it starts anew and listens again.
    TrendWindow *second = openTrend(f);
    QCOMPARE(second->ring().size(), size_t(0));
    emit f.answered(reading);
    QCOMPARE(second->ring().size(), size_t(1));
    QCOMPARE(elsewhere, 4);
}

void TestTrend::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("trend");
    QTest::addColumn<QString>("file");
    // This source file serves as a path that exists; it is never opened as a recording here.
    const QString here = QFINDTESTDATA("test_trend.cpp");
    QTest::newRow("trend") << QStringList{"--trend"} << int(CommandLine::Run) << true << QString();
    QTest::newRow("recording") << QStringList{"--trend", here} << int(CommandLine::Run) << true
                               << here;
    QTest::newRow("file first") << QStringList{here, "--trend"} << int(CommandLine::Run) << true
                                << here;
    QTest::newRow("file without trend")
        << QStringList{here} << int(CommandLine::BadUsage) << false << QString();
    QTest::newRow("two files") << QStringList{"--trend", here, here} << int(CommandLine::BadUsage)
                               << false << QString();
    // A missing file is refused while the arguments are parsed, before a window is opened.
    QTest::newRow("missing file") << QStringList{"--trend", "/nonexistent/x.csv"}
                                  << int(CommandLine::BadUsage) << false << QString();
}

void TestTrend::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, action);
    QFETCH(bool, trend);
    QFETCH(QString, file);
    // The program's name goes first, as in the arguments of a real start.
    const CommandLine line = parseCommandLine(QStringList{QStringLiteral("acmeter")} + args);
    QCOMPARE(int(line.action), action);
    QCOMPARE(line.trend, trend);
    // Without a file the optional is empty and becomes an empty string, which is what the table
    // has in that column.
    QCOMPARE(line.trendFile.value_or(QString()), file);
    if (action == CommandLine::BadUsage)
        QVERIFY(!line.error.isEmpty());
}

void TestTrend::besideTheWindow_data()
{
    QTest::addColumn<bool>("atRight");   // the main window at the screen's right edge
    QTest::newRow("window at the left") << false;
    QTest::newRow("window at the right") << true;
}

void TestTrend::besideTheWindow()
{
    QFETCH(bool, atRight);
    TForm1 f;
    f.show();
    const QRect room = f.screen()->availableGeometry();
    // QRect::right() is the last column inside, one less than left plus width, hence the + 1. On a
    // screen from 0 to 799, a window 200 wide is moved to 600 and ends exactly at the edge.
    f.move(atRight ? room.right() + 1 - f.frameGeometry().width() : room.left(), room.top());
    TrendWindow *t = openTrend(f);
    // Frame geometry on both sides, so that title bars and borders count when checking for overlap
    // and for the screen's edge.
    const QRect o = f.frameGeometry(), w = t->frameGeometry();
    // Never off the screen, nor taller than it, whatever the scale.
    QVERIFY2(room.contains(w),
             qPrintable(QStringLiteral("screen %1x%2, trend at %3,%4 %5x%6")
                            .arg(room.width())
                            .arg(room.height())
                            .arg(w.x())
                            .arg(w.y())
                            .arg(w.width())
                            .arg(w.height())));
    // Beside the window where the screen has room for both.
    if (room.width() >= o.width() + 8 + w.width())
        QVERIFY(!w.intersects(o));
    // And the designed window stays where it was.
    QCOMPARE(f.frameGeometry(), o);
}

void TestTrend::savesPngAndSvg()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rec.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        std::string text = acm::csvHeader();
        // The values jump between 10.0 and 11.2, so the picture has a line with real slopes in it.
        for (int k = 0; k < 50; ++k)
            text += row(T0 + k * 200, 1, acm::RecordEvent::Reading, 100 + k * 7 % 13);
        f.write(text.data(), qint64(text.size()));
    }
    TrendWindow t;
    t.show();
    QSignalSpy shown(&t, &TrendWindow::recordingShown);
    t.openRecording(path);
    QVERIFY(shown.wait(20000) || shown.count() == 1);
    const QString png = dir.filePath(QStringLiteral("t.png"));
    const QString svg = dir.filePath(QStringLiteral("t.svg"));
    QVERIFY(t.savePicture(png));
    QVERIFY(t.savePicture(svg));
    QImage image(png);
    // The picture is saved in device pixels: on a screen scaled to 2, a view of 800x600 gives
    // 1600x1200.
    const qreal scale = t.chartView()->devicePixelRatioF();
    QCOMPARE(image.size(), t.chartView()->size() * scale);
    // The plot area is white and the line red somewhere in it.
    bool red = false;
    for (int y = 0; y < image.height() && !red; ++y)
        for (int x = 0; x < image.width() && !red; ++x)
            red = image.pixelColor(x, y) == QColor(255, 0, 0);
    QVERIFY(red);
    QFile s(svg);
    QVERIFY(s.open(QIODevice::ReadOnly));
    const QByteArray text = s.readAll();
    QVERIFY(text.contains("<svg"));
    // Either element will do: which one the line becomes is up to how it is painted into the SVG.
    QVERIFY(text.contains("<polyline") || text.contains("<path"));
    // The directory does not exist, so the file cannot be created, and the failure has to be
    // returned to the caller.
    QVERIFY(!t.savePicture(dir.filePath(QStringLiteral("no/such/dir/t.png"))));
}

void TestTrend::spansAndPause_data()
{
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("seconds");
    QTest::newRow("1 min") << int(TrendWindow::Minute) << 60;
    QTest::newRow("10 min") << int(TrendWindow::TenMinutes) << 600;
    QTest::newRow("1 h") << int(TrendWindow::Hour) << 3600;
}

void TestTrend::spansAndPause()
{
    QFETCH(int, span);
    QFETCH(int, seconds);
    TrendWindow t;
    QCOMPARE(t.span(), TrendWindow::TenMinutes);   // the default
    t.show();
    RegisterValues regs = plausibleMeter();
    const QByteArray answer = answerFrame(regs);
    // Points into answer, which must therefore live until the last addPoint() below. The same
    // answer is used throughout; only the times differ.
    const auto *a = reinterpret_cast<const uint8_t *>(answer.constData());
    // Two hours of answers: the ring keeps the last one.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // Oldest first: 36'000 answers at 200 ms are 7200 s, and the last one lies 200 ms before now.
    for (int k = 36'000; k > 0; --k)
        t.addPoint(acm::trendPoint(acm::decodeAnswer(a, '.'), now - int64_t(k) * 200));
    QCOMPARE(t.ring().size(), TrendRing::Capacity);
    // The ring was filled beyond its capacity, so index 0 must be the oldest answer still kept and
    // not the first one added.
    QCOMPARE(t.ring()[0].ms, now - int64_t(TrendRing::Capacity) * 200);
    t.setSpan(TrendWindow::Span(span));
    auto *axis = qobject_cast<QValueAxis *>(t.chart()->axes(Qt::Horizontal).at(0));
    // The right end of the view, kept to tell below whether the axis has moved.
    const int64_t end = int64_t(axis->max());
    QCOMPARE(end - int64_t(axis->min()), int64_t(seconds) * 1000);
    QVERIFY(std::abs(end - now) < 2000);
    // Paused, the view stays while answers come; following, it moves on.
    t.setFollowing(false);
    // Two seconds of answers with times after now. They are added to the ring while paused, but
    // the axis must not follow them.
    for (int k = 1; k <= 10; ++k)
        t.addPoint(acm::trendPoint(acm::decodeAnswer(a, '.'), now + k * 200));
    spin(300);
    t.redraw();
    QCOMPARE(int64_t(axis->max()), end);
    // Following again makes the view catch up by itself, without another answer.
    t.setFollowing(true);
    spin(300);
    t.redraw();
    QVERIFY(int64_t(axis->max()) > end);
}

void TestTrend::timeTicksAreRound_data()
{
    QTest::addColumn<int>("seconds");   // the recording's length
    QTest::addColumn<int>("offset");    // its first row's milliseconds past T0
    QTest::newRow("3 s") << 3 << 0;
    QTest::newRow("2 min, starting at :19.4") << 120 << 19'400;
    QTest::newRow("17 min") << 1020 << 7'000;
    QTest::newRow("5 h") << 18'000 << 123'456;
    // The sum is the offset, 3'600'555 ms: + binds tighter than <<.
    QTest::newRow("3 days") << 259'200 << 3'600'000 + 555;
}

void TestTrend::timeTicksAreRound()
{
    QFETCH(int, seconds);
    QFETCH(int, offset);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("span.csv"));
    {
        std::string text = acm::csvHeader();
        // About 2000 rows whatever the length, but never closer than 200 ms. Three seconds give 16
        // rows, three days one row each 129.6 s.
        const int every = std::max(200, seconds * 1000 / 2000);
        for (int64_t ms = 0; ms <= int64_t(seconds) * 1000; ms += every)
            text += row(T0 + offset + ms, 1, acm::RecordEvent::Reading, 400);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }
    TrendWindow t;
    QVERIFY(showRecording(t, path));
    // A recording has a category axis, whose labels stand at freely chosen times.
    auto *axis = qobject_cast<QCategoryAxis *>(t.chart()->axes(Qt::Horizontal).at(0));
    QVERIFY(axis);
    const QStringList labels = axis->categoriesLabels();
    QVERIFY2(labels.size() >= 3 && labels.size() <= 8, qPrintable(labels.join(' ')));
    // Each label once, at a round time: a whole number of a usual step
    // (1, 2, 5, 10, 15, 30 s; 1, 2, 5, 10, 15, 30 min; 1, 2, 3, 6, 12 h;
    // days) in local time, evenly spaced.
    static const int64_t round[] = {1'000,      2'000,      5'000,      10'000,     15'000,
                                    30'000,     60'000,     120'000,    300'000,    600'000,
                                    900'000,    1'800'000,  3'600'000,  7'200'000,  10'800'000,
                                    21'600'000, 43'200'000, 86'400'000, 172'800'000};
    // The label itself is the key to its time, so two equal labels could not be told apart; this
    // is one reason why they must be unique.
    const auto at = [&](int k) { return int64_t(axis->endValue(labels[k])); };
    const int64_t step = at(1) - at(0);
    QVERIFY2(std::find(std::begin(round), std::end(round), step) != std::end(round),
             qPrintable(QString::number(step)));
    QCOMPARE(QSet<QString>(labels.begin(), labels.end()).size(), labels.size());
    for (int k = 0; k < labels.size(); ++k) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(at(k));
        // The offset from UTC is added before dividing, so round means round on the local clock.
        // At UTC+8 with a step of 12 h, a tick at 16:00Z is local midnight: 57'600'000 +
        // 28'800'000 divides by 43'200'000 without rest.
        QCOMPARE((at(k) + time.offsetFromUtc() * 1000LL) % step, 0LL);
        if (k > 0)
            QCOMPARE(at(k) - at(k - 1), step);
        QVERIFY(at(k) >= int64_t(axis->min()) && at(k) <= int64_t(axis->max()));
        // Seconds appear only with steps below a minute. The check is on the end of the label,
        // which leaves room for something before the time.
        QVERIFY2(labels[k].endsWith(time.toString(step < 60'000 ? QStringLiteral("HH:mm:ss")
                                                                : QStringLiteral("HH:mm"))),
                 qPrintable(labels[k]));
    }
}

void TestTrend::qtsOwnTextsInChinese()
{
    const QString qm =
        QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_TW.qm");
    if (!QFile::exists(qm))
        QSKIP("qt6-translations-l10n is not installed");
    QVERIFY(installQtTranslation());
    auto chinese = [](const QString &text) {
        return std::any_of(text.begin(), text.end(),
                           [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
    };
    // Memo1's own items, as its context menu offers them.
    TForm1 f;
    offerTrend(f);
    f.show();
    emit f.Memo1->customContextMenuRequested(QPoint(5, 5));
    QMenu *menu = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("Memo1Menu"))
            menu = static_cast<QMenu *>(w);
    QVERIFY(menu);
    QStringList items;
    for (QAction *a : menu->actions())
        if (!a->isSeparator() && a->objectName() != QLatin1String("trend"))
            items << a->text();
    menu->close();
    QVERIFY(!items.isEmpty());
    for (const QString &item : items)
        QVERIFY2(chinese(item) && !item.contains(QLatin1String("Copy")) &&
                     !item.contains(QLatin1String("Select All")),
                 qPrintable(items.join(QLatin1Char('|'))));
    // The trend's file dialog: its buttons and labels.
    QFileDialog dialog(nullptr, QStringLiteral("開啟記錄…"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList texts;
    for (QPushButton *b : dialog.findChildren<QPushButton *>())
        if (!b->text().isEmpty())
            texts << b->text();
    for (QLabel *l : dialog.findChildren<QLabel *>())
        if (!l->text().isEmpty())
            texts << l->text();
    QVERIFY(texts.size() >= 3);
    for (const QString &text : texts)
        QVERIFY2(!text.contains(QLatin1String("Save")) && !text.contains(QLatin1String("Cancel")) &&
                     !text.contains(QLatin1String("File name")) &&
                     !text.contains(QLatin1String("Look in")),
                 qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY2(std::any_of(texts.begin(), texts.end(), chinese), qPrintable(texts.join('|')));
}

// Where the visible labels of the legend are drawn, in the scene.
static QList<QRectF> legendLabels(TrendWindow &t)
{
    // Walks the legend's items level by level. A hidden item is dropped together with its
    // children, so a label on a hidden marker is not counted.
    QList<QRectF> rects;
    QList<QGraphicsItem *> items = t.chart()->legend()->childItems();
    while (!items.isEmpty()) {
        QGraphicsItem *i = items.takeFirst();
        if (!i->isVisible())
            continue;
        items += i->childItems();
        // dynamic_cast, because QGraphicsItem is not a QObject and qobject_cast cannot start from
        // it. The rectangles are taken in scene coordinates, so that labels with different parents
        // can be compared.
        if (auto *text = dynamic_cast<QGraphicsTextItem *>(i);
            text && !text->toPlainText().isEmpty())
            rects << text->sceneBoundingRect();
    }
    return rects;
}

// The alarm shading comes and goes with the span and the meter's state, and
// its markers with it: each time, the legend's labels stand apart.
void TestTrend::legendLabelsNeverOverlap()
{
    TrendWindow t;
    t.resize(900, 600);
    t.show();
    QVERIFY(QTest::qWaitForWindowExposed(&t));
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // One answer with the given alarm, fed to the window directly, without a meter or a file.
    auto add = [&t](int64_t ms, int alarm) {
        RegisterValues regs = plausibleMeter();
        regs[acm::RegAlarm] = uint16_t(alarm);
        const QByteArray a = answerFrame(regs);
        t.addPoint(acm::trendPoint(
            acm::decodeAnswer(reinterpret_cast<const uint8_t *>(a.constData()), '.'), ms));
    };
    auto labelsApart = [&t](const QString &at) {
        const QList<QRectF> labels = legendLabels(t);
        // Compares each pair once; on an overlap the rectangles are logged, since the failed check
        // alone would not show which labels met.
        for (int i = 0; i < labels.size(); ++i)
            for (int j = i + 1; j < labels.size(); ++j)
                if (labels[i].intersects(labels[j])) {
                    qWarning() << at << labels;
                    return false;
                }
        return true;
    };
    // As answers come: no alarm, then a high one, then a low one, each
    // drawn before the next; the markers of the shading appear one by one.
    int64_t ms = now - 1500 * 200;
    // The four stretches add up to 1500 answers, 300 s, which is why ms starts that far before
    // now. The last has no alarm but still expects 5 labels: both shadings remain within the ten
    // minutes shown by default.
    struct Stretch {
        int answers, alarm;
        qsizetype labels;   // the value, AL-HI, AL-lo, and a marker per shading
    };
    for (const Stretch st :
         {Stretch{500, 0, 3}, Stretch{200, 2, 4}, Stretch{200, 1, 5}, Stretch{600, 0, 5}}) {
        // ms runs on from one stretch to the next, so the answers form one series without a jump
        // in time.
        for (int k = 0; k < st.answers; ++k, ms += 200)
            add(ms, st.alarm);
        t.redraw();
        // Gives the legend a turn of the event loop to lay out its markers before their places are
        // read.
        QTest::qWait(100);
        const QString at = QStringLiteral("alarm %1").arg(st.alarm);
        QCOMPARE(legendLabels(t).size(), st.labels);
        QVERIFY2(labelsApart(at), qPrintable(at));
    }
    // The spans show and hide the shading's markers again.
    for (const auto span :
         {TrendWindow::Minute, TrendWindow::TenMinutes, TrendWindow::Hour, TrendWindow::Minute}) {
        t.setSpan(span);
        QTest::qWait(100);
        const QString at = QStringLiteral("span %1").arg(int(span));
        // The last 600 answers, two minutes, are without alarm, so a view of one minute has no
        // shading and just the value and its two limits are named. The longer views reach back to
        // both alarms. Ending on Minute tests the hiding once more after the markers were shown.
        QCOMPARE(legendLabels(t).size(), span == TrendWindow::Minute ? 3 : 5);
        QVERIFY2(labelsApart(at), qPrintable(at));
    }
}

// Supplies main() with the application object. The moc output is included after it because the
// test class is declared in this source file and not in a header.
QTEST_MAIN(TestTrend)
#include "test_trend.moc"
