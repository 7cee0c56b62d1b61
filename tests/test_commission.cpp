// Commissioning with the real acmeter-cli: scan against acmeter-sim on a
// pty (at the one rate it answers), behind both gateway schemes, and
// against pymodbus's serial server playing other devices; backup, apply
// and diff between simulated meters, with the faults a panel meets (a bad
// file, an absent meter, a meter that echoes a write and keeps nothing).
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/meter_peer.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/pty_pair.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#ifndef ACMETER_CLI_PATH
#error "ACMETER_CLI_PATH must name the acmeter-cli binary"
#endif
#ifndef MODBUS_SERIAL_PEER_PATH
#error "MODBUS_SERIAL_PEER_PATH must name tests/support/modbus_serial_peer.py"
#endif

using namespace acm;

namespace {

Finished cli(const QStringList &args, int waitMs = 60000)
{
    return runToEnd(QStringLiteral(ACMETER_CLI_PATH), args, waitMs);
}

// "address@baud:kind" for each record of scan, in order.
QStringList found(const QByteArray &out)
{
    QStringList list;
    for (const QJsonObject &r : jsonRecords(out))
        list << QStringLiteral("%1@%2:%3")
                    .arg(r["address"].toInt())
                    .arg(r["baud"].isNull() ? QStringLiteral("-")
                                            : QString::number(r["baud"].toInt()))
                    .arg(r["kind"].toString());
    return list;
}

// The probe's wait as --help gives it, per setting of these tests.
int probeMsAt(int baud)
{
    return baud == 9600 ? 92 : baud == 19200 ? 56 : baud == 38400 ? 38 : 0;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Each request the simulator received, in order: "A:03" for a poll of
// meter A, "A:06:R" for a write of its register R.
QStringList requestsOf(const SimProcess &sim)
{
    QStringList out;
    for (const LoggedRequest &r : sim.requests()) {
        if (r.bytes.size() < 4)
            continue;
        out << (r.bytes[1] == 0x06 ? QStringLiteral("%1:06:%2").arg(r.bytes[0]).arg(r.bytes[3])
                                   : QStringLiteral("%1:%2")
                                         .arg(r.bytes[0])
                                         .arg(r.bytes[1], 2, 10, QLatin1Char('0')));
    }
    return out;
}

// A request as --trace logs it: its time (µs, CLOCK_MONOTONIC) and bytes.
struct Sent {
    qint64 us;
    QByteArray bytes;
};

// The requests acmeter-cli sent, from its --trace on stderr; the other
// lines of stderr into *rest.
QList<Sent> traced(const QByteArray &err, QList<QByteArray> *rest = nullptr)
{
    QList<Sent> out;
    for (const QByteArray &line : outputLines(err)) {
        const qsizetype at = line.indexOf(" tx ");
        if (!line.startsWith("acmeter-cli: acmeter.wire: ")) {
            if (rest)
                *rest << line;
            continue;
        }
        if (at < 0)
            continue;
        const QList<QByteArray> head = line.left(at).split(' ');
        out.push_back({head.last().toLongLong(), hex(line.mid(at + 4).constData())});
    }
    return out;
}

// A meter set up unlike acmeter-sim's defaults in every setting.
RegisterValues panelMeter()
{
    RegisterValues r = plausibleMeter();
    setS32(r, RegHighAlarm, 4321);
    r[RegHighOff] = 0xFFEC;   // -2.0
    r[RegHighDelay] = 25;
    setS32(r, RegLowAlarm, -150);
    r[RegLowOff] = 5;
    r[RegLowDelay] = 30;
    r[RegAveraging] = 16;
    r[RegSampling] = 75;
    setS32(r, RegOutputLow, 100);
    setS32(r, RegOutputHigh, 4800);
    r[RegDecimalPoint] = 0;
    r[RegRange] = 4;   // 480V
    r[RegInputType] = 1;
    r[RegReturnTime] = 45;
    return r;
}

// An acmeter-cli left running, its output read as it comes.
struct Running {
    explicit Running(const QStringList &args)
    {
        proc.setProcessEnvironment(withoutDisplay());
        proc.start(QStringLiteral(ACMETER_CLI_PATH), args);
        proc.waitForStarted();
    }
    QByteArray readOut()
    {
        out += proc.readAllStandardOutput();
        return out;
    }
    QByteArray readErr()
    {
        err += proc.readAllStandardError();
        return err;
    }
    KilledAtEnd proc;
    QByteArray out, err;
};

// pymodbus's serial server on a pty pair (modbus_serial_peer.py): units of
// its own, silent at any other address.
struct PySerial {
    explicit PySerial(const QList<std::pair<int, QList<uint16_t>>> &units)
    {
        QStringList args{QStringLiteral(MODBUS_SERIAL_PEER_PATH)};
        for (const auto &[unit, regs] : units)
            args << QStringLiteral("--unit") << unitArgument(unit, regs);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("/usr/bin/python3"), args);
        QByteArray got;
        waitUntil(
            [&] {
                got += process.readAllStandardOutput();
                return got.contains('\n') || process.state() == QProcess::NotRunning;
            },
            15000);
        if (got.startsWith("PORT "))
            port = QString::fromLatin1(got.mid(5).trimmed());
    }
    QString port;
    KilledAtEnd process;
};

QList<uint16_t> listOf(const RegisterValues &regs)
{
    return QList<uint16_t>(regs.begin(), regs.end());
}

}   // namespace

