// acmeter-cli, the real binary, against acmeter-sim on a pseudo-terminal:
// what it prints, its exit status, and the frames the meter received.
#include "protocol/frame.h"
#include "protocol/reading.h"
#include "protocol/register_map.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QtTest>

#include <csignal>
#include <unistd.h>

#ifndef ACMETER_CLI_PATH
#error "ACMETER_CLI_PATH must name the acmeter-cli binary"
#endif

using namespace acm;

namespace {

// acmeter-cli run to its end, with no display.
Finished cli(const QStringList &args, int waitMs = 20000)
{
    return runToEnd(QStringLiteral(ACMETER_CLI_PATH), args, waitMs);
}

QList<QByteArray> requestsSeen(const SimProcess &sim)
{
    QList<QByteArray> out;
    for (const LoggedRequest &r : sim.requests())
        out << bytesOf(r.bytes);
    return out;
}

// A simulator holding the registers of plausibleMeter(), so that every
// value a test looks for is known.
bool startPlausible(SimProcess &sim, const QStringList &args = {})
{
    return sim.start(QStringList{QStringLiteral("--static")} + args) &&
        sim.holdRegisters(plausibleMeter());
}

// A running acmeter-cli whose stdout lines are read as they come.
class Watcher {
public:
    explicit Watcher(const QStringList &args)
    {
        proc.setProcessEnvironment(withoutDisplay());
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] {
            buffer += proc.readAllStandardOutput();
            qsizetype eol;
            while ((eol = buffer.indexOf('\n')) >= 0) {
                got << buffer.left(eol + 1);
                buffer.remove(0, eol + 1);
            }
        });
        proc.start(QStringLiteral(ACMETER_CLI_PATH), args);
        proc.waitForStarted();
    }
    bool waitForLines(int n, int ms = 5000)
    {
        return waitUntil([&] { return got.size() >= n; }, ms);
    }
    // utime + stime of the process, in seconds.
    double cpuSeconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(proc.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
        return (f.value(11).toLongLong() + f.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }

    KilledAtEnd proc;
    QList<QByteArray> got;   // whole lines, with their line ends

private:
    QByteArray buffer;
};

}   // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void helpAndVersionWithoutDisplay();
    void noWidgetsLoaded();
    void listPortsAsAcmeter();
    void portThatDoesNotOpen();
    void readEqualsTheModel();
    void setWritesWhatTheWindowWould_data();
    void setWritesWhatTheWindowWould();
    void rangeItemOfTheOtherInputWritesNothing();
    void silentMeterExitsWithinTheTimeout();
    void exceptionAnswerGivesItsCode();
    void badCrcEveryTime();
    void severalAddresses();
    void watchUntilSignal_data();
    void watchUntilSignal();
    void watchCsvAsRecorded();
    void watchLinkLostAndBack();
    void watchVanishedDeviceDoesNotSpin();
    void watchNoAnswerRecords_data();
    void watchNoAnswerRecords();
    void conditionOfTheMeter_data();
    void conditionOfTheMeter();
    void rawRegisters();
    void traceOnStderr();
    void outputThatFails_data();
    void outputThatFails();
    void closedPipeEndsQuietly_data();
    void closedPipeEndsQuietly();
    void shortTimeoutAnswersAtOnce();
    void junkBeforeAnAnswer();
    void writeReadBack_data();
    void writeReadBack();
    void wrongAnswersAreNamed_data();
    void wrongAnswersAreNamed();
    void badInput_data();
    void badInput();
};

void TestCli::helpAndVersionWithoutDisplay()
{
    const Finished help = cli({QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    QCOMPARE(help.err, QByteArray());
    QVERIFY2(help.out.startsWith("Usage: acmeter-cli [options] COMMAND\n"), help.out.constData());
    for (const char *item : {"--port <NAME>",
                             "--baud <N>",
                             "--parity <none|odd|even>",
                             "--address <N[,N...]>",
                             "--timeout <MS>",
                             "--interval <MS>",
                             "--csv",
                             "\n  read ",
                             "\n  watch [--interval MS] [--csv]\n",
                             "\n  set [--strict] [--no-verify] NAME VALUE\n",
                             "--trace",
                             "--strict",
                             "--no-verify",
                             "\n  read-registers START COUNT\n",
                             "\n  write-register REG VALUE\n",
                             "\n  list-ports ",
                             "Exit status:",
                             "\n  1  a meter did not answer",
                             "\n  2  bad usage",
                             "\n  3  the port or gateway cannot be opened\n"})
        QVERIFY2(help.out.contains(item), item);
    // Every setting with its limits and step, as the register table has them.
    for (int code = 0; code < CodeCount; ++code) {
        const RegisterRow *row = rowForCode(code);
        if (!row || !row->selector)
            continue;
        const QByteArray line = QByteArray("\n  ") + row->selector;
        const QByteArray limits = QByteArray::fromStdString(
            decimalText(row->lowest, row->scale) + " to " + decimalText(row->highest, row->scale) +
            ", in steps of " + decimalText(1, row->scale));
        const qsizetype at = help.out.indexOf(line + ' ');
        QVERIFY2(at >= 0, row->selector);
        QVERIFY2(help.out.mid(at, help.out.indexOf('\n', at + 1) - at).contains(limits),
                 limits.constData());
    }
    const Finished version = cli({QStringLiteral("--version")});
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, QByteArray("acmeter-cli " ACMETER_VERSION "\n"));
}

// No widgets and no GUI library: the tool runs where no display exists.
void TestCli::noWidgetsLoaded()
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(ACMETER_CLI_PATH)});
    QVERIFY(ldd.waitForFinished());
    const QByteArray libraries = ldd.readAllStandardOutput();
    QVERIFY2(libraries.contains("libQt6Core.so"), libraries.constData());
    QVERIFY2(libraries.contains("libQt6SerialPort.so"), libraries.constData());
    QVERIFY2(!libraries.contains("libQt6Widgets"), libraries.constData());
    QVERIFY2(!libraries.contains("libQt6Gui"), libraries.constData());
}

void TestCli::listPortsAsAcmeter()
{
    Finished ours = cli({QStringLiteral("list-ports")});
    const Finished acmeter =
        runToEnd(QStringLiteral(ACMETER_PATH), {QStringLiteral("--list-ports")}, 30000);
    QVERIFY(acmeter.status != -1);
    QCOMPARE(ours.status, 0);
    QCOMPARE(ours.out, acmeter.out);
    QCOMPARE(ours.err.replace("acmeter-cli:", "acmeter:"), acmeter.err);
}

