// acmeter-sim's command line and its paced line, through the real binary:
// --help and --version without a display, every option's bad values, the
// limits the options share with the control lines, good values reaching the
// running meter, and an answer's bytes as a reader on the pty sees them
// arrive.
#include "protocol/frame.h"
#include "tests/support/clock.h"
#include "tests/support/program.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include "tests/support/meter_registers.h"
#include "tests/support/pty_pair.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifndef ACMETER_SIM_PATH
#error "ACMETER_SIM_PATH must name the acmeter-sim binary"
#endif

namespace {

// The simulator run to its end, as from a desktop's terminal without a
// display: with good options it would run until stopped.
Finished runSim(const QStringList &args)
{
    return runToEnd(QStringLiteral(ACMETER_SIM_PATH), args, 5000);
}

// What came back on the line for one request: the bytes, each with the time
// the reader got it.
struct Arrival {
    qint64 requestUs = 0;
    QByteArray bytes;
    QList<qint64> us;

    double msAfterRequest(int k) const { return (us[k] - requestUs) / 1000.0; }
    double spreadMs() const { return (us.last() - us.first()) / 1000.0; }
};

// Opens the port as the master does (raw, 8 data bits, the given rate and
// stop bits), sends one request and reads what arrives within waitMs.
Arrival ask(const QByteArray &port, const acm::Frame &request, speed_t speed = B9600,
            bool twoStopBits = false, int waitMs = 1000)
{
    Arrival a;
    const int fd = ::open(port.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return a;
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD | (twoStopBits ? CSTOPB : 0);
    cfsetspeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);

    a.requestUs = monotonicUs();
    if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        const qint64 end = a.requestUs + waitMs * 1000LL;
        for (qint64 now = monotonicUs(); now < end && a.bytes.size() < acm::AnswerLength;
             now = monotonicUs()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int((end - now) / 1000) + 1) <= 0)
                continue;
            char b[256];
            const ssize_t n = ::read(fd, b, sizeof(b));
            const qint64 got = monotonicUs();
            for (ssize_t i = 0; i < n; ++i)
                a.us.append(got);
            if (n > 0)
                a.bytes.append(b, n);
        }
    }
    ::close(fd);
    return a;
}

// An RTU frame (address, PDU, CRC) as Modbus TCP carries it: the MBAP header
// with transaction id tid, the address as unit id, the PDU, no CRC.
QByteArray mbap(quint16 tid, const QByteArray &rtu)
{
    const QByteArray unitAndPdu = rtu.left(rtu.size() - 2);
    QByteArray h(6, 0);
    h[0] = char(tid >> 8);
    h[1] = char(tid);
    h[4] = char(unitAndPdu.size() >> 8);
    h[5] = char(unitAndPdu.size());
    return h + unitAndPdu;
}

bool goodAnswer(const Arrival &a)
{
    const auto *b = reinterpret_cast<const uint8_t *>(a.bytes.constData());
    return a.bytes.size() == acm::AnswerLength &&
        acm::pollAnswerGood(b, a.bytes.size(), a.bytes.size());
}

}   // namespace

class TestSimCli : public QObject {
    Q_OBJECT
private slots:
    void helpWithoutDisplay();
    void version();
    void badUsage_data();
    void badUsage();
    void optionsAndControlLinesShareLimits_data();
    void optionsAndControlLinesShareLimits();
    void goodValueReachesTheMeter_data();
    void goodValueReachesTheMeter();
    void pacedAnswer_data();
    void pacedAnswer();
    void answersOnlyAtItsBaud_data();
    void answersOnlyAtItsBaud();
    void hearsNoWriteAtAnotherBaud();
    void linkPath_data();
    void linkPath();
    void tcpOptions_data();
    void tcpOptions();
    void framesOverTcp_data();
    void framesOverTcp();

private:
    QTcpServer taken;   // holds a loopback port that the simulator cannot have
};

