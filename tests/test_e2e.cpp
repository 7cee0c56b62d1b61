// End to end: the real window and adapter against acmeter-sim, a Modbus
// server built on libmodbus, on a pseudo-terminal.
#include "app/form1.h"
#include "protocol/frame.h"
#include "tests/support/meter_registers.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

namespace {

// Opens the simulator's link in a real window and starts polling, so a test begins with requests
// already due. sim is declared before f, so the window is destroyed first and still has the other
// end of its line while it closes.
struct Rig {
    SimProcess sim;
    TForm1 f;
    explicit Rig(const QStringList &args = {})
    {
        // A QVERIFY here would only leave the constructor and let the test run on without a meter;
        // qFatal ends the whole program.
        if (!sim.start(args))
            qFatal("acmeter-sim did not start");
        f.ComboBox1->setEditText(sim.link());
        f.Button1->click();
        f.Button3->click();
    }
    // 3000 ms is about fifteen polls at 200 ms each, so a single late answer does not fail a wait.
    bool waitFor(const std::function<bool()> &done, int ms = 3000) { return waitUntil(done, ms); }
    // The next good answer after now.
    bool freshAnswer()
    {
        // Cleared by hand, because a 1 left by an earlier answer would end the wait at once.
        f.S.LinkGood = 0;
        return waitFor([&] { return f.S.LinkGood == 1; });
    }
};

}   // namespace

// Each test builds its own Rig, so a simulator mode set in one cannot leak into the next.
// everySettingReadsBack is the exception and keeps one Rig across its rows.
class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void pollsAndLiveDisplay();
    void corruptAnswerPutsLinkLampOut();
    void noiseDoesNotReviveOldAnswer();
    void splitAnswersAreLost();
    void exceptionIsNoAcknowledgement();
    void everySettingReadsBack_data();
    void everySettingReadsBack();
};

void TestEndToEnd::pollsAndLiveDisplay()
{
    Rig rig({QStringLiteral("--static")});
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 1; }));
    // 1300 ms holds six whole periods of 200 ms, which is where the minimum of six requests below
    // comes from.
    spin(1300);
    // Polls every 200 ms: 8 bytes for address 1, CRC computed by us and
    // checked by libmodbus; its answers' CRC computed by libmodbus and
    // checked by us.
    const auto reqs = rig.sim.requests();
    // Also guards the arithmetic below: front, back and the division by size - 1 need at least two
    // requests.
    QVERIFY(reqs.size() >= 6);
    for (const LoggedRequest &r : reqs)
        QCOMPARE(bytesOf(r.bytes), hex("01 03 00 00 00 1A C4 01"));
    // The period over the run, and no tick skipped or doubled: a loaded
    // machine may delay one request without moving the ones after it.
    const double mean = double(reqs.back().us - reqs.front().us) / double(reqs.size() - 1);
    // Times are in microseconds, so the mean may be off by 10 ms. Only the first and last request
    // enter it: seven requests over 1.2 s make six gaps of 200 ms.
    QVERIFY2(std::abs(mean - 200000) < 10000, qPrintable(QString::number(mean)));
    for (size_t k = 1; k < reqs.size(); ++k) {
        const int64_t gap = reqs[k].us - reqs[k - 1].us;
        // A gap must lie between 100 and 300 ms. A skipped tick would show as about 400 ms, a
        // doubled one as nearly 0.
        QVERIFY2(std::abs(gap - 200000) < 100000, qPrintable(QString::number(gap)));
    }
    // Runs the display handler directly, so the texts compared below need not wait for its timer.
    rig.f.Timer2Timer();
    auto &f = rig.f;
    QCOMPARE(f.Memo1->text(), QStringLiteral("50"));   // half of 100 A, held
    QCOMPARE(f.Memo2->text(), QStringLiteral("80"));
    QCOMPARE(f.Memo3->text(), QStringLiteral("-1"));
    QCOMPARE(f.Memo4->text(), QStringLiteral("1"));
    QCOMPARE(f.Memo5->text(), QStringLiteral("10"));
    QCOMPARE(f.Memo8->text(), QStringLiteral("8"));
    QCOMPARE(f.Memo9->text(), QStringLiteral("0.5"));
    QCOMPARE(f.Memo11->text(), QStringLiteral("100"));
    QCOMPARE(f.Memo12->text(), QStringLiteral("1"));
    // With AC_A as input type the CT ratio shows here, and Memo14, which holds the voltage range,
    // stays empty.
    QCOMPARE(f.Memo13->text(), QStringLiteral("100-5"));
    QCOMPARE(f.Memo14->text(), QString());
    QCOMPARE(f.Memo15->text(), QStringLiteral("30"));
    QCOMPARE(f.Memo16->text(), QStringLiteral("AC_A"));
    QCOMPARE(f.Label27->text(), QStringLiteral("A"));
    // The bar counts from 0 mA, not from 4: 12 of 20 mA is 60 percent, while 12 within 4..20 would
    // give 50.
    QCOMPARE(f.ProgressBar1->value(), 60);   // 50 A of 0..100 on 4..20 mA: 12 mA
}

