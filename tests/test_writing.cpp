// Changing the meter's settings, observed on the wire: the real window and
// adapter on a pseudo-terminal, a scripted meter at the far end.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "tests/support/log_catcher.h"
#include "tests/support/message_catcher.h"
#include "tests/support/meter_peer.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {

// Expected bytes come from acm::writeRequest, for the meter at address 1. The rows that spell out
// a whole frame in hex are therefore the ones that check the framing without leaning on that
// function.
QString req(uint8_t reg, uint16_t value)
{
    return hexOf(bytesOf(acm::writeRequest(1, reg, value >> 8, value & 0xFF)));
}

// Member order matters: the meter works on pty, and the window goes last so that it is destroyed
// first, while the port's far end and the meter still exist.
struct Rig {
    PtyPair pty;
    MeterPeer meter{pty};
    TForm1 f;

    Rig()
    {
        // Set before the clicks that open the port and start polling, so that the first answer
        // already carries it.
        meter.regs[acm::RegDecimalPoint] = 1;
        f.ComboBox1->setEditText(pty.path());
        f.Button1->click();
        f.Button3->click();
    }

    // False after 3 s without a good answer. Tests that expect a write wait for this first,
    // because a confirm is ignored while LinkGood is not 1.
    bool linkUp()
    {
        return waitUntil([this] { return f.S.LinkGood == 1; }, 3000);
    }

    // The indexes for "ct" and "volt" are the numbers expected on the wire: 5 and 4 go to RegRange
    // when they match the meter's input type. Other names are looked up among ComboBox4's texts;
    // one it does not have gives -1, which deselects.
    void choose(const QString &what)
    {
        if (what == QLatin1String("ct"))
            f.ComboBox9->setCurrentIndex(5);
        else if (what == QLatin1String("volt"))
            f.ComboBox10->setCurrentIndex(4);
        else if (what == QLatin1String("AC_V"))
            f.ComboBox7->setCurrentIndex(1);
        else if (what == QLatin1String("AC_A"))
            f.ComboBox7->setCurrentIndex(0);
        else
            f.ComboBox4->setCurrentIndex(f.ComboBox4->findText(what));
    }

    // The operator's confirm of `entry` for `choice`; returns where the
    // requests that follow start in the meter's record.
    size_t confirm(const QString &choice, const QString &entry)
    {
        if (!choice.isEmpty())
            choose(choice);
        // After the choice, not before: a change of ComboBox4 clears Memo20.
        f.Memo20->setText(entry);
        // Taken before the click, so that a request sent from within the click is counted too.
        const size_t from = meter.requests.size();
        f.Button2->click();
        return from;
    }

    // The write requests since `from`, as hex, waiting up to ms for n of them.
    QStringList writes(size_t from, int n, int ms = 2000)
    {
        // With n = 0 the condition holds at once, so the call is a snapshot of what has been sent
        // so far. After a timeout the shorter list is returned and the caller's comparison fails.
        waitUntil([&] { return meter.sent(0x06, from).size() >= n; }, ms);
        QStringList out;
        for (const QByteArray &b : meter.sent(0x06, from))
            out << hexOf(b);
        return out;
    }

    // The words written since `from`, each once, waiting up to ms for n of
    // them. A word goes out again on each tick until its echo is taken, so
    // on a loaded machine an echo handled a tick late repeats it; that is
    // the write cycle working, not another write.
    QStringList words(size_t from, int n, int ms = 2000)
    {
        QStringList out;
        waitUntil(
            [&] {
                // Each check rereads the record from the start, so the list has to be emptied
                // first or earlier words would be added again.
                out.clear();
                // Only neighbouring repeats are merged: high, high, low, low gives high, low, but
                // high, low, high stays three entries, so a step back to the high word still
                // shows.
                for (const QByteArray &b : meter.sent(0x06, from))
                    if (out.isEmpty() || out.last() != hexOf(b))
                        out << hexOf(b);
                return out.size() >= n;
            },
            ms);
        return out;
    }
};

}   // namespace