void TestSimCli::helpWithoutDisplay()
{
    for (const char *help : {"--help", "-h"}) {
        const Finished f = runSim({QString::fromLatin1(help)});
        QCOMPARE(f.status, 0);
        QCOMPARE(f.err, QByteArray());
        QVERIFY2(f.out.startsWith("Usage: acmeter-sim [options]\n"), f.out.constData());
        QVERIFY(!f.out.contains("\nPORT "));   // no meter started
        for (const char *item : {"-h, --help", "-v, --version", "--link <PATH>", "--address <N>",
                                 "--silent", "--corrupt-every <N>", "--split", "--delay <MS>",
                                 "--exception", "--pace", "--log <FILE>", "--static", "pace on|off",
                                 "corrupt N", "delay MS", "set REG VALUE", "unplug", "quit"})
            QVERIFY2(f.out.contains(item), item);
        for (const char *item : {"--baud <N>", "baud N"})
            QVERIFY2(f.out.contains(item), item);
    }
}

void TestSimCli::version()
{
    for (const char *version : {"--version", "-v"}) {
        const Finished f = runSim({QString::fromLatin1(version)});
        QCOMPARE(f.status, 0);
        QCOMPARE(f.out, QByteArray("acmeter-sim " ACMETER_VERSION "\n"));
        QCOMPARE(f.err, QByteArray());
    }
}

void TestSimCli::badUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("names");   // what the error line must mention

    if (!taken.isListening())
        QVERIFY(taken.listen(QHostAddress::LocalHost));
    const QString port = QString::number(taken.serverPort());
    // clang-format off
    const struct { const char *tag; QStringList args; const char *names; } rows[] = {
        {"unknown option",        {"--bogus"},                  "bogus"},
        {"unknown short option",  {"-x"},                       "'x'"},
        {"stray argument",        {"extra"},                    "extra"},
        {"switch given a value",  {"--static=yes"},             "--static"},
        {"switch followed by on", {"--silent", "on"},           "'on'"},
        {"address missing",       {"--address"},                "--address"},
        {"address 0",             {"--address", "0"},           "--address"},
        {"address 248",           {"--address", "248"},         "--address"},
        {"address not a number",  {"--address", "seven"},       "--address"},
        {"address with a tail",   {"--address", "7x"},          "--address"},
        {"address empty",         {"--address="},               "--address"},
        {"corrupt-every -1",      {"--corrupt-every", "-1"},    "--corrupt-every"},
        {"corrupt-every 1000001", {"--corrupt-every=1000001"},  "--corrupt-every"},
        {"corrupt-every text",    {"--corrupt-every", "often"}, "--corrupt-every"},
        {"delay -1",              {"--delay", "-1"},            "--delay"},
        {"delay 600001",          {"--delay", "600001"},        "--delay"},
        {"delay overflows",       {"--delay", "99999999999999999999"}, "--delay"},
        {"delay missing",         {"--delay"},                  "--delay"},
        {"baud -1",               {"--baud", "-1"},             "--baud"},
        {"baud past 4000000",     {"--baud", "4000001"},        "--baud"},
        {"baud not a number",     {"--baud", "fast"},           "--baud"},
        {"link empty",            {"--link="},                  "--link"},
        {"log empty",             {"--log", ""},                "--log"},
    };
    // clang-format on
    for (const auto &r : rows)
        QTest::newRow(r.tag) << r.args << QString::fromLatin1(r.names);
}

// One line on stderr, status 2, and nothing started: no port, no link, no
// log file.
void TestSimCli::badUsage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, names);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("meter"));
    const QString log = dir.filePath(QStringLiteral("requests.log"));

    const Finished f =
        runSim(QStringList{QStringLiteral("--link"), link, QStringLiteral("--log"), log} + args);
    QCOMPARE(f.status, 2);
    QCOMPARE(f.out, QByteArray());
    QCOMPARE(f.err.count('\n'), 1);
    QVERIFY2(f.err.endsWith('\n') && f.err.startsWith("acmeter-sim: "), f.err.constData());
    QVERIFY2(f.err.contains(names.toUtf8()), f.err.constData());
    QVERIFY(!QFileInfo::exists(link));
    QVERIFY(!QFileInfo::exists(log));
}