class TestCommission : public QObject {
    Q_OBJECT
private slots:
    void scanFindsMetersAtTheirRate();
    void scanFindsNothing();
    void scanProgressOnATerminal();
    void scanThroughGateway_data();
    void scanThroughGateway();
    void scanOtherDevices();
    void scanFirst();
    void scanInterrupted_data();
    void scanInterrupted();
    void backupApplyDiff();
    void backupOfAPanelWithAMeterAbsent();
    void dryRunWritesNothing();
    void badFileWritesNothing_data();
    void badFileWritesNothing();
    void roundedOrRefusedByStrict();
    void absentMeterAmongThree();
    void echoedButNotKept();
    void badUsage_data();
    void badUsage();
};

// The simulator answers only at 19200: scan finds its two meters there and
// nothing at the other rates, each silent address costing the probe's wait.
void TestCommission::scanFindsMetersAtTheirRate()
{
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--baud", "19200", "--address", "3,200"}));
    const QList<int> bauds{9600, 19200, 38400};
    const Finished r = cli({"--port", sim.link(), "--trace", "scan", "--bauds", "9600,19200,38400",
                            "--parities", "none", "--addresses", "1-5,198-202"});
    QCOMPARE(r.status, 0);
    QCOMPARE(found(r.out), (QStringList{"3@19200:meter", "200@19200:meter"}));
    for (const QJsonObject &m : jsonRecords(r.out)) {
        QCOMPARE(m.keys(),
                 (QStringList{"address", "baud", "input", "kind", "parity", "port", "range", "time",
                              "unit", "value", "why"}));
        QCOMPARE(m["port"].toString(), sim.link());
        QCOMPARE(m["parity"].toString(), QStringLiteral("none"));
        QCOMPARE(m["input"].toString(), QStringLiteral("AC_A"));
        QCOMPARE(m["range"].toString(), QStringLiteral("100-5"));
        QCOMPARE(m["unit"].toString(), QStringLiteral("A"));
        QCOMPARE(m["value"].toDouble(), 50.0);   // --static: half of 100 A
        QVERIFY(m["why"].isNull());
    }
    // Every address once at every rate, in order, and nothing else; the
    // simulator heard them all but answered only at its rate.
    QList<QByteArray> said;
    const QList<Sent> sent = traced(r.err, &said);
    QCOMPARE(sent.size(), 30);
    const QList<int> addresses{1, 2, 3, 4, 5, 198, 199, 200, 201, 202};
    for (int k = 0; k < sent.size(); ++k)
        QCOMPARE(sent[k].bytes, bytesOf(pollRequest(uint8_t(addresses[k % 10]))));
    QCOMPARE(sim.requests().size(), size_t(6));
    // A silent address costs the wait and no more; bounds for a busy machine.
    for (int s = 0; s < bauds.size(); ++s) {
        std::vector<qint64> gaps;
        for (int k = 0; k < 9; ++k) {
            const bool answered = bauds[s] == 19200 && (addresses[k] == 3 || addresses[k] == 200);
            if (!answered)
                gaps.push_back(sent[10 * s + k + 1].us - sent[10 * s + k].us);
        }
        std::sort(gaps.begin(), gaps.end());
        const qint64 median = gaps[gaps.size() / 2];
        const qint64 wait = probeMsAt(bauds[s]) * 1000;
        QVERIFY2(median >= wait - 1000 && median <= wait + 25000,
                 qPrintable(QStringLiteral("%1 baud: median gap %2 us, wait %3 us")
                                .arg(bauds[s])
                                .arg(median)
                                .arg(wait)));
        QVERIFY2(gaps.back() <= wait + 300000, qPrintable(QString::number(gaps.back())));
    }
    QVERIFY2(r.ms < 10 * (92 + 56 + 38) * 2 + 3000, qPrintable(QString::number(r.ms)));
    // stderr, not a terminal: the whole scan's estimate, a line per setting,
    // the outcome.
    QCOMPARE(said.size(), 5);
    QCOMPARE(said[0],
             "acmeter-cli: scan of " + sim.link().toUtf8() +
                 ": 3 settings x 10 addresses, at most 1.9 s");
    QCOMPARE(said[1], QByteArray("acmeter-cli: scan: 9600 8N1, address 1 (0 found), 1.9 s left"));
    QCOMPARE(said[2], QByteArray("acmeter-cli: scan: 19200 8N1, address 1 (0 found), 0.9 s left"));
    QCOMPARE(said[3], QByteArray("acmeter-cli: scan: 38400 8N1, address 1 (2 found), 0.4 s left"));
    QVERIFY2(said[4].startsWith("acmeter-cli: scan: 2 found in "), said[4].constData());
}

