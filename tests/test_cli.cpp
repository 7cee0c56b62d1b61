// acmeter-cli, the real binary, against acmeter-sim on a pseudo-terminal:
// what it prints, its exit status, and the frames the meter received.
#include "protocol/frame.h"
#include "protocol/reading.h"
#include "protocol/register_map.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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

QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

QJsonObject json(const QByteArray &line)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(line, &e);
    if (e.error != QJsonParseError::NoError)
        qWarning() << "not JSON:" << line;
    return d.object();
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
    ~Watcher()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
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

    QProcess proc;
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
    void badInput_data();
    void badInput();
};

void TestCli::helpAndVersionWithoutDisplay()
{
    const Finished help = cli({QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    QCOMPARE(help.err, QByteArray());
    QVERIFY2(help.out.startsWith("Usage: acmeter-cli [options] COMMAND\n"), help.out.constData());
    for (const char *item : {"--port <NAME>", "--baud <N>", "--parity <none|odd|even>",
                             "--address <N[,N...]>", "--timeout <MS>", "--interval <MS>", "--csv",
                             "\n  read ", "\n  watch [--interval MS] [--csv]\n",
                             "\n  set NAME VALUE ", "\n  list-ports ", "Exit status:"})
        QVERIFY2(help.out.contains(item), item);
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

// The adapter's reason, as this program's one line, and status 1.
void TestCli::portThatDoesNotOpen()
{
    const Finished r = cli(
        {QStringLiteral("--port"), QStringLiteral("/dev/ttyACMEmissing"), QStringLiteral("read")});
    QCOMPARE(r.status, 1);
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
    QCOMPARE(lines(r.out).size(), 1);
    const QJsonObject o = json(r.out.trimmed());
    const QDateTime time =
        QDateTime::fromString(o.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    QVERIFY(time.isValid());
    QCOMPARE(time.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(time.msecsTo(QDateTime::currentDateTimeUtc())) < 10000);
    QVERIFY(o.value(QLatin1String("time")).toString().endsWith(QLatin1String("Z")));
    const QVariantMap expected{
        {"address", 1},    {"event", "reading"}, {"shown", "12.3"}, {"value", 12.3}, {"unit", "A"},
        {"input", "AC_A"}, {"range", "100-5"},   {"alarm", "none"}, {"bar", 75},     {"AL-HI", 80},
        {"HI.off", -1},    {"HI.del", 1},        {"AL-lo", 10},     {"lo.off", 1},   {"lo.del", 1},
        {"t.aug", 8},      {"t.sanp", 0.5},      {"da-lo", 0},      {"da-hi", 100},  {"dp", 1},
        {"t.erit", 30},    {"ON/OF", 0},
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
    QTest::addColumn<QString>("key");                // read back afterwards
    QTest::addColumn<QVariant>("readBack");
    const QByteArray poll = hex("01 03 00 00 00 1A C4 01");

    QTest::newRow("split, clamped") << QStringList{"set", "AL-HL", "12345"}
        << QList<QByteArray>{hex("01 06 00 00 00 01 48 0A"), hex("01 06 00 01 86 9F FA 02")}
        << QByteArray("address 1: AL-HL = 9999.9 (register 0 = 0x0001, register 1 = 0x869F)\n")
        << "AL-HI" << QVariant(9999.9);
    QTest::newRow("split, negative") << QStringList{"set", "DA-LO", "-1.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegOutputLow, 0xFF, 0xFF)), bytesOf(writeRequest(1, RegOutputLow + 1, 0xFF, 0xF1))}
        << QByteArray("address 1: DA-LO = -1.5 (register 10 = 0xFFFF, register 11 = 0xFFF1)\n")
        << "da-lo" << QVariant(-1.5);
    QTest::newRow("single, negative") << QStringList{"set", "HI.OFF", "-5"}
        << QList<QByteArray>{hex("01 06 00 02 FF CE E8 6E")}
        << QByteArray("address 1: HI.OFF = -5 (register 2 = 0xFFCE)\n")
        << "HI.off" << QVariant(-5);
    QTest::newRow("half to even") << QStringList{"set", "T.RUG", "2.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegAveraging, 0, 2))}
        << QByteArray("address 1: T.RUG = 2 (register 8 = 0x0002)\n")
        << "t.aug" << QVariant(2);
    QTest::newRow("by mnemonic, any case") << QStringList{"set", "t.sanp", "0.5"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegSampling, 0, 50))}
        << QByteArray("address 1: T.SRNP = 0.5 (register 9 = 0x0032)\n")
        << "t.sanp" << QVariant(0.5);
    QTest::newRow("whole, clamped") << QStringList{"set", "T.ERIT", "75"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegReturnTime, 0, 60))}
        << QByteArray("address 1: T.ERIT = 60 (register 20 = 0x003C)\n")
        << "t.erit" << QVariant(60);
    QTest::newRow("CT item, after a poll") << QStringList{"set", "CT", "200-5"}
        << QList<QByteArray>{poll, bytesOf(writeRequest(1, RegRange, 0, 4))}
        << QByteArray("address 1: CT = 200-5 (register 16 = 0x0004)\n")
        << "range" << QVariant("200-5");
    QTest::newRow("input type") << QStringList{"set", "INPUT", "AC_V"}
        << QList<QByteArray>{bytesOf(writeRequest(1, RegInputType, 0, 1))}
        << QByteArray("address 1: INPUT = AC_V (register 17 = 0x0001)\n")
        << "unit" << QVariant("V");
}
// clang-format on

// The window's clamping, scaling and rounding, its split order, and
// exactly its frames on the wire; the meter reads back the new value.
void TestCli::setWritesWhatTheWindowWould()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, printed);
    QFETCH(QString, key);
    QFETCH(QVariant, readBack);
    SimProcess sim;
    QVERIFY(startPlausible(sim));
    const Finished r = cli(QStringList{QStringLiteral("--port"), sim.link()} + args);
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, printed);
    QCOMPARE(requestsSeen(sim), frames);

    const Finished back = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("read")});
    QCOMPARE(back.status, 0);
    QCOMPARE(json(back.out.trimmed()).value(key).toVariant(), readBack);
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
    QCOMPARE(lines(r.err).size(), 1);
    QVERIFY2(r.err.contains("measures voltage") && r.err.contains("VOLT"), r.err.constData());
    QCOMPARE(requestsSeen(sim), QList<QByteArray>{hex("01 03 00 00 00 1A C4 01")});
}