void TestSimCli::optionsAndControlLinesShareLimits_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("command");   // empty: the option has none
    QTest::addColumn<QStringList>("good");
    QTest::addColumn<QStringList>("bad");
    QTest::addColumn<QByteArray>("refusal");   // the control line's ERR, as it always was

    const QStringList on{QStringLiteral("on"), QStringLiteral("off")};
    const QStringList neither{QStringLiteral("maybe"), QStringLiteral("1"), QString()};
    // clang-format off
    QTest::newRow("address")
        << "address" << QByteArray() << QStringList{"1", "247", "0x10", "1,2,247"}
        << QStringList{"0", "248", "-1", "1.5", "1,,2", "2,2", "1,248", "1,"} << QByteArray();
    QTest::newRow("corrupt-every")
        << "corrupt-every" << QByteArray("corrupt") << QStringList{"0", "1", "1000000"}
        << QStringList{"-1", "1000001", "x", ""} << QByteArray("ERR expected a count, 0 for off");
    QTest::newRow("delay")
        << "delay" << QByteArray("delay") << QStringList{"0", "600000"}
        << QStringList{"-1", "600001", "5ms", ""} << QByteArray("ERR expected milliseconds");
    QTest::newRow("baud")
        << "baud" << QByteArray("baud") << QStringList{"0", "1200", "0x4B00", "4000000"}
        << QStringList{"-1", "4000001", "9600bps", ""} << QByteArray("ERR expected a baud rate, 0 for any");
    for (const char *flag : {"silent", "split", "exception", "pace"})
        QTest::newRow(flag) << flag << QByteArray(flag) << on << neither
                            << QByteArray("ERR expected on or off");
    // clang-format on
}

// The command line takes the good values and refuses the bad ones; the
// control line of the same setting draws the line in the same place.
void TestSimCli::optionsAndControlLinesShareLimits()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, command);
    QFETCH(QStringList, good);
    QFETCH(QStringList, bad);
    QFETCH(QByteArray, refusal);
    const bool isSwitch = refusal == "ERR expected on or off";

    if (isSwitch) {
        // A switch takes no value on the command line: its bad uses are
        // among the bad usages
        SimProcess sim;
        QVERIFY(sim.start({QLatin1String("--") + option}));
    } else {
        for (const QString &v : std::as_const(good)) {
            SimProcess sim;
            QVERIFY2(sim.start({QLatin1String("--") + option, v}), qPrintable(v));
        }
        for (const QString &v : std::as_const(bad))
            QCOMPARE(runSim({QLatin1String("--") + option, v}).status, 2);
    }
    if (command.isEmpty())
        return;

    SimProcess sim;
    QVERIFY(sim.start());
    for (const QString &v : std::as_const(good))
        QCOMPARE(sim.command(command + ' ' + v.toLatin1()), QByteArray("OK"));
    for (const QString &v : std::as_const(bad))
        QCOMPARE(sim.command((command + ' ' + v.toLatin1()).trimmed()), refusal);
}

void TestSimCli::goodValueReachesTheMeter_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("answerBytes");   // 0: silence
    QTest::addColumn<int>("lateMs");        // the first byte comes at least this late

    // clang-format off
    QTest::newRow("--address 7 answers 7")  << QStringList{"--address", "7"} << QByteArray() << 7 << 57 << 0;
    QTest::newRow("--address 7 ignores 1")  << QStringList{"--address", "7"} << QByteArray() << 1 << 0 << 0;
    QTest::newRow("--delay 250")            << QStringList{"--delay", "250"} << QByteArray() << 1 << 57 << 250;
    QTest::newRow("delay 250")              << QStringList{} << QByteArray("delay 250") << 1 << 57 << 250;
    QTest::newRow("silent on")              << QStringList{} << QByteArray("silent on") << 1 << 0 << 0;
    QTest::newRow("--exception")            << QStringList{"--exception"} << QByteArray() << 1 << 5 << 0;
    // clang-format on
}