// Nothing at the rate asked: status 1; --quiet says nothing meanwhile.
void TestCommission::scanFindsNothing()
{
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--baud", "19200", "--address", "3"}));
    const Finished r = cli({"--port", sim.link(), "scan", "--bauds", "9600,38400", "--parities",
                            "none", "--addresses", "1-6", "--quiet"});
    QCOMPARE(r.status, 1);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, QByteArray());
    QCOMPARE(sim.requests().size(), size_t(2));   // to meter 3, at each rate
}

// On a terminal the progress is one line rewritten in place, cleared before
// each record and before the last word.
void TestCommission::scanProgressOnATerminal()
{
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--baud", "19200", "--address", "3"}));
    int master = -1, slave = -1;
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    p.start(QStringLiteral(ACMETER_CLI_PATH),
            {"--port", sim.link(), "scan", "--bauds", "9600,19200", "--parities", "none",
             "--addresses", "1-6"});
    ::close(slave);
    QByteArray err;
    const auto readErr = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            err.append(buf, n);
    };
    QVERIFY(waitUntil(
        [&] {
            readErr();
            return p.state() == QProcess::NotRunning;
        },
        15000));
    readErr();
    ::close(master);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(found(p.readAllStandardOutput()), QStringList{"3@19200:meter"});
    QVERIFY2(err.startsWith("acmeter-cli: scan of " + sim.link().toUtf8() +
                            ": 2 settings x 6 addresses, at most 0.9 s\n"
                            "\r\033[Kacmeter-cli: scan: 9600 8N1, address 1 (0 found), 0.9 s left"),
             err.constData());
    QVERIFY2(err.contains("\r\033[Kacmeter-cli: scan: 19200 8N1, address 1 (0 found), "),
             err.constData());
    QVERIFY2(err.contains("\r\033[Kacmeter-cli: scan: 1 found in "), err.constData());
    QCOMPARE(err.count('\n'), 2);
    QVERIFY(err.endsWith('\n'));
}

void TestCommission::scanThroughGateway_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("scheme");
    for (const char *peer : {"acmeter-sim", "pymodbus"})
        for (const char *scheme : {"tcp", "rtu+tcp"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(peer, scheme)))
                << QString::fromLatin1(peer) << QString::fromLatin1(scheme);
}

// Behind a gateway only addresses are scanned: units 1 and 7, no rate.
void TestCommission::scanThroughGateway()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    GatewayPeer gateway(peer, scheme, {{1, meterShowing(456)}, {7, plausibleMeter()}});
    QVERIFY(gateway.listening);
    const Finished r = cli({"--port", gateway.name(), "scan", "--addresses", "1-9"});
    QCOMPARE(r.status, 0);
    QCOMPARE(found(r.out), (QStringList{"1@-:meter", "7@-:meter"}));
    const QList<QJsonObject> got = jsonRecords(r.out);
    QVERIFY(got[0]["parity"].isNull());
    QCOMPARE(got[0]["port"].toString(), gateway.name());
    QCOMPARE(got[0]["value"].toDouble(), 45.6);
    QCOMPARE(got[1]["value"].toDouble(), 12.3);
    QVERIFY2(outputLines(r.err).first().endsWith(": 9 addresses, at most 1.7 s"),
             r.err.constData());
    // Seven silent units at 192 ms each, with room for a busy machine.
    QVERIFY2(r.ms < 9 * 192 * 2 + 3000, qPrintable(QString::number(r.ms)));
}