// Each slot builds its own Rig for each data row, so no port, register or window state passes from
// one row to the next.
class TestWriting : public QObject {
    Q_OBJECT
private slots:
    void writes_data();
    void writes();
    void writesUnderACommaLocale_data();
    void writesUnderACommaLocale();
    void highWordRepeatsUntilEchoed();
    void onlyTheEchoOfTheRequestInFlightCounts();
    void newConfirmDuringSplitLowRestarts();
    void confirmWithoutGoodLinkDoesNothing();
    void notANumber_data();
    void notANumber();
    void notANumberUnderACommaLocale_data();
    void notANumberUnderACommaLocale();
    void watchdogDropsPendingWrite();
    void typedEntries_data();
    void typedEntries();
    void splitWriteCutShortIsSaid_data();
    void splitWriteCutShortIsSaid();
};

// clang-format off
void TestWriting::writes_data()
{
    using namespace acm;
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("entry");
    // Goes into RegInputType: 0 for a current meter, 1 for a voltage meter.
    QTest::addColumn<int>("meterInput");
    QTest::addColumn<QStringList>("wire");
    // The entry is in tenths on the wire: 99999 becomes 999990, is clamped to 99999 = 0x0001869F,
    // and goes out as 0x0001 to register 0, then 0x869F to register 1.
    QTest::newRow("AL-HL 99999 clamps, two words")
        << "AL-HL" << "99999" << 0
        << QStringList{"01 06 00 00 00 01 48 0A", "01 06 00 01 86 9F FA 02"};
    // -5 becomes -50 tenths, 0xFFCE as a signed 16-bit word; this setting takes a single register.
    QTest::newRow("HI.OFF -5") << "HI.OFF" << "-5" << 0 << QStringList{"01 06 00 02 FF CE E8 6E"};
    QTest::newRow("HI.OFF 3 clamps to 0") << "HI.OFF" << "3" << 0 << QStringList{req(RegHighOff, 0)};
    QTest::newRow("HI.DEL 9.9") << "HI.DEL" << "9.9" << 0 << QStringList{req(RegHighDelay, 99)};
    // -19999 tenths is 0xFFFFB1E1, so the sign fills the whole high word.
    QTest::newRow("AL-LO -1999.9") << "AL-LO" << "-1999.9" << 0 << QStringList{req(RegLowAlarm, 0xFFFF), req(RegLowAlarm + 1, 0xB1E1)};
    QTest::newRow("LO.OFF 1.5") << "LO.OFF" << "1.5" << 0 << QStringList{req(RegLowOff, 15)};
    QTest::newRow("LO.DEL 0") << "LO.DEL" << "0" << 0 << QStringList{req(RegLowDelay, 0)};
    // This row and the next belong together: 2.5 gives 2 and 3.5 gives 4, which only rounding
    // halves to even does. Rounding up would give 3 and 4, truncating 2 and 3.
    QTest::newRow("T.RUG 2.5 to even") << "T.RUG" << "2.5" << 0 << QStringList{req(RegAveraging, 2)};
    QTest::newRow("T.RUG 3.5 to even") << "T.RUG" << "3.5" << 0 << QStringList{req(RegAveraging, 4)};
    // Hundredths here, not tenths: 0.5 is sent as 50.
    QTest::newRow("T.SRNP 0.5") << "T.SRNP" << "0.5" << 0 << QStringList{req(RegSampling, 50)};
    QTest::newRow("DA-LO 12.5") << "DA-LO" << "12.5" << 0 << QStringList{req(RegOutputLow, 0), req(RegOutputLow + 1, 125)};
    QTest::newRow("DA-HI 500") << "DA-HI" << "500" << 0 << QStringList{req(RegOutputHigh, 0), req(RegOutputHigh + 1, 5000)};
    QTest::newRow("DP 7 clamps to 1") << "DP" << "7" << 0 << QStringList{req(RegDecimalPoint, 1)};
    QTest::newRow("T.ERIT 75 clamps to 60") << "T.ERIT" << "75" << 0 << QStringList{req(RegReturnTime, 60)};
    QTest::newRow("CT ratio on a current meter") << "ct" << "" << 0 << QStringList{req(RegRange, 5)};
    // The same choice as the row above, but the register gets 0 instead of 5, because the meter's
    // input type does not fit a CT ratio.
    QTest::newRow("CT ratio while the meter reports voltage") << "ct" << "" << 1 << QStringList{req(RegRange, 0)};
    QTest::newRow("voltage range on a voltage meter") << "volt" << "" << 1 << QStringList{req(RegRange, 4)};
    QTest::newRow("input type AC_V") << "AC_V" << "" << 0 << QStringList{req(RegInputType, 1)};
    QTest::newRow("input type AC_A") << "AC_A" << "" << 1 << QStringList{req(RegInputType, 0)};
    QTest::newRow("no choice writes AL-HI") << "" << "1" << 0 << QStringList{req(RegHighAlarm, 0), req(RegHighAlarm + 1, 10)};
}
// clang-format on