void TestSimCli::goodValueReachesTheMeter()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, command);
    QFETCH(int, address);
    QFETCH(int, answerBytes);
    QFETCH(int, lateMs);

    SimProcess sim;
    QVERIFY(sim.start(args));
    if (!command.isEmpty())
        QCOMPARE(sim.command(command), QByteArray("OK"));
    const Arrival a = ask(sim.port().toLocal8Bit(), acm::pollRequest(uint8_t(address)), B9600,
                          false, answerBytes ? 2000 : 400);
    QCOMPARE(a.bytes.size(), answerBytes);
    if (answerBytes == acm::AnswerLength)
        QVERIFY(goodAnswer(a));
    if (answerBytes == 5)
        QCOMPARE(a.bytes.left(3), QByteArray("\x01\x83\x04", 3));
    if (answerBytes)
        QVERIFY2(a.msAfterRequest(0) >= lateMs, qPrintable(QString::number(a.msAfterRequest(0))));
}

void TestSimCli::pacedAnswer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("twoStopBits");
    QTest::addColumn<double>("charUs");   // one character on the line; 0: unpaced

    const QStringList pace{QStringLiteral("--pace")};
    // clang-format off
    QTest::newRow("unpaced")        << QStringList{} << QByteArray()           << int(B9600)  << false << 0.0;
    QTest::newRow("9600 8N1")       << pace          << QByteArray()           << int(B9600)  << false << 10e6 / 9600;
    QTest::newRow("9600 8N2")       << pace          << QByteArray()           << int(B9600)  << true  << 11e6 / 9600;
    QTest::newRow("19200 8N1")      << pace          << QByteArray()           << int(B19200) << false << 10e6 / 19200;
    QTest::newRow("pace on, 9600")  << QStringList{} << QByteArray("pace on")  << int(B9600)  << false << 10e6 / 9600;
    QTest::newRow("pace off again") << pace          << QByteArray("pace off") << int(B9600)  << false << 0.0;
    // clang-format on
}

// A paced answer comes byte by byte at the rate and framing the reader set
// on its end of the pty, and starts as promptly as an unpaced one; the bytes
// are the same.
void TestSimCli::pacedAnswer()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, command);
    QFETCH(int, speed);
    QFETCH(bool, twoStopBits);
    QFETCH(double, charUs);

    SimProcess sim;
    QVERIFY(sim.start(args + QStringList{QStringLiteral("--static")}));
    if (!command.isEmpty())
        QCOMPARE(sim.command(command), QByteArray("OK"));
    const Arrival a =
        ask(sim.port().toLocal8Bit(), acm::pollRequest(1), speed_t(speed), twoStopBits);
    QVERIFY(goodAnswer(a));

    const double last = a.msAfterRequest(a.us.size() - 1);
    const QString seen =
        QStringLiteral("first byte %1 ms after the request, last %2 ms, in %3 reads")
            .arg(a.msAfterRequest(0))
            .arg(last)
            .arg(QSet<qint64>(a.us.begin(), a.us.end()).size());
    qInfo("%s", qPrintable(seen));
    // Bounds for a loaded machine, where either process may wait tens of ms
    QVERIFY2(a.msAfterRequest(0) < 100, qPrintable(seen));
    if (charUs == 0) {
        QVERIFY2(a.spreadMs() < 10, qPrintable(seen));
        return;
    }
    // The sim starts its answer only after the request was written, so no
    // byte can come sooner than its place in the answer allows, whatever the
    // load: byte k comes k characters after the first.
    for (int k = 0; k < a.us.size(); ++k)
        QVERIFY2(a.us[k] - a.requestUs >= qint64(k * charUs), qPrintable(seen));
    QVERIFY2(last < 56 * charUs / 1000 + 150, qPrintable(seen));
    // Spaced out, not held back and then sent at once
    QVERIFY2(QSet<qint64>(a.us.begin(), a.us.end()).size() >= 3, qPrintable(seen));
}