// pymodbus's serial server plays devices that are not this meter: one
// refuses a read of 26 registers, one holds values this meter cannot; one
// holds a meter's registers and is taken for one.
void TestCommission::scanOtherDevices()
{
    RegisterValues odd = plausibleMeter();
    odd[RegInputType] = 7;
    RegisterValues farRange = plausibleMeter();
    farRange[RegInputType] = 1;
    farRange[RegRange] = 9;
    PySerial peer({{5, QList<uint16_t>(10, 1)},
                   {9, listOf(odd)},
                   {10, listOf(farRange)},
                   {11, listOf(plausibleMeter())}});
    QVERIFY2(!peer.port.isEmpty(), "pymodbus's serial server did not start");
    const Finished r = cli({"--port", peer.port, "scan", "--bauds", "9600", "--parities", "none",
                            "--addresses", "1-12", "--quiet"});
    QCOMPARE(r.status, 0);
    QCOMPARE(found(r.out),
             (QStringList{"5@9600:other", "9@9600:other", "10@9600:other", "11@9600:meter"}));
    const QList<QJsonObject> got = jsonRecords(r.out);
    QCOMPARE(got[0]["why"].toString(), QStringLiteral("exception 02 (illegal data address)"));
    QCOMPARE(got[1]["why"].toString(), QStringLiteral("input type 7 is neither AC_A nor AC_V"));
    QCOMPARE(got[2]["why"].toString(),
             QStringLiteral("range position 9 is not on the voltage list"));
    for (int k = 0; k < 3; ++k)
        QVERIFY(got[k]["input"].isNull() && got[k]["value"].isNull());
    QCOMPARE(got[3]["value"].toDouble(), 12.3);
    QVERIFY(got[3]["why"].isNull());
}

// --first: the scan ends at the first meter; nothing is sent after it.
void TestCommission::scanFirst()
{
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--address", "3,200"}));
    const Finished r = cli({"--port", sim.link(), "--trace", "scan", "--first"});
    QCOMPARE(r.status, 0);
    QCOMPARE(found(r.out), QStringList{"3@9600:meter"});
    const QList<Sent> sent = traced(r.err);
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.back().bytes, bytesOf(pollRequest(3)));
}

void TestCommission::scanInterrupted_data()
{
    QTest::addColumn<QString>("meters");   // acmeter-sim --address
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("found");
    QTest::newRow("after a meter was found") << "3" << 0 << QStringList{"3@9600:meter"};
    QTest::newRow("before any was") << "200" << 1 << QStringList{};
}

// SIGINT ends the scan at once; the records printed stand.
void TestCommission::scanInterrupted()
{
    QFETCH(QString, meters);
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--address", meters}));
    Running scan({"--port", sim.link(), "scan", "--bauds", "9600", "--parities", "none"});
    // Well into the sweep of 247 addresses (about 23 s): past meter 3, far
    // from meter 200.
    QVERIFY(waitUntil([&] { return scan.readErr().contains("9600 8N1, address 1 "); }, 10000));
    spin(1000);
    QCOMPARE(scan.proc.state(), QProcess::Running);
    ::kill(pid_t(scan.proc.processId()), SIGINT);
    QVERIFY(scan.proc.waitForFinished(3000));
    QCOMPARE(scan.proc.exitStatus(), QProcess::NormalExit);
    QTEST(scan.proc.exitCode(), "status");
    QTEST(found(scan.readOut()), "found");
    const QByteArray err = scan.readErr();
    QVERIFY2(
        outputLines(err).last().startsWith("acmeter-cli: scan interrupted at 9600 8N1, address "),
        err.constData());
}