void TestWriting::writes()
{
    QFETCH(QString, choice);
    QFETCH(QString, entry);
    QFETCH(int, meterInput);
    QFETCH(QStringList, wire);
    Rig rig;
    // Must be in place before the confirm: what a range choice writes depends on the input type
    // the meter reports.
    rig.meter.regs[acm::RegInputType] = meterInput;
    QVERIFY(rig.linkUp());
    MessageCatcher boxes;   // a refused entry fails here instead of waiting on its box
    const size_t from = rig.confirm(choice, entry);
    QCOMPARE(boxes.texts, QStringList());
    // Checked with no wait after the click: the confirm itself marks the write as pending, whether
    // or not a word has gone out yet.
    QCOMPARE(rig.f.S.WritePending, 1);
    QCOMPARE(rig.words(from, wire.size()), wire);
    // Echoed: complete, entry cleared, polling resumes.
    waitUntil([&] { return !rig.f.S.WritePending; }, 2000);
    QCOMPARE(rig.f.S.WritePending, 0);
    QCOMPARE(rig.f.Memo20->text(), QString());
    const size_t after = rig.meter.requests.size();
    // 450 ms spans two of the 200 ms ticks, hence at least two polls below. The same stretch shows
    // that no word is sent again after completion.
    spin(450);
    QVERIFY(rig.meter.sent(0x03, after).size() >= 2);
    QCOMPARE(rig.meter.sent(0x06, after).size(), 0);
}

// An operator whose locale writes decimals with a comma: the "." that the
// entry lets through is a decimal point too, and a pasted comma still reads.
struct CommaLocale {
    // Initialised before the constructor body runs, so it holds the old default. The destructor
    // puts it back even when a failed check returns early from the test.
    const QLocale before;
    CommaLocale() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    ~CommaLocale() { QLocale::setDefault(before); }
};

// clang-format off
void TestWriting::writesUnderACommaLocale_data()
{
    using namespace acm;
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("meterInput");
    QTest::addColumn<QStringList>("wire");
    QTest::newRow("T.SRNP 0.5") << "T.SRNP" << "0.5" << 0 << QStringList{req(RegSampling, 50)};
    QTest::newRow("HI.DEL 1.5") << "HI.DEL" << "1.5" << 0 << QStringList{req(RegHighDelay, 15)};
    // confirm() uses setText, which bypasses the filtering of typed keys, so this covers the
    // number reader alone. typedEntries() covers the keys.
    QTest::newRow("HI.DEL 1,5 pasted") << "HI.DEL" << "1,5" << 0 << QStringList{req(RegHighDelay, 15)};
    QTest::newRow("AL-LO -1999.9") << "AL-LO" << "-1999.9" << 0 << QStringList{req(RegLowAlarm, 0xFFFF), req(RegLowAlarm + 1, 0xB1E1)};
    QTest::newRow("T.RUG 2.5 to even") << "T.RUG" << "2.5" << 0 << QStringList{req(RegAveraging, 2)};
}
// clang-format on