void TestSimCli::answersOnlyAtItsBaud_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QList<int>>("speeds");      // the master's rate for each poll, in turn
    QTest::addColumn<QList<bool>>("answered");   // whether that poll is answered

    const QStringList at19200{QStringLiteral("--baud"), QStringLiteral("19200")};
    // clang-format off
    QTest::newRow("at its rate")          << at19200 << QByteArray() << QList<int>{B19200} << QList<bool>{true};
    QTest::newRow("at others, then its")  << at19200 << QByteArray() << QList<int>{B9600, B38400, B19200, B9600} << QList<bool>{false, false, true, false};
    QTest::newRow("the pty's first rate") << QStringList{"--baud", "9600"} << QByteArray() << QList<int>{B9600, B115200} << QList<bool>{true, false};
    QTest::newRow("by a control line")    << QStringList{} << QByteArray("baud 19200") << QList<int>{B9600, B19200} << QList<bool>{false, true};
    QTest::newRow("0 answers any rate")   << at19200 << QByteArray("baud 0") << QList<int>{B1200, B9600, B115200} << QList<bool>{true, true, true};
    QTest::newRow("any rate by default")  << QStringList{} << QByteArray() << QList<int>{B1200, B115200} << QList<bool>{true, true};
    // clang-format on
}

// With --baud N the meter answers while the master's end of the pty is set
// to N, and at any other rate it stays silent though it hears (and logs)
// every request; the master may change its rate between polls, as a scan
// of the rates does.
void TestSimCli::answersOnlyAtItsBaud()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, command);
    QFETCH(QList<int>, speeds);
    QFETCH(QList<bool>, answered);

    SimProcess sim;
    QVERIFY(sim.start(args));
    if (!command.isEmpty())
        QCOMPARE(sim.command(command), QByteArray("OK"));
    for (int k = 0; k < speeds.size(); ++k) {
        const Arrival a = ask(sim.port().toLocal8Bit(), acm::pollRequest(1), speed_t(speeds[k]),
                              false, answered[k] ? 2000 : 400);
        if (answered[k])
            QVERIFY2(goodAnswer(a),
                     qPrintable(QStringLiteral("poll %1: %2").arg(k).arg(hexOf(a.bytes))));
        else
            QVERIFY2(a.bytes.isEmpty(),
                     qPrintable(QStringLiteral("poll %1: %2").arg(k).arg(hexOf(a.bytes))));
    }
    QVERIFY2(waitUntil([&] { return sim.requests().size() == size_t(speeds.size()); }, 3000),
             qPrintable(QString::number(sim.requests().size())));
    for (const LoggedRequest &r : sim.requests())
        QCOMPARE(hexOf(bytesOf(r.bytes)), hexOf(bytesOf(acm::pollRequest(1))));
}

// A write heard at another rate is garbage to the meter: nothing changes.
// At its own rate the same write is echoed and kept.
void TestSimCli::hearsNoWriteAtAnotherBaud()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--baud"), QStringLiteral("19200")}));
    const QByteArray port = sim.port().toLocal8Bit();
    const QByteArray write = hex("01 06 00 14 00 2D 09 D3");   // t.erit = 45
    const acm::Frame writeFrame(write.begin(), write.end());
    // Register 20, t.erit, in a poll's answer
    const auto terit = [&] {
        const Arrival a = ask(port, acm::pollRequest(1), B19200, false, 2000);
        return goodAnswer(a) ? (uint8_t(a.bytes[3 + 40]) << 8 | uint8_t(a.bytes[3 + 41])) : -1;
    };
    QCOMPARE(terit(), 30);
    QCOMPARE(ask(port, writeFrame, B9600, false, 400).bytes, QByteArray());
    QCOMPARE(terit(), 30);
    QCOMPARE(ask(port, writeFrame, B19200, false, 1000).bytes, write);
    QCOMPARE(terit(), 45);
}