void TestEndToEnd::corruptAnswerPutsLinkLampOut()
{
    Rig rig({QStringLiteral("--static")});
    // The lamp must have been on first, or the 0 awaited below could be just the starting state.
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 1; }));
    QCOMPARE(rig.sim.command("corrupt 1"), QByteArray("OK"));
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 0; }));
    QVERIFY(!rig.f.LinkLamp.isLit());
    // Two more polls fit into 450 ms, and their corrupt answers must not set the flag again.
    spin(450);
    QCOMPARE(rig.f.S.LinkGood, 0);
    QCOMPARE(rig.f.Memo2->text(), QStringLiteral("80"));   // values stay
    QCOMPARE(rig.sim.command("corrupt 0"), QByteArray("OK"));
    QVERIFY(rig.freshAnswer());
}

void TestEndToEnd::noiseDoesNotReviveOldAnswer()
{
    Rig rig({QStringLiteral("--static")});
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 1; }));
    QCOMPARE(rig.sim.command("silent on"), QByteArray("OK"));
    // Gives an answer already on its way time to arrive before the noise is sent.
    spin(300);
    // One noise byte equal to the old answer's first byte.
    QCOMPARE(rig.sim.command("send 01"), QByteArray("OK"));
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 0; }));
    // Set by hand to a known count. Noise taken for an answer would start the count over; further
    // silent ticks may raise it, hence the >= 3 at the end.
    rig.f.S.SilenceTicks = 3;
    QCOMPARE(rig.sim.command("send 01"), QByteArray("OK"));
    spin(300);
    QCOMPARE(rig.f.S.LinkGood, 0);
    QVERIFY(rig.f.S.SilenceTicks >= 3);
}

void TestEndToEnd::splitAnswersAreLost()
{
    Rig rig({QStringLiteral("--static")});
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 1; }));
    QCOMPARE(rig.sim.command("split on"), QByteArray("OK"));
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 0; }));
    // About three polls long: no later piece of a split answer may pass for a whole one.
    spin(600);
    QCOMPARE(rig.f.S.LinkGood, 0);
    QCOMPARE(rig.sim.command("split off"), QByteArray("OK"));
    QVERIFY(rig.freshAnswer());
}

void TestEndToEnd::exceptionIsNoAcknowledgement()
{
    Rig rig({QStringLiteral("--static")});
    QVERIFY(rig.waitFor([&] { return rig.f.S.LinkGood == 1; }));
    QCOMPARE(rig.sim.command("exception on"), QByteArray("OK"));
    rig.f.ComboBox4->setCurrentIndex(rig.f.ComboBox4->findText(QStringLiteral("T.RUG")));
    rig.f.Memo20->setText(QStringLiteral("12"));
    rig.f.Button2->click();
    spin(700);
    // An exception answer leaves the write pending and the entry in its box, even after 700 ms of
    // them.
    QCOMPARE(rig.f.S.WritePending, 1);
    QCOMPARE(rig.f.Memo20->text(), QStringLiteral("12"));
    QCOMPARE(rig.sim.command("exception off"), QByteArray("OK"));
    // No second click is made: the pending write has to go through by itself once the meter
    // accepts it.
    QVERIFY(rig.waitFor([&] { return rig.f.S.WritePending == 0; }));
    // Asks for an answer newer than the acknowledgement, since an older one would still carry the
    // previous 8.
    QVERIFY(rig.freshAnswer());
    QCOMPARE(rig.f.Memo8->text(), QStringLiteral("12"));
}