// The adapter's reason, naming the port, as this program's one line, and
// status 3: not a meter's failure.
void TestCli::portThatDoesNotOpen()
{
    const Finished r = cli(
        {QStringLiteral("--port"), QStringLiteral("/dev/ttyACMEmissing"), QStringLiteral("read")});
    QCOMPARE(r.status, 3);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err,
             QByteArray("acmeter-cli: cannot open /dev/ttyACMEmissing: No such file or "
                        "directory\n"));
}

// One poll, one JSON object: the model's registers under the window's
// names, decoded by the window's rules.
void TestCli::readEqualsTheModel()
{
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("read")});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(outputLines(r.out).size(), 1);
    const QJsonObject o = jsonOf(r.out.trimmed());
    const QDateTime time =
        QDateTime::fromString(o.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    QVERIFY(time.isValid());
    QCOMPARE(time.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(time.msecsTo(QDateTime::currentDateTimeUtc())) < 10000);
    QVERIFY(o.value(QLatin1String("time")).toString().endsWith(QLatin1String("Z")));
    const QVariantMap expected{
        {"address", 1},  {"event", "reading"}, {"shown", "12.3"},       {"value", 12.3},
        {"unit", "A"},   {"input", "AC_A"},    {"range", "100-5"},      {"alarm", "none"},
        {"bar", 75},     {"AL-HI", 80},        {"HI.off", -1},          {"HI.del", 1},
        {"AL-lo", 10},   {"lo.off", 1},        {"lo.del", 1},           {"t.aug", 8},
        {"t.sanp", 0.5}, {"da-lo", 0},         {"da-hi", 100},          {"dp", 1},
        {"t.erit", 30},  {"ON/OF", 0},         {"condition", "normal"},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(o.value(it.key()).toVariant() == it.value(), qPrintable(it.key()));
    QCOMPARE(o.size(), expected.size() + 1);
    QCOMPARE(requestsSeen(sim), QList<QByteArray>{hex("01 03 00 00 00 1A C4 01")});
}

// clang-format off
void TestCli::setWritesWhatTheWindowWould_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("frames");   // every request, in order
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QByteArray>("warned");          // stderr: what the entry rule changed
    QTest::addColumn<QString>("key");                // read back afterwards
    QTest::addColumn<QVariant>("readBack");
    const QByteArray poll = hex("01 03 00 00 00 1A C4 01");

    QTest::newRow("split, clamped") << QStringList{"set", "AL-HL", "12345"}
        << QList<QByteArray>{hex("01 06 00 00 00 01 48 0A"), hex("01 06 00 01 86 9F FA 02"), poll}
        << QByteArray("address 1: AL-HL = 9999.9 (register 0 = 0x0001, register 1 = 0x869F)\n")
        << QByteArray("acmeter-cli: AL-HL 12345 is above the limit 9999.9; writing 9999.9\n")
        << "AL-HI" << QVariant(9999.9);
    QTest::newRow("split, below the limit") << QStringList{"set", "AL-LO", "-50000"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegLowAlarm, 0xFF, 0xFF)), bytesOf(writeRequest(1, RegLowAlarm + 1, 0xB1, 0xE1)), poll}
        << QByteArray("address 1: AL-LO = -1999.9 (register 4 = 0xFFFF, register 5 = 0xB1E1)\n")
        << QByteArray("acmeter-cli: AL-LO -50000 is below the limit -1999.9; writing -1999.9\n")
        << "AL-lo" << QVariant(-1999.9);
    QTest::newRow("split, negative") << QStringList{"set", "DA-LO", "-1.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegOutputLow, 0xFF, 0xFF)), bytesOf(writeRequest(1, RegOutputLow + 1, 0xFF, 0xF1)), poll}
        << QByteArray("address 1: DA-LO = -1.5 (register 10 = 0xFFFF, register 11 = 0xFFF1)\n")
        << QByteArray() << "da-lo" << QVariant(-1.5);
    QTest::newRow("single, negative") << QStringList{"set", "HI.OFF", "-5"}
        << QList<QByteArray>{hex("01 06 00 02 FF CE E8 6E"), poll}
        << QByteArray("address 1: HI.OFF = -5 (register 2 = 0xFFCE)\n")
        << QByteArray() << "HI.off" << QVariant(-5);
    QTest::newRow("positive where only 0 and below are") << QStringList{"set", "HI.OFF", "2.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegHighOff, 0, 0)), poll}
        << QByteArray("address 1: HI.OFF = 0 (register 2 = 0x0000)\n")
        << QByteArray("acmeter-cli: HI.OFF 2.5 is above the limit 0; writing 0\n")
        << "HI.off" << QVariant(0);
    QTest::newRow("half to even") << QStringList{"set", "T.RUG", "2.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegAveraging, 0, 2)), poll}
        << QByteArray("address 1: T.RUG = 2 (register 8 = 0x0002)\n")
        << QByteArray("acmeter-cli: T.RUG 2.5 is finer than the resolution 1; writing 2\n")
        << "t.aug" << QVariant(2);
    QTest::newRow("rounded to a tenth") << QStringList{"set", "AL-HL", "85.55"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegHighAlarm, 0, 0)), bytesOf(writeRequest(1, RegHighAlarm + 1, 0x03, 0x58)), poll}
        << QByteArray("address 1: AL-HL = 85.6 (register 0 = 0x0000, register 1 = 0x0358)\n")
        << QByteArray("acmeter-cli: AL-HL 85.55 is finer than the resolution 0.1; writing 85.6\n")
        << "AL-HI" << QVariant(85.6);
    QTest::newRow("by mnemonic, any case") << QStringList{"set", "t.sanp", "0.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegSampling, 0, 50)), poll}
        << QByteArray("address 1: T.SRNP = 0.5 (register 9 = 0x0032)\n")
        << QByteArray() << "t.sanp" << QVariant(0.5);
    QTest::newRow("whole, clamped") << QStringList{"set", "T.ERIT", "75"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegReturnTime, 0, 60)), poll}
        << QByteArray("address 1: T.ERIT = 60 (register 20 = 0x003C)\n")
        << QByteArray("acmeter-cli: T.ERIT 75 is above the limit 60; writing 60\n")
        << "t.erit" << QVariant(60);
    QTest::newRow("strict, exact value") << QStringList{"set", "--strict", "AL-HL", "85.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegHighAlarm, 0, 0)), bytesOf(writeRequest(1, RegHighAlarm + 1, 0x03, 0x57)), poll}
        << QByteArray("address 1: AL-HL = 85.5 (register 0 = 0x0000, register 1 = 0x0357)\n")
        << QByteArray() << "AL-HI" << QVariant(85.5);
    // Rounding is read off the decimal text: a digit far past the
    // resolution is still rounding, trailing zeros and an exponent are not.
    QTest::newRow("a digit far past the resolution") << QStringList{"set", "AL-HL", "80.00000000001"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegHighAlarm, 0, 0)), bytesOf(writeRequest(1, RegHighAlarm + 1, 0x03, 0x20)), poll}
        << QByteArray("address 1: AL-HL = 80 (register 0 = 0x0000, register 1 = 0x0320)\n")
        << QByteArray("acmeter-cli: AL-HL 80.00000000001 is finer than the resolution 0.1; writing 80\n")
        << "AL-HI" << QVariant(80);
    QTest::newRow("strict, trailing zeros and an exponent") << QStringList{"set", "--strict", "AL-HL", "8.5500000e1"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegHighAlarm, 0, 0)), bytesOf(writeRequest(1, RegHighAlarm + 1, 0x03, 0x57)), poll}
        << QByteArray("address 1: AL-HL = 85.5 (register 0 = 0x0000, register 1 = 0x0357)\n")
        << QByteArray() << "AL-HI" << QVariant(85.5);
    QTest::newRow("no read-back") << QStringList{"set", "T.ERIT", "45", "--no-verify"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegReturnTime, 0, 45))}
        << QByteArray("address 1: T.ERIT = 45 (register 20 = 0x002D)\n")
        << QByteArray() << "t.erit" << QVariant(45);
    QTest::newRow("CT item, after a poll") << QStringList{"set", "CT", "200-5"}
        << QList<QByteArray>{poll, bytesOf(writeRequest(1, RegRange, 0, 4)), poll}
        << QByteArray("address 1: CT = 200-5 (register 16 = 0x0004)\n")
        << QByteArray() << "range" << QVariant("200-5");
    QTest::newRow("input type") << QStringList{"set", "INPUT", "AC_V"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegInputType, 0, 1)), poll}
        << QByteArray("address 1: INPUT = AC_V (register 17 = 0x0001)\n")
        << QByteArray() << "unit" << QVariant("V");
}
// clang-format on