void TestSimCli::linkPath_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("taken");   // the simulator runs and keeps its link there

    // clang-format off
    QTest::newRow("new path")                      << "none"     << true;
    QTest::newRow("stale link of a killed sim")    << "stale"    << true;
    QTest::newRow("link to a pty in use")          << "live pty" << true;
    QTest::newRow("link of a running sim")         << "running"  << false;
    QTest::newRow("regular file")                  << "file"     << false;
    QTest::newRow("directory")                     << "dir"      << false;
    QTest::newRow("symlink to a regular file")     << "to file"  << false;
    QTest::newRow("dangling symlink, not a pty")   << "dangling" << false;
    QTest::newRow("symlink to /dev/null")          << "to null"  << false;
    // clang-format on
}

// --link replaces only what the simulator itself would leave there, a link
// to a pty, and only while no running simulator keeps it; anything else is
// refused before a pty is made, untouched, and so is a PATH.tmp of someone
// else's, whatever the case.
void TestSimCli::linkPath()
{
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QByteArray p = path.toLocal8Bit();
    const QString file = dir.filePath(QStringLiteral("other.txt"));
    const auto writeFile = [](const QString &name, const QByteArray &text) {
        QFile f(name);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    QVERIFY(writeFile(path + QStringLiteral(".tmp"), "someone's\n"));
    QVERIFY(writeFile(file, "kept\n"));
    PtyPair pty;
    SimProcess owner;   // for "running": keeps its link through the row

    if (kind == QLatin1String("running")) {
        QVERIFY(owner.start({QStringLiteral("--link"), path}));
        QCOMPARE(QFile::symLinkTarget(path), owner.port());
    } else if (kind == QLatin1String("stale")) {
        SimProcess killed;
        QVERIFY(killed.start({QStringLiteral("--link"), path}));
        killed.signal(SIGKILL);
        QVERIFY(killed.waitForExit(3000));
        QVERIFY(QFileInfo(path).isSymLink());
    } else if (kind == QLatin1String("live pty")) {
        QVERIFY(QFile::link(pty.path(), path));
    } else if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(path, "x\n"));
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("to file")) {
        QVERIFY(QFile::link(file, path));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), path));
    } else if (kind == QLatin1String("to null")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
    }
    struct stat before { };
    const bool existed = lstat(p.constData(), &before) == 0;
    const QString target = QFileInfo(path).symLinkTarget();

    if (taken) {
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("--link"), path}));
        QCOMPARE(QFile::symLinkTarget(path), sim.port());
        sim.stop();
        QCOMPARE(sim.exitCode(), 0);
        struct stat st;
        QVERIFY2(lstat(p.constData(), &st) < 0, "the link outlived the simulator");
        QVERIFY2(!QFileInfo::exists(path + QStringLiteral(".lock")),
                 "the lock file outlived the simulator");
    } else {
        const Finished f = runSim({QStringLiteral("--link"), path, QStringLiteral("--static")});
        QCOMPARE(f.status, 2);
        QCOMPARE(f.out, QByteArray());
        QCOMPARE(f.err.count('\n'), 1);
        QVERIFY2(f.err.startsWith("acmeter-sim: --link: " + p + ": "), f.err.constData());
        // Untouched: the same inode, the same content or target
        struct stat after { };
        QVERIFY(existed && lstat(p.constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(QFileInfo(path).symLinkTarget(), target);
        if (kind == QLatin1String("file")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("x\n"));
        }
        if (kind == QLatin1String("running")) {
            // The owner goes on serving on its link, and takes it away at
            // its end as ever.
            QVERIFY2(f.err.contains("another acmeter-sim"), f.err.constData());
            QVERIFY(owner.isRunning());
            QCOMPARE(QFile::symLinkTarget(path), owner.port());
            QVERIFY(goodAnswer(ask(p, acm::pollRequest(1))));
            owner.stop();
            QCOMPARE(owner.exitCode(), 0);
            QVERIFY(!QFileInfo(path).isSymLink());
        }
    }
    QFile tmp(path + QStringLiteral(".tmp")), other(file);
    QVERIFY(tmp.open(QIODevice::ReadOnly) && other.open(QIODevice::ReadOnly));
    QCOMPARE(tmp.readAll(), QByteArray("someone's\n"));
    QCOMPARE(other.readAll(), QByteArray("kept\n"));
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                 .filter(QStringLiteral(".tmp"))
                 .size(),
             1);
}