void TestWriting::writesUnderACommaLocale()
{
    // Set before writes() builds its Rig, so the window is created under this locale as well.
    const CommaLocale comma;
    QCOMPARE(QLocale().decimalPoint(), QStringLiteral(","));
    // QFETCH inside writes() reads the row of the running test, so the columns of this test's
    // table must keep the names and types used in writes_data().
    writes();
}

void TestWriting::highWordRepeatsUntilEchoed()
{
    Rig rig;
    QVERIFY(rig.linkUp());
    rig.meter.echoWrites = false;
    const size_t from = rig.confirm(QStringLiteral("AL-HL"), QStringLiteral("99999"));
    spin(1050);
    const QStringList high = rig.writes(from, 0);
    // 1050 ms holds five or six ticks of 200 ms; four is accepted for a loaded machine.
    QVERIFY2(high.size() >= 4 && high.size() <= 6, qPrintable(QString::number(high.size())));
    for (const QString &h : high)
        QCOMPARE(h, QStringLiteral("01 06 00 00 00 01 48 0A"));
    // Polling stops while a write is pending. The timing below depends on it: each request
    // recorded since `from` is then a repeat of the high word.
    QCOMPARE(rig.meter.sent(0x03, from).size(), 0);
    // Every 200 ms.
    std::vector<qint64> at;
    for (size_t k = from; k < rig.meter.requests.size(); ++k)
        at.push_back(rig.meter.requests[k].ms);
    // The period, judged over the whole run; each single interval only has
    // to be neither a skipped tick nor a second frame in the same tick, as a
    // loaded machine may hand one frame to the meter late.
    const double mean = double(at.back() - at.front()) / double(at.size() - 1);
    // At least four frames are known to exist here, so the division is by three or more. The mean
    // may lie between 180 and 220 ms.
    QVERIFY2(std::abs(mean - 200) <= 20, qPrintable(QString::number(mean)));
    for (size_t k = 1; k < at.size(); ++k)
        QVERIFY2(std::abs(at[k] - at[k - 1] - 200) < 100,
                 qPrintable(QString::number(at[k] - at[k - 1])));

    rig.meter.echoWrites = true;
    // The words already sent stay unanswered, so one more high word must go out to be echoed, and
    // then the low word: two more than before.
    const QStringList all = rig.writes(from, high.size() + 2);
    QCOMPARE(all.last(), QStringLiteral("01 06 00 01 86 9F FA 02"));
}

void TestWriting::onlyTheEchoOfTheRequestInFlightCounts()
{
    Rig rig;
    QVERIFY(rig.linkUp());
    rig.meter.echoWrites = false;
    const size_t from = rig.confirm(QStringLiteral("AL-HL"), QStringLiteral("99999"));
    // Longer than one tick, so the high word is in flight when the answers below arrive.
    spin(250);
    // Noise whose second byte is 06, and an exception answer: nothing.
    rig.meter.send(hex("00 06 13"));
    spin(250);
    // 0x86 is function 06 with its top bit set, as Modbus marks an exception. It answers the write
    // but does not acknowledge it.
    rig.meter.send(hex("01 86 04 43 A3"));
    spin(250);
    QCOMPARE(rig.f.S.HighHalfAcked, 0);
    QCOMPARE(rig.f.S.WritePending, 1);
    const QByteArray high = hex("01 06 00 00 00 01 48 0A");
    rig.meter.send(high);
    spin(250);
    QCOMPARE(rig.f.S.HighHalfAcked, 1);
    // A late second echo of the high word must not complete the write.
    rig.meter.send(high);
    spin(350);
    QCOMPARE(rig.f.S.WritePending, 1);
    QCOMPARE(rig.f.S.HighHalfAcked, 1);
    // The entry is cleared only by a completed write, so its text shows as well that the write is
    // still open.
    QCOMPARE(rig.f.Memo20->text(), QStringLiteral("99999"));
    QCOMPARE(rig.writes(from, 0).last(), QStringLiteral("01 06 00 01 86 9F FA 02"));
    rig.meter.send(hex("01 06 00 01 86 9F FA 02"));
    spin(250);
    QCOMPARE(rig.f.S.WritePending, 0);
    QCOMPARE(rig.f.Memo20->text(), QString());
}