// The window's clamping, scaling and rounding, said on stderr when they
// change the value; its split order, exactly its frames on the wire, and a
// poll that reads the value back; the meter holds the new value.
void TestCli::setWritesWhatTheWindowWould()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, printed);
    QFETCH(QByteArray, warned);
    QFETCH(QString, key);
    QFETCH(QVariant, readBack);
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    const Finished r = cli(QStringList{QStringLiteral("--port"), sim.link()} + args);
    QCOMPARE(r.err, warned);
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, printed);
    QCOMPARE(requestsSeen(sim), frames);

    const Finished back = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("read")});
    QCOMPARE(back.status, 0);
    QCOMPARE(jsonOf(back.out.trimmed()).value(key).toVariant(), readBack);
}

// A CT position on a meter that measures voltage would set a voltage range:
// the meter is asked first, and nothing is written.
void TestCli::rangeItemOfTheOtherInputWritesNothing()
{
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    QCOMPARE(sim.command("set 17 1"), QByteArray("OK"));
    const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("set"),
                            QStringLiteral("CT"), QStringLiteral("100-5")});
    QCOMPARE(r.status, 2);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(outputLines(r.err).size(), 1);
    QVERIFY2(r.err.contains("measures voltage") && r.err.contains("VOLT"), r.err.constData());
    QCOMPARE(requestsSeen(sim), QList<QByteArray>{hex("01 03 00 00 00 1A C4 01")});
}

// Three tries, each within the timeout, then a no-answer record and status
// 1; a split write never sends its low word when the high word got no echo.
void TestCli::silentMeterExitsWithinTheTimeout()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--silent")}));
    const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                            QStringLiteral("300"), QStringLiteral("read")});
    QCOMPARE(r.status, 1);
    QCOMPARE(outputLines(r.out).size(), 1);
    const QJsonObject o = jsonOf(r.out);
    QCOMPARE(o.keys(), (QStringList{"address", "event", "time"}));
    QCOMPARE(o.value(QLatin1String("event")).toString(), QStringLiteral("no-answer"));
    QCOMPARE(o.value(QLatin1String("address")).toInt(), 1);
    QCOMPARE(r.err,
             QByteArray("acmeter-cli: meter 1 did not answer the poll within 300 ms, 3 tries\n"));
    QVERIFY2(r.ms >= 850 && r.ms < 4000, qPrintable(QString::number(r.ms)));
    QCOMPARE(requestsSeen(sim), QList<QByteArray>(3, hex("01 03 00 00 00 1A C4 01")));

    // One try asked for: one request, and the words for one.
    const Finished once = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                               QStringLiteral("300"), QStringLiteral("--tries"),
                               QStringLiteral("1"), QStringLiteral("read")});
    QCOMPARE(once.status, 1);
    QCOMPARE(once.err,
             QByteArray("acmeter-cli: meter 1 did not answer the poll within 300 ms, 1 try\n"));
    QCOMPARE(requestsSeen(sim).size(), 4);

    const size_t before = sim.requests().size();
    const Finished w = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                            QStringLiteral("200"), QStringLiteral("set"), QStringLiteral("AL-HL"),
                            QStringLiteral("1")});
    QCOMPARE(w.status, 1);
    QVERIFY2(w.err.contains("high word of AL-HL (register 0)"), w.err.constData());
    QCOMPARE(requestsSeen(sim).mid(int(before)),
             QList<QByteArray>(3, bytesOf(writeRequest(1, RegHighAlarm, 0, 0))));
}

void TestCli::exceptionAnswerGivesItsCode()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--exception")}));
    for (const QStringList &command : {QStringList{"read"}, QStringList{"set", "HI.DEL", "2"}}) {
        const size_t before = sim.requests().size();
        const Finished r = cli(QStringList{QStringLiteral("--port"), sim.link()} + command);
        QCOMPARE(r.status, 1);
        // read gives its record of no reading; set prints only what it wrote.
        QCOMPARE(r.out.contains("\"event\":\"no-answer\""), command.first() == "read");
        QCOMPARE(outputLines(r.out).size(), command.first() == "read" ? 1 : 0);
        QCOMPARE(outputLines(r.err).size(), 1);
        QVERIFY2(r.err.contains("exception 04 (server device failure)"), r.err.constData());
        // The meter refused: asking again would not change its mind.
        QCOMPARE(sim.requests().size(), before + 1);
    }
}

void TestCli::badCrcEveryTime()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--corrupt-every"), QStringLiteral("1")}));
    const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("read")});
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, QByteArray("acmeter-cli: meter 1 answered the poll with a bad CRC, 3 tries\n"));
    QCOMPARE(sim.requests().size(), size_t(3));
}