// A meter's settings kept, written to two others, and compared: every
// setting differs before, the input type goes first and the range next,
// each write is read back, and nothing differs after.
void TestCommission::backupApplyDiff()
{
    QTemporaryDir dir;
    SimProcess source, target;
    QVERIFY(source.start({"--static", "--address", "4"}));
    QVERIFY(source.holdRegisters(panelMeter(), 4));
    QVERIFY(target.start({"--static", "--address", "1,2"}));
    const Finished backup = cli({"--port", source.link(), "--address", "4", "backup"});
    QCOMPARE(backup.status, 0);
    QCOMPARE(outputLines(backup.out).size(), 1);
    const QJsonObject doc = jsonRecords(backup.out).first();
    QCOMPARE(doc.keys().size(), 16);   // time, address, input, range and 12 settings
    QCOMPARE(doc["address"].toInt(), 4);
    QCOMPARE(doc["input"].toString(), QStringLiteral("AC_V"));
    QCOMPARE(doc["range"].toString(), QStringLiteral("480V"));
    QCOMPARE(doc["AL-HI"].toDouble(), 432.1);
    QCOMPARE(doc["HI.off"].toDouble(), -2.0);
    QCOMPARE(doc["AL-lo"].toDouble(), -15.0);
    QCOMPARE(doc["t.sanp"].toDouble(), 0.75);
    QVERIFY(!doc.contains("ON/OF") && !doc.contains("value"));
    const QString file = writeFile(dir, QStringLiteral("meter4.jsonl"), backup.out);

    const Finished before = cli({"--port", target.link(), "--address", "1,2", "diff", file});
    QCOMPARE(before.status, 1);
    const QList<QJsonObject> differ = jsonRecords(before.out);
    QCOMPARE(differ.size(), 28);
    QCOMPARE(differ[0],
             QJsonObject({{"address", 1}, {"name", "input"}, {"file", "AC_V"}, {"meter", "AC_A"}}));
    QCOMPARE(differ[2],
             QJsonObject({{"address", 1}, {"name", "AL-HI"}, {"file", 432.1}, {"meter", 80}}));

    const qsizetype polled = requestsOf(target).size();
    const Finished apply = cli({"--port", target.link(), "--address", "1,2", "apply", file});
    QCOMPARE(apply.status, 0);
    QCOMPARE(apply.err, QByteArray());
    const QList<QJsonObject> done = jsonRecords(apply.out);
    QCOMPARE(done.size(), 2 * 15);
    for (int m = 0; m < 2; ++m) {
        for (int k = 0; k < 14; ++k)
            QCOMPARE(done[15 * m + k]["event"].toString(), QStringLiteral("written"));
        QCOMPARE(done[15 * m + 1]["name"].toString(), QStringLiteral("range"));
        QCOMPARE(done[15 * m + 1]["to"].toString(), QStringLiteral("480V"));
        const QJsonObject summary = done[15 * m + 14];
        QCOMPARE(summary["address"].toInt(), m + 1);
        QCOMPARE(summary["event"].toString(), QStringLiteral("applied"));
        QCOMPARE(summary["written"].toInt(), 14);
        QCOMPARE(summary["unchanged"].toInt(), 0);
    }
    // Meter 1's turn on the wire: its poll, the input type and the range
    // each read back, then the rest in register order.
    const QStringList wire = requestsOf(target).mid(polled);
    QStringList expected{"1:03", "1:06:17", "1:03", "1:06:16", "1:03"};
    for (int reg : {0, 2, 3, 4, 6, 7, 8, 9, 10, 12, 15, 20}) {
        expected << QStringLiteral("1:06:%1").arg(reg);
        if (reg == 0 || reg == 4 || reg == 10 || reg == 12)
            expected << QStringLiteral("1:06:%1").arg(reg + 1);
        expected << QStringLiteral("1:03");
    }
    QCOMPARE(wire.mid(0, expected.size()), expected);
    QCOMPARE(wire.size(), 2 * expected.size());

    const Finished after = cli({"--port", target.link(), "--address", "1,2", "diff", file});
    QCOMPARE(after.status, 0);
    QCOMPARE(after.out, QByteArray());
    // The same file applied again writes nothing.
    const size_t sent = target.requests().size();
    const Finished again = cli({"--port", target.link(), "--address", "1,2", "apply", file});
    QCOMPARE(again.status, 0);
    QCOMPARE(jsonRecords(again.out).size(), 2);
    QCOMPARE(target.requests().size(), sent + 2);
}