void TestWriting::newConfirmDuringSplitLowRestarts()
{
    Rig rig;
    QVERIFY(rig.linkUp());
    rig.meter.echoWrites = false;
    const size_t from = rig.confirm(QStringLiteral("AL-HL"), QStringLiteral("99999"));
    rig.writes(from, 1);
    rig.meter.send(hex("01 06 00 00 00 01 48 0A"));
    rig.writes(from, 2);
    // The split write is now halfway: high word acknowledged, low word outstanding.
    QCOMPARE(rig.f.S.HighHalfAcked, 1);

    const size_t again = rig.confirm(QStringLiteral("DA-HI"), QStringLiteral("1"));
    QCOMPARE(rig.f.S.HighHalfAcked, 0);
    spin(450);
    const QStringList next = rig.writes(again, 0);
    QVERIFY(!next.isEmpty());
    // With echoes off the new write must stay at its own high word. A leftover HighHalfAcked would
    // start it at the low word, 10, in the next register, and a leftover of the old write would
    // name register 1.
    for (const QString &w : next)
        QCOMPARE(w, req(acm::RegOutputHigh, 0));
}

void TestWriting::confirmWithoutGoodLinkDoesNothing()
{
    Rig rig;
    rig.meter.answerPolls = false;
    MessageCatcher boxes;
    rig.confirm(QStringLiteral("T.RUG"), QStringLiteral("5"));
    spin(450);
    // The confirm is dropped, not queued: nothing is pending that could go out once the link is
    // good.
    QCOMPARE(rig.f.S.WritePending, 0);
    QCOMPARE(rig.meter.sent(0x06).size(), 0);
    QVERIFY(boxes.texts.isEmpty());
    QCOMPARE(rig.f.Memo20->text(), QStringLiteral("5"));
}

// clang-format off
void TestWriting::notANumber_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("empty") << "";
    QTest::newRow("lone minus") << "-";
    QTest::newRow("two points") << "1.2.3";
    // The text holds a printf directive and a QString placeholder; the message box must show both
    // unchanged.
    QTest::newRow("format directives stay text") << "%s%n%1";
}
// clang-format on

void TestWriting::notANumber()
{
    QFETCH(QString, entry);
    Rig rig;
    QVERIFY(rig.linkUp());
    rig.choose(QStringLiteral("T.RUG"));
    rig.f.Memo20->setText(entry);
    // Taken after the choice and the entry, so that a difference found later can only come from
    // the click. This is why the steps of confirm() are written out here.
    const OperatingState before = rig.f.S;
    MessageCatcher boxes;
    const size_t from = rig.meter.requests.size();
    rig.f.Button2->click();
    // replace() does not scan the inserted text again, so an entry that itself contains %1 appears
    // in the expected message as typed.
    QCOMPARE(boxes.texts,
             QStringList{
                 QStringLiteral("'%1' is not a valid floating point value").replace("%1", entry)});
    spin(450);
    QCOMPARE(rig.meter.sent(0x06, from).size(), 0);
    QCOMPARE(rig.f.S.WritePending, before.WritePending);
    QCOMPARE(rig.f.S.WriteRegister, before.WriteRegister);
    QCOMPARE(rig.f.Memo20->text(), entry);
}