// Three tries, each within the timeout, then status 1; a split write never
// sends its low word when the high word got no echo.
void TestCli::silentMeterExitsWithinTheTimeout()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--silent")}));
    const Finished r = cli({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                            QStringLiteral("300"), QStringLiteral("read")});
    QCOMPARE(r.status, 1);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err,
             QByteArray("acmeter-cli: meter 1 did not answer the poll within 300 ms, 3 tries\n"));
    QVERIFY2(r.ms >= 850 && r.ms < 4000, qPrintable(QString::number(r.ms)));
    QCOMPARE(requestsSeen(sim), QList<QByteArray>(3, hex("01 03 00 00 00 1A C4 01")));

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
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(lines(r.err).size(), 1);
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
    QList<QByteArray> got = lines(r.out);
    QCOMPARE(got.size(), 3);
    const int terit[] = {30, 41, 42};
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(json(got[k]).value(QLatin1String("address")).toInt(), k + 1);
        QCOMPARE(json(got[k]).value(QLatin1String("t.erit")).toInt(), terit[k]);
    }
    QCOMPARE(requestsSeen(sim),
             (QList<QByteArray>{bytesOf(pollRequest(1)), bytesOf(pollRequest(2)),
                                bytesOf(pollRequest(3))}));

    r = cli(port + QStringList{"--address", "9,3", "--timeout", "200", "read"});
    QCOMPARE(r.status, 1);
    got = lines(r.out);
    QCOMPARE(got.size(), 1);
    QCOMPARE(json(got[0]).value(QLatin1String("address")).toInt(), 3);
    QVERIFY2(r.err.startsWith("acmeter-cli: meter 9 did not answer"), r.err.constData());

    r = cli(port + QStringList{"--address", "2,3", "set", "T.ERIT", "50"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out,
             QByteArray("address 2: T.ERIT = 50 (register 20 = 0x0032)\n"
                        "address 3: T.ERIT = 50 (register 20 = 0x0032)\n"));
    r = cli(port + QStringList{"--address", "1,2,3", "read"});
    got = lines(r.out);
    QCOMPARE(got.size(), 3);
    QCOMPARE(json(got[0]).value(QLatin1String("t.erit")).toInt(), 30);
    QCOMPARE(json(got[1]).value(QLatin1String("t.erit")).toInt(), 50);
    QCOMPARE(json(got[2]).value(QLatin1String("t.erit")).toInt(), 50);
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
        const QJsonObject o = json(w.got[k]);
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
                                             "10,1,1,8,0.5,0,100,1,30,0\r\n"),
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
            if (json(l).value(QLatin1String("event")).toString() == QLatin1String(event))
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
        events << json(l).value(QLatin1String("event")).toString();
    events.removeDuplicates();   // in the order of their first line
    QCOMPARE(events, (QStringList{"reading", "link-lost", "link-back"}));
    QCOMPARE(std::count_if(w.got.cbegin(), w.got.cend(),
                           [](const QByteArray &l) { return l.contains("link-lost"); }),
             1);
    const int back = int(std::find_if(w.got.cbegin(), w.got.cend(),
                                      [](const QByteArray &l) { return l.contains("link-back"); }) -
                         w.got.cbegin());
    QVERIFY(json(w.got.value(back + 1)).value(QLatin1String("event")) == QLatin1String("reading"));
    const QByteArray err = w.proc.readAllStandardError();
    QCOMPARE(err.count("did not answer"), 1);
}

// The adapter lets go of a vanished device and looks for it once a second:
// the tool waits meanwhile instead of spinning, and goes on when it is back.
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
    QVERIFY(w.got.last().contains("link-lost"));
    const int seen = int(w.got.size());
    QCOMPARE(sim.command("plug"), QByteArray("OK"));
    QVERIFY(waitUntil([&] { return w.got.size() > seen + 1; }, 5000));
    QVERIFY(w.got[seen].contains("link-back"));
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
    QTest::newRow("interval negative") << QStringList{"watch", "--interval", "-1"} << "interval";
    QTest::newRow("--csv on read") << QStringList{"read", "--csv"} << "--csv belongs to watch";
    QTest::newRow("stray argument") << QStringList{"read", "now"} << "'now'";
    QTest::newRow("bad value after the command") << QStringList{"set", "DP", "1", "--baud", "x"} << "--baud";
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
    QCOMPARE(lines(r.err).size(), 1);
    QVERIFY2(r.err.startsWith("acmeter-cli: "), r.err.constData());
    QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
    spin(200);
    QCOMPARE(sim.requests().size(), size_t(0));
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