// Meters on one line are asked in turn; every record names its meter, and
// a meter that does not answer spoils only its own record.
void TestCli::severalAddresses()
{
    SimProcess sim;
    QVERIFY(sim.start(
        {QStringLiteral("--static"), QStringLiteral("--address"), QStringLiteral("1,2,3")}));
    QCOMPARE(sim.command("set 20 41 2"), QByteArray("OK"));
    QCOMPARE(sim.command("set 20 42 3"), QByteArray("OK"));
    const QStringList port{QStringLiteral("--port"), sim.link()};

    Finished r = cli(port + QStringList{"--address", "1,2,3", "read"});
    QCOMPARE(r.status, 0);
    QList<QByteArray> got = outputLines(r.out);
    QCOMPARE(got.size(), 3);
    const int terit[] = {30, 41, 42};
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(jsonOf(got[k]).value(QLatin1String("address")).toInt(), k + 1);
        QCOMPARE(jsonOf(got[k]).value(QLatin1String("t.erit")).toInt(), terit[k]);
    }
    QCOMPARE(requestsSeen(sim),
             (QList<QByteArray>{bytesOf(pollRequest(1)), bytesOf(pollRequest(2)),
                                bytesOf(pollRequest(3))}));

    r = cli(port + QStringList{"--address", "9,3", "--timeout", "200", "read"});
    QCOMPARE(r.status, 1);
    got = outputLines(r.out);
    QCOMPARE(got.size(), 2);
    QCOMPARE(jsonOf(got[0]).value(QLatin1String("address")).toInt(), 9);
    QCOMPARE(jsonOf(got[0]).value(QLatin1String("event")).toString(), QStringLiteral("no-answer"));
    QCOMPARE(jsonOf(got[1]).value(QLatin1String("address")).toInt(), 3);
    QCOMPARE(jsonOf(got[1]).value(QLatin1String("event")).toString(), QStringLiteral("reading"));
    QVERIFY2(r.err.startsWith("acmeter-cli: meter 9 did not answer"), r.err.constData());

    r = cli(port + QStringList{"--address", "2,3", "set", "T.ERIT", "50"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out,
             QByteArray("address 2: T.ERIT = 50 (register 20 = 0x0032)\n"
                        "address 3: T.ERIT = 50 (register 20 = 0x0032)\n"));
    r = cli(port + QStringList{"--address", "1,2,3", "read"});
    got = outputLines(r.out);
    QCOMPARE(got.size(), 3);
    QCOMPARE(jsonOf(got[0]).value(QLatin1String("t.erit")).toInt(), 30);
    QCOMPARE(jsonOf(got[1]).value(QLatin1String("t.erit")).toInt(), 50);
    QCOMPARE(jsonOf(got[2]).value(QLatin1String("t.erit")).toInt(), 50);
}

void TestCli::watchUntilSignal_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A JSON object per line and per meter, a round every interval, and a
// clean stop on the signal.
void TestCli::watchUntilSignal()
{
    QFETCH(int, sig);
    SimProcess sim;
    QVERIFY(sim.start(
        {QStringLiteral("--static"), QStringLiteral("--address"), QStringLiteral("1,2")}));
    Watcher w({QStringLiteral("--port"), sim.link(), QStringLiteral("--address"),
               QStringLiteral("1,2"), QStringLiteral("watch"), QStringLiteral("--interval"),
               QStringLiteral("400")});
    QVERIFY(w.waitForLines(6, 8000));
    ::kill(pid_t(w.proc.processId()), sig);
    QElapsedTimer t;
    t.start();
    QVERIFY(w.proc.waitForFinished(3000));
    QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(w.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(w.proc.exitCode(), 0);

    QList<QDateTime> times;
    for (int k = 0; k < 6; ++k) {
        const QJsonObject o = jsonOf(w.got[k]);
        QCOMPARE(o.value(QLatin1String("event")).toString(), QStringLiteral("reading"));
        QCOMPARE(o.value(QLatin1String("address")).toInt(), k % 2 + 1);
        QCOMPARE(o.value(QLatin1String("shown")).toString(), QStringLiteral("50"));
        times << QDateTime::fromString(o.value(QLatin1String("time")).toString(),
                                       Qt::ISODateWithMs);
    }
    // Rounds start 400 ms apart; each meter is asked once a round.
    for (int k = 2; k < 6; ++k) {
        const qint64 gap = times[k - 2].msecsTo(times[k]);
        QVERIFY2(gap > 300 && gap < 800, qPrintable(QString::number(gap)));
    }
}

// --csv writes what acmeter --record writes: its header, then its rows.
void TestCli::watchCsvAsRecorded()
{
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    Watcher w({QStringLiteral("--port"), sim.link(), QStringLiteral("watch"),
               QStringLiteral("--csv"), QStringLiteral("--interval"), QStringLiteral("200")});
    QVERIFY(w.waitForLines(3));
    QCOMPARE(w.got[0], QByteArray::fromStdString(csvHeader()));
    for (int k = 1; k < 3; ++k) {
        QVERIFY(w.got[k].endsWith("\r\n"));
        QVERIFY2(w.got[k].mid(24).startsWith(",1,reading,12.3,12.3,A,AC_A,100-5,none,75,80,-1,1,"
                                             "10,1,1,8,0.5,0,100,1,30,0,normal\r\n"),
                 w.got[k].constData());
    }
}

// A meter that falls silent is lost once (not at every round), and back
// with its first answer.
void TestCli::watchLinkLostAndBack()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    Watcher w({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
               QStringLiteral("150"), QStringLiteral("watch"), QStringLiteral("--interval"),
               QStringLiteral("100")});
    QVERIFY(w.waitForLines(2));
    QCOMPARE(sim.command("silent on"), QByteArray("OK"));
    const auto has = [&](const char *event) {
        for (const QByteArray &l : std::as_const(w.got))
            if (jsonOf(l).value(QLatin1String("event")).toString() == QLatin1String(event))
                return true;
        return false;
    };
    QVERIFY(waitUntil([&] { return has("link-lost"); }, 5000));
    spin(1500);   // several more rounds without an answer
    QCOMPARE(sim.command("silent off"), QByteArray("OK"));
    QVERIFY(waitUntil([&] { return has("link-back"); }, 5000));
    QVERIFY(w.waitForLines(int(w.got.size()) + 1));

    QStringList events;
    for (const QByteArray &l : std::as_const(w.got))
        events << jsonOf(l).value(QLatin1String("event")).toString();
    // A no-answer record for every silent round, the first before the loss.
    QVERIFY2(events.count(QStringLiteral("no-answer")) >= 3, qPrintable(events.join(' ')));
    events.removeDuplicates();   // in the order of their first line
    QCOMPARE(events, (QStringList{"reading", "no-answer", "link-lost", "link-back"}));
    QCOMPARE(std::count_if(w.got.cbegin(), w.got.cend(),
                           [](const QByteArray &l) { return l.contains("link-lost"); }),
             1);
    const int back = int(std::find_if(w.got.cbegin(), w.got.cend(),
                                      [](const QByteArray &l) { return l.contains("link-back"); }) -
                         w.got.cbegin());
    QVERIFY(jsonOf(w.got.value(back + 1)).value(QLatin1String("event")) ==
            QLatin1String("reading"));
    const QByteArray err = w.proc.readAllStandardError();
    QCOMPARE(err.count("did not answer"), 1);
}