// clang-format off
void TestWriting::notANumberUnderACommaLocale_data()
{
    QTest::addColumn<QString>("entry");
    // Both signs count as a decimal point in this locale, so one of each makes two points and is
    // refused; neither is taken as a thousands separator.
    QTest::newRow("point and comma") << "1.5,5";
    QTest::newRow("comma and point") << "1,5.5";
    QTest::newRow("two points") << "1.2.3";
    QTest::newRow("two commas") << "1,2,3";
}
// clang-format on

void TestWriting::notANumberUnderACommaLocale()
{
    const CommaLocale comma;
    notANumber();
}

void TestWriting::watchdogDropsPendingWrite()
{
    Rig rig;
    QVERIFY(rig.linkUp());
    // Polls are silenced along with echoes, so nothing at all comes back from the meter.
    rig.meter.answerPolls = false;
    rig.meter.echoWrites = false;
    rig.confirm(QStringLiteral("AL-HL"), QStringLiteral("50"));
    QElapsedTimer t;
    t.start();
    // Waits beyond the 5000 ms upper bound, so a watchdog that is somewhat late fails with its
    // measured time.
    waitUntil([&] { return !rig.f.S.WritePending; }, 6000);
    QCOMPARE(rig.f.S.WritePending, 0);
    QVERIFY2(t.elapsed() >= 3500 && t.elapsed() <= 5000, qPrintable(QString::number(t.elapsed())));
    // The entry stays; polling takes over again.
    QCOMPARE(rig.f.Memo20->text(), QStringLiteral("50"));
    const size_t after = rig.meter.requests.size();
    spin(450);
    // Requests are counted, not answers, so this holds although the meter is still silent.
    QVERIFY(rig.meter.sent(0x03, after).size() >= 2);
}

// clang-format off
void TestWriting::typedEntries_data()
{
    using namespace acm;
    QTest::addColumn<bool>("comma");   // under de_DE, else C
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("wire");
    QTest::newRow("de_DE: 1,5 typed") << true << "HI.DEL" << "1,5" << "1,5" << QStringList{req(RegHighDelay, 15)};
    QTest::newRow("de_DE: 1.5 typed") << true << "HI.DEL" << "1.5" << "1.5" << QStringList{req(RegHighDelay, 15)};
    QTest::newRow("de_DE: 12,3 typed, split") << true << "AL-HL" << "12,3" << "12,3" << QStringList{req(RegHighAlarm, 0), req(RegHighAlarm + 1, 123)};
    // Without its comma the entry reads 15, which is 150 tenths and is clamped to 99.
    QTest::newRow("C: a typed comma is dropped") << false << "HI.DEL" << "1,5" << "15" << QStringList{req(RegHighDelay, 99)};
    // Eight characters fill the entry and the ninth key replaces them, leaving ",5", which is 5
    // tenths.
    QTest::newRow("de_DE: ninth key a comma starts anew") << true << "HI.DEL" << "12345678,5" << ",5" << QStringList{req(RegHighDelay, 5)};
}
// clang-format on

// Keys typed into the real entry: the locale's own separator passes as "."
// does, and the number reader takes it.
void TestWriting::typedEntries()
{
    QFETCH(bool, comma);
    QFETCH(QString, choice);
    QFETCH(QString, keys);
    // Declared before the Rig, so the window lives wholly within the changed locale; an empty
    // optional leaves the default alone.
    std::optional<CommaLocale> locale;
    if (comma)
        locale.emplace();
    Rig rig;
    QVERIFY(rig.linkUp());
    rig.choose(choice);
    rig.f.Memo20->setFocus();
    QTest::keyClicks(rig.f.Memo20, keys);
    QTEST(rig.f.Memo20->text(), "field");
    // No choice is passed, since choosing again could clear what was typed.
    const size_t from = rig.confirm(QString(), rig.f.Memo20->text());
    QFETCH(QStringList, wire);
    QCOMPARE(rig.words(from, int(wire.size())), wire);
}