void TestSimCli::tcpOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("names");   // what the error line must mention

    if (!taken.isListening())
        QVERIFY(taken.listen(QHostAddress::LocalHost));
    const QString port = QString::number(taken.serverPort());
    // clang-format off
    QTest::newRow("both schemes")         << QStringList{"--tcp", "0", "--rtu-tcp", "0"} << 2 << "--rtu-tcp";
    QTest::newRow("port 65536")           << QStringList{"--tcp", "65536"}               << 2 << "--tcp";
    QTest::newRow("port -1")              << QStringList{"--rtu-tcp", "-1"}              << 2 << "--rtu-tcp";
    QTest::newRow("port missing")         << QStringList{"--tcp"}                        << 2 << "--tcp";
    QTest::newRow("bind on the pty")      << QStringList{"--bind", "::1"}                << 2 << "--bind";
    QTest::newRow("link over TCP")        << QStringList{"--tcp", "0", "--link", "/tmp/x"} << 2 << "--link";
    QTest::newRow("no CRC to corrupt")    << QStringList{"--tcp", "0", "--corrupt-every", "2"} << 2 << "--corrupt-every";
    QTest::newRow("no line to pace")      << QStringList{"--tcp", "0", "--pace"}         << 2 << "--pace";
    QTest::newRow("no rate over TCP")     << QStringList{"--tcp", "0", "--baud", "9600"} << 2 << "--baud";
    QTest::newRow("no rate over RTU/TCP") << QStringList{"--rtu-tcp", "0", "--baud", "9600"} << 2 << "--baud";
    QTest::newRow("port taken")           << QStringList{"--tcp", port, "--bind", "127.0.0.1"} << 1 << "127.0.0.1 port " + port;
    // clang-format on
}

// TCP options that cannot work are refused before anything listens, with
// one line; an address that cannot be listened on ends the start with 1.
void TestSimCli::tcpOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, names);

    const Finished f = runSim(args);
    QCOMPARE(f.status, status);
    QCOMPARE(f.out, QByteArray());
    QCOMPARE(f.err.count('\n'), 1);
    QVERIFY2(f.err.startsWith("acmeter-sim: ") && f.err.contains(names.toUtf8()),
             f.err.constData());
}