// backup of a panel keeps going past a meter that does not answer: its
// no-answer record in its place, status 1.
void TestCommission::backupOfAPanelWithAMeterAbsent()
{
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--address", "1,3"}));
    const Finished r =
        cli({"--port", sim.link(), "--address", "1-3", "--timeout", "150", "backup"});
    QCOMPARE(r.status, 1);
    const QList<QJsonObject> got = jsonRecords(r.out);
    QCOMPARE(got.size(), 3);
    QCOMPARE(got[0]["address"].toInt(), 1);
    QCOMPARE(got[0]["AL-HI"].toDouble(), 80.0);
    QCOMPARE(got[1]["event"].toString(), QStringLiteral("no-answer"));
    QCOMPARE(got[1]["address"].toInt(), 2);
    QCOMPARE(got[2]["address"].toInt(), 3);
    QCOMPARE(r.err,
             QByteArray("acmeter-cli: meter 2 did not answer the poll within 150 ms, 3 "
                        "tries\n"));
}

// --dry-run reads and says what it would write; the meter hears polls only.
void TestCommission::dryRunWritesNothing()
{
    QTemporaryDir dir;
    SimProcess sim;
    QVERIFY(sim.start({"--static"}));
    const QString file = writeFile(dir, QStringLiteral("p.jsonl"),
                                   R"({"input":"AC_V","range":"125V","AL-HI":85.5,"t.erit":30})");
    const Finished r = cli({"--port", sim.link(), "apply", "--dry-run", file, "--address", "1"});
    QCOMPARE(r.status, 0);
    const QList<QJsonObject> got = jsonRecords(r.out);
    QCOMPARE(got.size(), 4);
    QStringList would;
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(got[k]["event"].toString(), QStringLiteral("would-write"));
        would << got[k]["name"].toString() + ' ' + got[k]["from"].toVariant().toString() + "->" +
                got[k]["to"].toVariant().toString();
    }
    QCOMPARE(would, (QStringList{"input AC_A->AC_V", "range 100-5->125V", "AL-HI 80->85.5"}));
    QCOMPARE(got[3]["event"].toString(), QStringLiteral("dry-run"));
    QCOMPARE(got[3]["would-write"].toInt(), 3);
    QCOMPARE(got[3]["unchanged"].toInt(), 1);
    QCOMPARE(requestsOf(sim), QStringList{"1:03"});
}

// clang-format off
void TestCommission::badFileWritesNothing_data()
{
    QTest::addColumn<QByteArray>("text");   // the file, or empty for none at all
    QTest::addColumn<QStringList>("args");  // after the port; FILE for the file
    QTest::addColumn<QString>("says");      // the one line on stderr, FILE for its path
    QTest::newRow("not JSON") << QByteArray("{\"address\":1,\"dp\":1}\n{\"address\":2,\"dp\":1\n")
        << QStringList{"apply", "FILE"} << "FILE:2:19: not JSON: invalid termination by number";
    QTest::newRow("unknown name") << QByteArray("{\"address\":1,\"AL-XX\":5}")
        << QStringList{"apply", "FILE"} << "FILE:1: unknown name 'AL-XX'; a profile holds address, input, range, AL-HI, HI.off, HI.del, AL-lo, lo.off, lo.del, t.aug, t.sanp, da-lo, da-hi, dp, t.erit";
    QTest::newRow("the last line beyond a limit") << QByteArray("{\"address\":1,\"dp\":1}\n{\"address\":2,\"t.erit\":61}\n")
        << QStringList{"apply", "FILE"} << "FILE:2: t.erit 61 is above the limit 60";
    QTest::newRow("a CT ratio on a voltage profile") << QByteArray("{\"address\":1,\"input\":\"AC_V\",\"range\":\"100-5\"}")
        << QStringList{"apply", "FILE"} << "FILE:1: range \"100-5\" is a CT ratio, and a profile of input AC_V takes a voltage range: 5V, 50V, 125V, 260V, 480V, 660V";
    QTest::newRow("no address, none given") << QByteArray("{\"dp\":1}")
        << QStringList{"apply", "FILE"} << "FILE:1: the profile names no address: give the meters it is for with --address";
    QTest::newRow("several profiles, a meter named they lack") << QByteArray("{\"address\":1,\"dp\":1}\n{\"address\":2,\"dp\":1}\n")
        << QStringList{"--address", "1,5", "apply", "FILE"} << "FILE has no profile of meter 5 (it has meters 1, 2); a file of one profile applies to every meter --address names";
    QTest::newRow("strict, rounded") << QByteArray("{\"address\":1,\"AL-HI\":85.55}")
        << QStringList{"apply", "--strict", "FILE"} << "FILE:1: AL-HI 85.55 is finer than the resolution 0.1; with --strict nothing is written";
    QTest::newRow("diff, a backup's no-answer record") << QByteArray("{\"time\":\"2026-01-01T00:00:00.000Z\",\"address\":1,\"event\":\"no-answer\"}\n")
        << QStringList{"diff", "FILE"} << "FILE:1: a no-answer record (meter 1 did not answer its backup), not a profile";
    QTest::newRow("no such file") << QByteArray()
        << QStringList{"apply", "FILE"} << "cannot read FILE: No such file or directory";
}
// clang-format on