// The adapter lets go of a vanished device and is told of its return: the
// tool waits meanwhile instead of spinning, and goes on when it is back.
void TestCli::watchVanishedDeviceDoesNotSpin()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    Watcher w({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
               QStringLiteral("200"), QStringLiteral("watch"), QStringLiteral("--interval"),
               QStringLiteral("0")});
    QVERIFY(w.waitForLines(2));
    QCOMPARE(sim.command("unplug"), QByteArray("OK"));
    spin(500);
    const double before = w.cpuSeconds();
    spin(3000);
    const double used = w.cpuSeconds() - before;
    QVERIFY2(used < 0.3, qPrintable(QString::number(used)));
    QCOMPARE(w.proc.state(), QProcess::Running);
    QVERIFY(std::any_of(w.got.cbegin(), w.got.cend(),
                        [](const QByteArray &l) { return l.contains("link-lost"); }));
    QVERIFY(w.got.last().contains("no-answer"));
    const int seen = int(w.got.size());
    QCOMPARE(sim.command("plug"), QByteArray("OK"));
    const auto back = [&] {
        for (int k = seen; k < w.got.size(); ++k)
            if (w.got[k].contains("link-back"))
                return k;
        return -1;
    };
    QVERIFY(waitUntil([&] { return back() >= 0 && w.got.size() > back() + 1; }, 5000));
    QVERIFY(w.got[back() + 1].contains("\"reading\""));
}

void TestCli::watchNoAnswerRecords_data()
{
    QTest::addColumn<bool>("csv");
    QTest::newRow("JSON") << false;
    QTest::newRow("CSV") << true;
}

// A meter that never answered is a record every round, not a silence; and
// a watch in which no meter ever answered ends with status 1.
void TestCli::watchNoAnswerRecords()
{
    QFETCH(bool, csv);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--silent")}));
    QStringList args{"--port", sim.link(), "--timeout", "100", "watch", "--interval", "100"};
    if (csv)
        args << QStringLiteral("--csv");
    Watcher w(args);
    const int records = csv ? 4 : 3;   // the header first
    QVERIFY(w.waitForLines(records, 8000));
    ::kill(pid_t(w.proc.processId()), SIGINT);
    QVERIFY(w.proc.waitForFinished(3000));
    QCOMPARE(w.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(w.proc.exitCode(), 1);
    for (int k = csv ? 1 : 0; k < records; ++k) {
        if (csv) {
            QVERIFY2(w.got[k].mid(24).startsWith(",1,no-answer,,"), w.got[k].constData());
            QCOMPARE(w.got[k].count(','), w.got[0].count(','));
        } else {
            const QJsonObject o = jsonOf(w.got[k]);
            QCOMPARE(o.value(QLatin1String("event")).toString(), QStringLiteral("no-answer"));
            QCOMPARE(o.value(QLatin1String("address")).toInt(), 1);
        }
    }
    // Never answered: nothing was lost, so no link-lost.
    for (const QByteArray &l : std::as_const(w.got))
        QVERIFY(!l.contains("link-lost"));
    QCOMPARE(w.proc.readAllStandardError().count("did not answer"), 1);
}

// clang-format off
void TestCli::conditionOfTheMeter_data()
{
    QTest::addColumn<QByteArrayList>("commands");   // to the simulator
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("alarm");
    QTest::newRow("normal") << QByteArrayList{} << "12.3" << "normal" << "none";
    QTest::newRow("meter fault") << QByteArrayList{"set 23 3"} << "Acder" << "fault" << "none";
    // 100000 and -20000 with dp 0: beyond what the display can show
    QTest::newRow("over range") << QByteArrayList{"set 15 0", "set 21 1", "set 22 34464"} << "Disph" << "over-range" << "none";
    QTest::newRow("under range") << QByteArrayList{"set 15 0", "set 21 65535", "set 22 45536"} << "Displ" << "under-range" << "none";
    QTest::newRow("high alarm is no condition") << QByteArrayList{"set 23 2"} << "12.3" << "normal" << "high";
}
// clang-format on

// The meter's own condition is a field a collector can filter on; the
// alarm keeps meaning the lamps.
void TestCli::conditionOfTheMeter()
{
    QFETCH(QByteArrayList, commands);
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    for (const QByteArray &c : commands)
        QCOMPARE(sim.command(c), QByteArray("OK"));
    const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("read")});
    QCOMPARE(r.status, 0);
    const QJsonObject o = jsonOf(r.out.trimmed());
    QTEST(o.value(QLatin1String("shown")).toString(), "shown");
    QTEST(o.value(QLatin1String("condition")).toString(), "condition");
    QTEST(o.value(QLatin1String("alarm")).toString(), "alarm");
}