void TestWriting::splitWriteCutShortIsSaid_data()
{
    QTest::addColumn<bool>("byWatchdog");   // else by a new confirm
    QTest::newRow("abandoned by the watchdog") << true;
    QTest::newRow("replaced by a new confirm") << false;
}

// AL-HI held 100.0; -5.0 is confirmed, its high word echoed and its low
// word never: the meter holds 0xFFFF03E8, -6453.6. The design's behaviour
// stays; the log and the recording's hook say so.
void TestWriting::splitWriteCutShortIsSaid()
{
    QFETCH(bool, byWatchdog);
    LogCatcher log;
    Rig rig;
    setS32(rig.meter.regs, acm::RegHighAlarm, 1000);
    QVERIFY(rig.linkUp());
    // Waits until the window shows the old value, because the report expected later combines the
    // new high word with the low word held before.
    QVERIFY(waitUntil([&] { return rig.f.Memo2->text() == QStringLiteral("100"); }, 2000));
    std::vector<std::pair<int, std::optional<int32_t>>> told;
    QObject::connect(&rig.f, &TForm1::writeCutShort,
                     [&](int reg, std::optional<int32_t> held) { told.emplace_back(reg, held); });
    rig.meter.echoWrites = false;
    const size_t from = rig.confirm(QStringLiteral("AL-HL"), QStringLiteral("-5"));
    QCOMPARE(rig.writes(from, 1).value(0), req(acm::RegHighAlarm, 0xFFFF));
    rig.meter.send(hex("01 06 00 00 FF FF 88 7A"));
    QVERIFY(waitUntil([&] { return rig.f.S.HighHalfAcked == 1; }, 2000));
    // Nothing is reported yet: the low word could still be echoed and complete the write.
    QVERIFY(told.empty());
    if (byWatchdog) {
        rig.meter.answerPolls = false;
        QVERIFY(waitUntil([&] { return rig.f.S.WritePending == 0; }, 6000));
    } else {
        rig.confirm(QStringLiteral("DA-HI"), QStringLiteral("1"));
        QCOMPARE(rig.f.S.HighHalfAcked, 0);
    }
    QCOMPARE(told.size(), size_t(1));
    QCOMPARE(told[0].first, acm::RegHighAlarm);
    // New high word 0xFFFF with old low word 0x03E8 (1000) is -65536 + 1000 = -64536 tenths. If no
    // value was reported, value_or gives 0 and the comparison fails.
    QCOMPARE(told[0].second.value_or(0), -64536);
    const QStringList said = log.lines("acmeter.write");
    QCOMPARE(said.size(), 1);
    // The line must name the setting, the word that arrived, the word that did not (0xFFCE, the
    // low half of -50) and the value the meter is left with.
    QVERIFY2(
        said[0].contains(QLatin1String("AL-HI")) && said[0].contains(QLatin1String("0xFFFF")) &&
            said[0].contains(QLatin1String("0xFFCE")) && said[0].contains(QLatin1String("-6453.6")),
        qPrintable(said[0]));
    // A whole split write says nothing more.
    rig.meter.echoWrites = true;
    rig.meter.answerPolls = true;
    // In the second row the DA-HI write is still pending. With echoes on again it completes here,
    // so the next confirm does not replace it.
    QVERIFY(waitUntil([&] { return rig.f.S.WritePending == 0; }, 6000));
    const size_t whole = rig.confirm(QStringLiteral("AL-HL"), QStringLiteral("7"));
    rig.writes(whole, 2);
    QVERIFY(waitUntil([&] { return rig.f.S.WritePending == 0; }, 2000));
    QCOMPARE(told.size(), size_t(1));
}

QTEST_MAIN(TestWriting)
#include "test_writing.moc"