// A bad file is refused whole before the port opens: status 2, one line
// naming the file, the line and the fault, and not a byte on the line.
void TestCommission::badFileWritesNothing()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString file = text.isEmpty() ? dir.filePath(QStringLiteral("none.jsonl"))
                                        : writeFile(dir, QStringLiteral("p.jsonl"), text);
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--address", "1,2"}));
    args.replaceInStrings(QStringLiteral("FILE"), file);
    const Finished r = cli(QStringList{"--port", sim.link()} + args);
    QCOMPARE(r.status, 2);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(QString::fromUtf8(r.err), "acmeter-cli: " + says.replace("FILE", file) + '\n');
    spin(200);
    QCOMPARE(sim.requests().size(), size_t(0));
}

// A value finer than the resolution is rounded as set rounds it, and said;
// --strict refuses it (above).
void TestCommission::roundedOrRefusedByStrict()
{
    QTemporaryDir dir;
    SimProcess sim;
    QVERIFY(sim.start({"--static"}));
    const QString file =
        writeFile(dir, QStringLiteral("p.jsonl"), "\n{\"address\":1,\"AL-HI\":85.55}\n");
    const Finished r = cli({"--port", sim.link(), "apply", file});
    QCOMPARE(r.status, 0);
    QCOMPARE(QString::fromUtf8(r.err),
             "acmeter-cli: " + file +
                 ":2: AL-HI 85.55 is finer than the resolution 0.1; taken as 85.6\n");
    const QList<QJsonObject> got = jsonRecords(r.out);
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0]["to"].toDouble(), 85.6);
    const QStringList wire = requestsOf(sim);
    QCOMPARE(wire, (QStringList{"1:03", "1:06:0", "1:06:1", "1:03"}));
    QCOMPARE(sim.requests()[2].bytes, writeRequest(1, RegHighAlarm + 1, 0x03, 0x58));
}

// A meter absent among three fails alone: the others are applied, status 1.
void TestCommission::absentMeterAmongThree()
{
    QTemporaryDir dir;
    SimProcess sim;
    QVERIFY(sim.start({"--static", "--address", "1,3"}));
    QByteArray text;
    for (int a = 1; a <= 3; ++a)
        text += QStringLiteral("{\"address\":%1,\"AL-HI\":85.5,\"t.erit\":%2}\n")
                    .arg(a)
                    .arg(40 + a)
                    .toUtf8();
    const QString file = writeFile(dir, QStringLiteral("panel.jsonl"), text);
    const Finished r = cli({"--port", sim.link(), "--timeout", "150", "apply", file});
    QCOMPARE(r.status, 1);
    QStringList summaries;
    for (const QJsonObject &o : jsonRecords(r.out))
        if (!o.contains("name"))
            summaries << QStringLiteral("%1 %2 %3")
                             .arg(o["address"].toInt())
                             .arg(o["event"].toString())
                             .arg(o["written"].toInt());
    QCOMPARE(summaries, (QStringList{"1 applied 2", "2 failed 0", "3 applied 2"}));
    QCOMPARE(r.err,
             QByteArray("acmeter-cli: meter 2 did not answer the poll within 150 ms, 3 "
                        "tries\n"));
    const Finished diff = cli({"--port", sim.link(), "--address", "1,3", "diff", file});
    QCOMPARE(diff.status, 0);
}