// Raw registers for commissioning: function 3 and 6 as they are, a record
// per address, the echo as the only proof of a write, an exception by its
// code.
void TestCli::rawRegisters()
{
    SimProcess sim;
    QVERIFY(sim.start(
        {QStringLiteral("--static"), QStringLiteral("--address"), QStringLiteral("1,2")}));
    QVERIFY(sim.holdRegisters(plausibleMeter()));
    const QStringList port{QStringLiteral("--port"), sim.link()};

    Finished r = cli(port + QStringList{"read-registers", "0", "26"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.err, QByteArray());
    QJsonObject o = jsonOf(r.out.trimmed());
    QCOMPARE(o.keys(), (QStringList{"address", "event", "registers", "start", "time"}));
    QCOMPARE(o.value(QLatin1String("event")).toString(), QStringLiteral("registers"));
    QCOMPARE(o.value(QLatin1String("start")).toInt(), 0);
    QVariantList expected;
    for (const uint16_t v : plausibleMeter())
        expected << int(v);
    QCOMPARE(o.value(QLatin1String("registers")).toArray().toVariantList(), expected);
    QCOMPARE(requestsSeen(sim), QList<QByteArray>{hex("01 03 00 00 00 1A C4 01")});

    // A silent address is a record too, and status 1.
    r = cli(port +
            QStringList{"--address", "1,7", "--timeout", "150", "read-registers", "20", "1"});
    QCOMPARE(r.status, 1);
    QList<QByteArray> got = outputLines(r.out);
    QCOMPARE(got.size(), 2);
    QCOMPARE(jsonOf(got[0]).value(QLatin1String("registers")).toArray().toVariantList(),
             QVariantList{30});
    QCOMPARE(jsonOf(got[1]).value(QLatin1String("event")).toString(), QStringLiteral("no-answer"));
    QCOMPARE(jsonOf(got[1]).value(QLatin1String("address")).toInt(), 7);

    size_t before = sim.requests().size();
    r = cli(port + QStringList{"--address", "1,2", "write-register", "20", "45"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out,
             QByteArray("address 1: register 20 = 0x002D\naddress 2: register 20 = 0x002D\n"));
    QCOMPARE(requestsSeen(sim).mid(int(before)),
             (QList<QByteArray>{bytesOf(writeRequest(1, 20, 0, 45)),
                                bytesOf(writeRequest(2, 20, 0, 45))}));
    r = cli(port + QStringList{"write-register", "3", "-2"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QByteArray("address 1: register 3 = 0xFFFE\n"));
    r = cli(port + QStringList{"--address", "2", "read-registers", "3", "1"});
    QCOMPARE(jsonOf(r.out.trimmed()).value(QLatin1String("registers")).toArray().toVariantList(),
             QVariantList{plausibleMeter()[3]});
    r = cli(port + QStringList{"read-registers", "20", "1"});
    QCOMPARE(jsonOf(r.out.trimmed()).value(QLatin1String("registers")).toArray().toVariantList(),
             QVariantList{45});

    // Registers the meter does not have: its exception, by code, once; on
    // stdout too, since the meter did answer.
    for (const QStringList &command :
         {QStringList{"write-register", "300", "5"}, QStringList{"read-registers", "200", "2"}}) {
        before = sim.requests().size();
        r = cli(port + command);
        QCOMPARE(r.status, 1);
        QCOMPARE(outputLines(r.err).size(), 1);
        QVERIFY2(r.err.contains("exception 02 (illegal data address)"), r.err.constData());
        QCOMPARE(sim.requests().size(), before + 1);
        if (command.first() == QLatin1String("write-register")) {
            QCOMPARE(r.out, QByteArray("address 1: register 300 refused with exception 2\n"));
        } else {
            o = jsonOf(r.out.trimmed());
            QCOMPARE(o.keys(), (QStringList{"address", "code", "event", "time"}));
            QCOMPARE(o.value(QLatin1String("event")).toString(), QStringLiteral("exception"));
            QCOMPARE(o.value(QLatin1String("code")).toInt(), 2);
            QCOMPARE(o.value(QLatin1String("address")).toInt(), 1);
        }
    }
}

// --trace: every frame on stderr, in hex, as the window's --trace logs
// them; stdout keeps only the data.
void TestCli::traceOnStderr()
{
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    const Finished r = cli(
        {QStringLiteral("--port"), sim.link(), QStringLiteral("--trace"), QStringLiteral("read")});
    QCOMPARE(r.status, 0);
    QCOMPARE(outputLines(r.out).size(), 1);
    QCOMPARE(jsonOf(r.out.trimmed()).value(QLatin1String("event")).toString(),
             QStringLiteral("reading"));
    const QList<QByteArray> err = outputLines(r.err);
    QCOMPARE(err.size(), 2);
    QVERIFY2(QRegularExpression(QStringLiteral("^acmeter-cli: acmeter.wire: \\d+ tx "
                                               "01 03 00 00 00 1A C4 01$"))
                 .match(QString::fromLatin1(err[0]))
                 .hasMatch(),
             err[0].constData());
    const QByteArray rx = "rx " + hexOf(answerFrame(plausibleMeter())).toLatin1();
    QVERIFY2(err[1].startsWith("acmeter-cli: acmeter.wire: ") && err[1].endsWith(rx),
             err[1].constData());
}

// clang-format off
void TestCli::outputThatFails_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("read") << QStringList{"read"};
    QTest::newRow("watch") << QStringList{"watch", "--interval", "100"};
    QTest::newRow("watch --csv") << QStringList{"watch", "--csv", "--interval", "100"};
    QTest::newRow("set") << QStringList{"set", "T.ERIT", "40"};
    QTest::newRow("read-registers") << QStringList{"read-registers", "0", "2"};
    QTest::newRow("write-register") << QStringList{"write-register", "20", "40"};
    QTest::newRow("list-ports") << QStringList{"list-ports"};
    QTest::newRow("--help") << QStringList{"--help"};
    QTest::newRow("--version") << QStringList{"--version"};
}
// clang-format on

// Data that cannot be written is no success: one line on stderr, status 1,
// and a watch does not go on writing into nothing.
void TestCli::outputThatFails()
{
    QFETCH(QStringList, args);
    if (args.first() == QLatin1String("list-ports") && cli(args).out.isEmpty())
        QSKIP("no serial device on this machine: list-ports writes nothing to fail on");
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(QStringLiteral(ACMETER_CLI_PATH),
            QStringList{QStringLiteral("--port"), sim.link()} + args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(p.readAllStandardError(),
             QByteArray("acmeter-cli: cannot write to standard output: No space left on device\n"));
}

void TestCli::closedPipeEndsQuietly_data()
{
    QTest::addColumn<QString>("command");   // $0 the program, $1 the port
    QTest::addColumn<int>("kept");          // lines head keeps
    QTest::newRow("watch | head -1") << "\"$0\" --port \"$1\" watch --interval 100" << 1;
    QTest::newRow("list-ports | head -0") << "\"$0\" list-ports" << 0;
    QTest::newRow("--help | head -0") << "\"$0\" --help" << 0;
}

// A reader that goes away (| head -1) ends a watch as it ends any filter:
// quietly, with status 0, and at once; so too the commands that only print.
void TestCli::closedPipeEndsQuietly()
{
    QFETCH(QString, command);
    QFETCH(int, kept);
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    // The program's own status goes to stderr; head keeps what it keeps.
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"),
             QStringLiteral("{ %1; echo \"status $?\" >&2; } | head -%2").arg(command).arg(kept),
             QStringLiteral(ACMETER_CLI_PATH), sim.link()});
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(outputLines(p.readAllStandardOutput()).size(), kept);
    QCOMPARE(p.readAllStandardError(), QByteArray("status 0\n"));
}

// An answer ends when its length is complete, not after a gap: a timeout
// shorter than the 100 ms gap works with a meter that answers at once.
void TestCli::shortTimeoutAnswersAtOnce()
{
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    for (int k = 0; k < 5; ++k) {
        const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                                QStringLiteral("99"), QStringLiteral("read")});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.err, QByteArray());
    }
    QCOMPARE(sim.requests().size(), size_t(5));
}