// clang-format off
void TestEndToEnd::everySettingReadsBack_data()
{
    QTest::addColumn<QStringList>("steps");   // choice, entry, then field=text pairs
    QTest::newRow("AL-HI") << QStringList{"AL-HL", "123.4", "Memo2=123.4"};
    // In tenths this is -19999, so the row checks that the sign survives a setting held in two
    // registers.
    QTest::newRow("AL-HI negative") << QStringList{"AL-HL", "-1999.9", "Memo2=-1999.9"};
    QTest::newRow("HI.off") << QStringList{"HI.OFF", "-2.5", "Memo3=-2.5"};
    QTest::newRow("HI.del") << QStringList{"HI.DEL", "3.3", "Memo4=3.3"};
    QTest::newRow("AL-lo") << QStringList{"AL-LO", "-50", "Memo5=-50"};
    QTest::newRow("lo.off") << QStringList{"LO.OFF", "0.7", "Memo6=0.7"};
    QTest::newRow("lo.del") << QStringList{"LO.DEL", "9.9", "Memo7=9.9"};
    QTest::newRow("t.aug") << QStringList{"T.RUG", "16", "Memo8=16"};
    QTest::newRow("t.sanp") << QStringList{"T.SRNP", "0.25", "Memo9=0.25"};
    QTest::newRow("da-lo") << QStringList{"DA-LO", "5", "Memo10=5"};
    QTest::newRow("da-hi") << QStringList{"DA-HI", "250.5", "Memo11=250.5"};
    QTest::newRow("dp") << QStringList{"DP", "0", "Memo12=0"};
    QTest::newRow("t.erit") << QStringList{"T.ERIT", "45", "Memo15=45"};
    QTest::newRow("CT ratio") << QStringList{"ct:500-5", "", "Memo13=500-5", "Memo14="};
    // Row order matters from here on: the voltage range row relies on the AC_V set by this one,
    // and the CT ratio row above needs the meter still on AC_A.
    QTest::newRow("input type voltage") << QStringList{"AC_V", "", "Memo16=AC_V", "Label27=V", "Memo13="};
    QTest::newRow("voltage range") << QStringList{"volt:480V", "", "Memo14=480V", "Memo13="};
    // Must stay last and keep its name: the test looks for this tag to delete the shared Rig.
    QTest::newRow("input type current") << QStringList{"AC_A", "", "Memo16=AC_A", "Label27=A"};
}
// clang-format on

void TestEndToEnd::everySettingReadsBack()
{
    QFETCH(QStringList, steps);
    // One meter for the whole table: each row starts from the last.
    static Rig *rig = nullptr;
    if (!rig)
        rig = new Rig({QStringLiteral("--static")});
    QVERIFY(rig->waitFor([&] { return rig->f.S.LinkGood == 1; }));
    TForm1 &f = rig->f;
    const QString choice = steps[0];
    // The prefix picks the combo box and is cut off before the search: "ct:500-5" looks for
    // "500-5" in ComboBox9. AC_ belongs to the item's own text and stays.
    if (choice.startsWith(QLatin1String("ct:")))
        f.ComboBox9->setCurrentIndex(f.ComboBox9->findText(choice.mid(3)));
    else if (choice.startsWith(QLatin1String("volt:")))
        f.ComboBox10->setCurrentIndex(f.ComboBox10->findText(choice.mid(5)));
    else if (choice.startsWith(QLatin1String("AC_")))
        f.ComboBox7->setCurrentIndex(f.ComboBox7->findText(choice));
    else
        f.ComboBox4->setCurrentIndex(f.ComboBox4->findText(choice));
    // Rows without an entry still put "1" in the box, so finding it empty later proves that the
    // acknowledgement cleared it.
    f.Memo20->setText(steps[1].isEmpty() ? QStringLiteral("1") : steps[1]);
    f.Button2->click();
    // click() runs its handler before returning and no events are processed in between, so the
    // echo cannot have cleared the flag yet.
    QCOMPARE(f.S.WritePending, 1);
    QVERIFY(rig->waitFor([&] { return f.S.WritePending == 0; }));
    QCOMPARE(f.Memo20->text(), QString());
    QVERIFY(rig->freshAnswer());
    f.Timer2Timer();
    // "Memo2=123.4" splits into the field Memo2 and the text 123.4; "Memo13=" gives an empty text,
    // so that field must be blank.
    for (int k = 2; k < steps.size(); ++k) {
        const QString name = steps[k].section(QLatin1Char('='), 0, 0);
        const QString want = steps[k].section(QLatin1Char('='), 1);
        // A name in the table must belong to a QLabel or a QLineEdit, because whatever is not a
        // label is cast to a line edit unchecked.
        QWidget *w = f.control(name);
        const QString got = qobject_cast<QLabel *>(w) ? static_cast<QLabel *>(w)->text()
                                                      : static_cast<QLineEdit *>(w)->text();
        QCOMPARE(got, want);
    }
    if (QTest::currentDataTag() == QLatin1String("input type current")) {
        // A static pointer does not delete what it points to, and the window has to go before the
        // QApplication does.
        delete rig;
        rig = nullptr;
    }
}

QTEST_MAIN(TestEndToEnd)
#include "test_e2e.moc"