void TestSimCli::framesOverTcp_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");   // empty: silence
    QTest::addColumn<int>("gapMs");   // a split answer's pause, or a paced one's spread, at least

    const RegisterValues meter = plausibleMeter();
    const QByteArray poll1 = bytesOf(acm::pollRequest(1)), poll5 = bytesOf(acm::pollRequest(5));
    const QByteArray write = hex("01 06 00 14 00 2D 09 D3");
    QByteArray brokenAnswer = answerFrame(meter, 1);
    brokenAnswer[brokenAnswer.size() - 1] = char(brokenAnswer.back() ^ 0xFF);
    const QStringList rtu{"--rtu-tcp", "0", "--address", "1,5"};
    const QStringList tcp{"--tcp", "0", "--address", "1,5"};

    // clang-format off
    QTest::newRow("rtu poll")           << rtu << poll1 << answerFrame(meter, 1) << 0;
    QTest::newRow("rtu second meter")   << rtu << poll5 << answerFrame(meter, 5) << 0;
    QTest::newRow("rtu bad CRC")        << rtu << withCrc(poll1.left(6)).replace(6, 1, "\x00") << QByteArray() << 0;
    QTest::newRow("rtu no such meter")  << rtu << bytesOf(acm::pollRequest(2)) << QByteArray() << 0;
    QTest::newRow("rtu write")          << rtu << write << write << 0;
    QTest::newRow("rtu exception")      << rtu + QStringList{"--exception"} << poll1 << withCrc(hex("01 83 04")) << 0;
    QTest::newRow("rtu corrupt")        << rtu + QStringList{"--corrupt-every", "1"} << poll1 << brokenAnswer << 0;
    QTest::newRow("rtu split")          << rtu + QStringList{"--split"} << poll1 << answerFrame(meter, 1) << 120;
    QTest::newRow("rtu paced")          << rtu + QStringList{"--pace"} << poll1 << answerFrame(meter, 1) << 50;
    QTest::newRow("mbap poll")          << tcp << mbap(0x1234, poll1) << mbap(0x1234, answerFrame(meter, 1)) << 0;
    QTest::newRow("mbap second meter")  << tcp << mbap(7, poll5) << mbap(7, answerFrame(meter, 5)) << 0;
    QTest::newRow("mbap no such meter") << tcp << mbap(8, bytesOf(acm::pollRequest(2))) << QByteArray() << 0;
    QTest::newRow("mbap write")         << tcp << mbap(0xFFFF, write) << mbap(0xFFFF, write) << 0;
    QTest::newRow("mbap exception")     << tcp + QStringList{"--exception"} << mbap(9, poll1) << mbap(9, withCrc(hex("01 83 04"))) << 0;
    QTest::newRow("mbap delay")         << tcp + QStringList{"--delay", "200"} << mbap(1, poll1) << mbap(1, answerFrame(meter, 1)) << 0;
    QTest::newRow("mbap split")         << tcp + QStringList{"--split"} << mbap(2, poll1) << mbap(2, answerFrame(meter, 1)) << 120;
    QTest::newRow("mbap silent")        << tcp + QStringList{"--silent"} << mbap(3, poll1) << QByteArray() << 0;
    // clang-format on
}

// The bytes a client reads from the TCP port for one request, exactly: RTU
// frames with their CRC over --rtu-tcp, MBAP frames with the request's
// transaction id over --tcp, each fault as asked for.
void TestSimCli::framesOverTcp()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(int, gapMs);

    SimProcess sim;
    QVERIFY(sim.start(args));
    for (int address : {1, 5})
        QVERIFY(sim.holdRegisters(plausibleMeter(), address));
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), sim.tcpPort());
    QVERIFY2(socket.waitForConnected(3000), qPrintable(socket.errorString()));

    QElapsedTimer t;
    t.start();
    socket.write(request);
    QByteArray got;
    qint64 first = -1, last = -1, gap = 0;
    const int waitMs = answer.isEmpty() ? 500 : 3000;
    while (t.elapsed() < waitMs && (answer.isEmpty() || got.size() < answer.size())) {
        if (!socket.waitForReadyRead(50))
            continue;
        if (last >= 0)
            gap = std::max(gap, t.elapsed() - last);
        last = t.elapsed();
        if (first < 0)
            first = last;
        got += socket.readAll();
    }
    QCOMPARE(hexOf(got), hexOf(answer));
    // Paced at 9600 8N1, 57 bytes take 58 ms from the first to the last
    const qint64 spread = args.contains(QStringLiteral("--pace")) ? last - first : gap;
    QVERIFY2(spread >= gapMs, qPrintable(QString::number(spread)));
    if (args.contains(QStringLiteral("--delay")))
        QVERIFY(last >= 200);
    // The connection serves the next request too
    if (!answer.isEmpty()) {
        socket.write(request);
        QVERIFY(waitUntil([&] { return socket.bytesAvailable() >= answer.size(); }, 3000));
    }
}

QTEST_GUILESS_MAIN(TestSimCli)
#include "test_sim_cli.moc"