// Junk before an answer keeps the answer from ending by its length: the
// gap ends the chunk, the try is lost, and the next one is read cleanly.
void TestCli::junkBeforeAnAnswer()
{
    PtyPair pty;
    int polls = 0;
    QSocketNotifier peer(pty.master(), QSocketNotifier::Read);
    QObject::connect(&peer, &QSocketNotifier::activated, [&] {
        if (pty.readNow().isEmpty())
            return;
        pty.write((polls++ == 0 ? hex("FF 00 13") : QByteArray()) + answerFrame(plausibleMeter()));
    });
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(ACMETER_CLI_PATH), {"--port", pty.path(), "read"});
    QVERIFY(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(polls, 2);
    QCOMPARE(jsonOf(p.readAllStandardOutput().trimmed()).value(QLatin1String("shown")).toString(),
             QStringLiteral("12.3"));
    QCOMPARE(p.readAllStandardError(), QByteArray());
    QVERIFY2(t.elapsed() >= 100, qPrintable(QString::number(t.elapsed())));
}

// clang-format off
void TestCli::writeReadBack_data()
{
    QTest::addColumn<bool>("loopback");     // else a meter that echoes writes and keeps nothing
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("says");      // stderr, when the run fails
    QTest::newRow("loopback line") << true << QStringList{"set", "AL-HL", "5"} << 1 << QByteArray()
        << "meter 1 did not answer the read-back of AL-HL within 200 ms, 3 tries; AL-HL was echoed but is not confirmed";
    QTest::newRow("loopback line, not verified") << true << QStringList{"set", "AL-HL", "5", "--no-verify"} << 0
        << QByteArray("address 1: AL-HL = 5 (register 0 = 0x0000, register 1 = 0x0032)\n") << "";
    QTest::newRow("meter keeps nothing, split") << false << QStringList{"set", "AL-HL", "5"} << 1 << QByteArray()
        << "meter 1 holds AL-HL = 80 after 5 was written and echoed";
    QTest::newRow("meter keeps nothing, single") << false << QStringList{"set", "T.ERIT", "45"} << 1 << QByteArray()
        << "meter 1 holds T.ERIT = 30 after 45 was written and echoed";
    QTest::newRow("meter keeps nothing, list item") << false << QStringList{"set", "CT", "5-5"} << 1 << QByteArray()
        << "meter 1 holds CT = 100-5 after 5-5 was written and echoed";
}
// clang-format on

// An echo cannot tell a meter from a line that echoes every byte; reading
// the setting back can.
void TestCli::writeReadBack()
{
    QFETCH(bool, loopback);
    QFETCH(QStringList, args);
    PtyPair pty;
    const RegisterValues regs = plausibleMeter();
    QByteArray pending;
    QSocketNotifier peer(pty.master(), QSocketNotifier::Read);
    QObject::connect(&peer, &QSocketNotifier::activated, [&] {
        const QByteArray got = pty.readNow();
        if (loopback) {
            pty.write(got);
            return;
        }
        pending += got;
        while (pending.size() >= 8) {
            const QByteArray r = pending.left(8);
            pending.remove(0, 8);
            pty.write(r[1] == 0x03 ? answerFrame(regs) : r);
        }
    });
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.start(QStringLiteral(ACMETER_CLI_PATH),
            QStringList{"--port", pty.path(), "--timeout", "200"} + args);
    QVERIFY(p.waitForStarted());
    QVERIFY(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000));
    QTEST(p.exitCode(), "status");
    QTEST(p.readAllStandardOutput(), "out");
    QFETCH(QString, says);
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(err, says.isEmpty() ? QByteArray() : "acmeter-cli: " + says.toUtf8() + '\n');
}

void TestCli::wrongAnswersAreNamed_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("answer");   // what the peer does: fn4, short, long, echo
    QTest::addColumn<QString>("says");
    QTest::newRow("function 04")
        << QStringList{"read"} << "fn4"
        << "meter 1 answered the poll wrongly (function 04 instead of 03), 3 tries";
    QTest::newRow("25 registers")
        << QStringList{"read"} << "short"
        << "meter 1 answered the poll wrongly (25 registers instead of 26), 3 tries";
    QTest::newRow("27 registers")
        << QStringList{"read"} << "long"
        << "meter 1 answered the poll wrongly (27 registers instead of 26), 3 tries";
    QTest::newRow("an echo of another value")
        << QStringList{"write-register", "20", "45"} << "echo"
        << "meter 1 answered the write of register 20 wrongly (an echo that differs from the "
           "write), 3 tries";
}