// A meter that echoes a write but keeps its old value fails on the
// read-back; its turn ends there, the next meter still has its own.
void TestCommission::echoedButNotKept()
{
    QTemporaryDir dir;
    PtyPair pty;
    MeterPeer meter(pty);
    meter.regs = plausibleMeter();
    meter.unkept = {RegAveraging};
    const QString file =
        writeFile(dir, QStringLiteral("p.jsonl"), R"({"AL-HI":85.5,"t.aug":4,"dp":0})");
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.start(QStringLiteral(ACMETER_CLI_PATH),
            {"--port", pty.path(), "--address", "1,2", "--timeout", "200", "apply", file});
    QVERIFY(p.waitForStarted());
    QVERIFY(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 15000));
    QCOMPARE(p.exitCode(), 1);
    QStringList got;
    for (const QJsonObject &o : jsonRecords(p.readAllStandardOutput()))
        got << QStringLiteral("%1 %2 %3")
                   .arg(o["address"].toInt())
                   .arg(o["event"].toString(), o["name"].toString())
                   .trimmed();
    QCOMPARE(got,
             (QStringList{"1 written AL-HI", "1 write-failed t.aug", "1 failed",
                          "2 write-failed t.aug", "2 failed"}));
    QCOMPARE(p.readAllStandardError(),
             QByteArray("acmeter-cli: meter 1 holds t.aug = 8 after 4 was written and echoed\n"
                        "acmeter-cli: meter 2 holds t.aug = 8 after 4 was written and echoed\n"));
    // dp, after the failure, was never written.
    for (const QByteArray &w : meter.sent(0x06))
        QVERIFY2(uint8_t(w[3]) != RegDecimalPoint, qPrintable(hexOf(w)));
}

// clang-format off
void TestCommission::badUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    QTest::newRow("scan --baud") << QStringList{"scan", "--baud", "9600"} << "scan tries the rates and parities of --bauds and --parities, not --baud.";
    QTest::newRow("scan --address") << QStringList{"--address", "3", "scan"} << "scan probes the addresses of --addresses (default 1-247), not --address.";
    QTest::newRow("--bauds, a word") << QStringList{"scan", "--bauds", "9600,fast"} << "--bauds wants baud rates separated by commas, each once, e.g. 9600,19200, not '9600,fast'.";
    QTest::newRow("--bauds, twice") << QStringList{"scan", "--bauds", "9600,9600"} << "not '9600,9600'";
    QTest::newRow("--parities mark") << QStringList{"scan", "--parities", "none,mark"} << "--parities wants none, even and odd separated by commas, each once, not 'none,mark'.";
    QTest::newRow("--addresses 0") << QStringList{"scan", "--addresses", "0-5"} << "--addresses wants meter addresses";
    QTest::newRow("--timeout shorter than the slowest rate's poll") << QStringList{"scan", "--bauds", "38400,9600", "--timeout", "60"} << "--timeout 60 is shorter than a poll and its answer take at 9600 baud, 8E1: at least 75 ms.";
    QTest::newRow("--bauds through a gateway") << QStringList{"--port", "tcp://127.0.0.1:1502", "scan", "--bauds", "9600"} << "--bauds: through a gateway scan probes addresses only";
    QTest::newRow("--first on read") << QStringList{"read", "--first"} << "--first belongs to scan, not to read.";
    QTest::newRow("--dry-run on diff") << QStringList{"diff", "p.jsonl", "--dry-run"} << "--dry-run belongs to apply, not to diff.";
    QTest::newRow("--strict on diff") << QStringList{"diff", "--strict", "p.jsonl"} << "--strict belongs to set and apply, not to diff.";
    QTest::newRow("apply without a file") << QStringList{"apply", "--dry-run"} << "apply wants a profile FILE as backup writes it, e.g. apply panel.jsonl.";
    QTest::newRow("apply, two files") << QStringList{"apply", "a.jsonl", "b.jsonl"} << "unexpected argument 'b.jsonl' after apply.";
    QTest::newRow("backup, an argument") << QStringList{"backup", "p.jsonl"} << "unexpected argument 'p.jsonl' after backup.";
}
// clang-format on

// Status 2, one line, and nothing on the line.
void TestCommission::badUsage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    SimProcess sim;
    QVERIFY(sim.start({"--static"}));
    if (!args.contains(QStringLiteral("--port")))
        args = QStringList{"--port", sim.link()} + args;
    const Finished r = cli(args);
    QCOMPARE(r.status, 2);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(outputLines(r.err).size(), 1);
    QVERIFY2(r.err.startsWith("acmeter-cli: ") && r.err.contains(says.toUtf8()), r.err.constData());
    spin(200);
    QCOMPARE(sim.requests().size(), size_t(0));
}

QTEST_GUILESS_MAIN(TestCommission)
#include "test_commission.moc"