// A meter that answers, but not what was asked, is not said to be silent:
// the line says what was wrong.
void TestCli::wrongAnswersAreNamed()
{
    QFETCH(QStringList, args);
    QFETCH(QString, answer);
    PtyPair pty;
    QByteArray pending;
    const RegisterValues regs = plausibleMeter();
    QSocketNotifier peer(pty.master(), QSocketNotifier::Read);
    QObject::connect(&peer, &QSocketNotifier::activated, [&] {
        pending += pty.readNow();
        while (pending.size() >= 8) {
            const QByteArray r = pending.left(8);
            pending.remove(0, 8);
            QByteArray a = r[1] == 0x03 ? answerFrame(regs) : r;
            if (answer == QLatin1String("fn4"))
                a[1] = 0x04;
            else if (answer == QLatin1String("short"))
                a = a.left(3 + 50) + QByteArray(2, '\0'), a[2] = 50;
            else if (answer == QLatin1String("long"))
                a = a.left(3 + 52) + QByteArray(4, '\0'), a[2] = 54;
            else if (answer == QLatin1String("echo"))
                a[5] = char(a[5] + 1);
            const acm::Crc c =
                acm::crc(reinterpret_cast<const uint8_t *>(a.constData()), size_t(a.size() - 2));
            a[a.size() - 2] = char(c.first);
            a[a.size() - 1] = char(c.second);
            pty.write(a);
        }
    });
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.start(QStringLiteral(ACMETER_CLI_PATH),
            QStringList{"--port", pty.path(), "--timeout", "150"} + args);
    QVERIFY(p.waitForStarted());
    QVERIFY(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(p.exitCode(), 1);
    QFETCH(QString, says);
    QCOMPARE(p.readAllStandardError(), "acmeter-cli: " + says.toUtf8() + '\n');
}

// clang-format off
void TestCli::badInput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");   // the error line names what is wrong
    QTest::newRow("no command") << QStringList{} << "no command";
    QTest::newRow("unknown command") << QStringList{"poll"} << "unknown command 'poll'";
    QTest::newRow("unknown option") << QStringList{"--colour", "read"} << "colour";
    QTest::newRow("unknown name") << QStringList{"set", "AL-XX", "1"} << "unknown setting 'AL-XX'";
    QTest::newRow("value not a number") << QStringList{"set", "AL-HL", "1,5"} << "'1,5' is not a number";
    QTest::newRow("value empty") << QStringList{"set", "AL-HL", ""} << "'' is not a number";
    QTest::newRow("value missing") << QStringList{"set", "AL-HL"} << "set wants a setting and a value";
    QTest::newRow("CT item not on the list") << QStringList{"set", "CT", "7-5"} << "'7-5' is not on the list";
    QTest::newRow("input type unknown") << QStringList{"set", "INPUT", "DC_V"} << "'DC_V'";
    QTest::newRow("baud not a number") << QStringList{"--baud", "fast", "read"} << "--baud";
    QTest::newRow("baud 0") << QStringList{"--baud", "0", "read"} << "--baud";
    QTest::newRow("parity mark") << QStringList{"--parity", "mark", "read"} << "--parity";
    QTest::newRow("address 0") << QStringList{"--address", "0", "read"} << "--address";
    QTest::newRow("address 248") << QStringList{"--address", "248", "read"} << "--address";
    QTest::newRow("address list with a gap") << QStringList{"--address", "1,,2", "read"} << "--address";
    QTest::newRow("address list, a word") << QStringList{"--address", "1,two", "read"} << "--address";
    QTest::newRow("address twice") << QStringList{"--address", "2,2", "read"} << "meter 2 twice";
    QTest::newRow("timeout 0") << QStringList{"--timeout", "0", "read"} << "--timeout";
    QTest::newRow("gateway without a host") << QStringList{"--port", "tcp://:502", "read"} << "no host given";
    QTest::newRow("gateway port 0") << QStringList{"--port", "rtu+tcp://127.0.0.1:0", "read"} << "from 1 to 65535";
    QTest::newRow("interval negative") << QStringList{"watch", "--interval", "-1"} << "interval";
    QTest::newRow("--csv on read") << QStringList{"read", "--csv"} << "--csv belongs to watch";
    QTest::newRow("stray argument") << QStringList{"read", "now"} << "'now'";
    QTest::newRow("bad value after the command") << QStringList{"set", "DP", "1", "--baud", "x"} << "--baud";
    QTest::newRow("strict, clamped") << QStringList{"set", "--strict", "AL-HL", "99999"} << "AL-HL 99999 is above the limit 9999.9; with --strict nothing is written.";
    QTest::newRow("strict, rounded") << QStringList{"set", "T.RUG", "2.5", "--strict"} << "T.RUG 2.5 is finer than the resolution 1";
    QTest::newRow("strict, a millionth past the limit") << QStringList{"set", "--strict", "AL-HL", "9999.900001"} << "AL-HL 9999.900001 is finer than the resolution 0.1; with --strict nothing is written.";
    QTest::newRow("strict, a digit far past the resolution") << QStringList{"set", "--strict", "AL-HL", "80.00000000001"} << "AL-HL 80.00000000001 is finer than the resolution 0.1";
    QTest::newRow("strict, rounded by its exponent") << QStringList{"set", "--strict", "T.ERIT", "45e-1"} << "T.ERIT 45e-1 is finer than the resolution 1";
    QTest::newRow("strict before the command") << QStringList{"--strict", "set", "HI.OFF", "1"} << "HI.OFF 1 is above the limit 0";
    QTest::newRow("--strict on read") << QStringList{"read", "--strict"} << "--strict belongs to set";
    QTest::newRow("--no-verify on watch") << QStringList{"watch", "--no-verify"} << "--no-verify belongs to set";
    QTest::newRow("read-registers, no count") << QStringList{"read-registers", "0"} << "read-registers wants START and COUNT";
    QTest::newRow("read-registers 0") << QStringList{"read-registers", "0", "0"} << "COUNT wants 1 to 125";
    QTest::newRow("read-registers 126") << QStringList{"read-registers", "0", "126"} << "COUNT wants 1 to 125";
    QTest::newRow("read-registers past 65535") << QStringList{"read-registers", "65535", "2"} << "go past register 65535";
    QTest::newRow("read-registers START 65536") << QStringList{"read-registers", "65536", "1"} << "START wants a register";
    QTest::newRow("write-register 65536") << QStringList{"write-register", "65536", "1"} << "REG wants a register from 0 to 65535";
    QTest::newRow("write-register value 65536") << QStringList{"write-register", "7", "65536"} << "VALUE wants 16 bits";
    QTest::newRow("write-register value -32769") << QStringList{"write-register", "7", "-32769"} << "VALUE wants 16 bits";
    QTest::newRow("write-register value word") << QStringList{"write-register", "7", "0x10"} << "'0x10'";
    QTest::newRow("write-register, no value") << QStringList{"write-register", "7"} << "write-register wants REG and VALUE";
    QTest::newRow("timeout below the line's time") << QStringList{"--timeout", "50", "read"} << "at least 68 ms";
    QTest::newRow("timeout, slow rate") << QStringList{"--baud", "1200", "--timeout", "500", "watch"} << "at least 542 ms";
    QTest::newRow("timeout, parity") << QStringList{"--parity", "even", "--timeout", "70", "read"} << "at least 75 ms";
    QTest::newRow("timeout through a gateway") << QStringList{"--port", "tcp://127.0.0.1:1502", "--timeout", "20", "read"} << "--timeout 20 is shorter than read takes through a gateway: at least 68 ms.";
    QTest::newRow("timeout through a gateway, --baud does not apply") << QStringList{"--port", "rtu+tcp://127.0.0.1:1502", "--baud", "1200", "--timeout", "60", "read"} << "at least 68 ms";
    QTest::newRow("IPv6 gateway without brackets") << QStringList{"--port", "tcp://::1:502", "read"} << "an IPv6 address goes in brackets: tcp://[::1]:502";
    QTest::newRow("timeout, 125 registers") << QStringList{"--timeout", "200", "read-registers", "0", "125"} << "at least 274 ms";
}
// clang-format on

// Status 2, one line naming the fault, nothing on stdout, and nothing on
// the line: the meter never hears of it.
void TestCli::badInput()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    const Finished r = cli(QStringList{QStringLiteral("--port"), sim.link()} + args);
    QCOMPARE(r.status, 2);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(outputLines(r.err).size(), 1);
    QVERIFY2(r.err.startsWith("acmeter-cli: "), r.err.constData());
    QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
    spin(200);
    QCOMPARE(sim.requests().size(), size_t(0));
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
