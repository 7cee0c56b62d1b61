// acmeter-cli on meters behind a gateway, the real binary against pymodbus
// and acmeter-sim over loopback: Modbus TCP and RTU over TCP, several unit ids, a split
// write, and connects that fail within --timeout.
#include "tests/support/gateway_peer.h"
#include "tests/support/program.h"

#include "tests/support/wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

Finished cli(const QStringList &args, int waitMs = 20000)
{
    return runToEnd(QStringLiteral(ACMETER_CLI_PATH), args, waitMs);
}

QDateTime timeOf(const QJsonObject &record)
{
    return QDateTime::fromString(record["time"].toString(), Qt::ISODateWithMs);
}

// A watch whose records are read as they come.
struct Watch {
    explicit Watch(const QStringList &args)
    {
        proc.setProcessEnvironment(withoutDisplay());
        proc.start(QStringLiteral(ACMETER_CLI_PATH), args);
        proc.waitForStarted();
    }
    QList<QJsonObject> got()
    {
        out += proc.readAllStandardOutput();
        return jsonRecords(out.left(out.lastIndexOf('\n') + 1));
    }
    // Waits for a record of event after the first `after` records.
    bool waitFor(const QString &event, int ms, int after = 0)
    {
        return waitUntil(
            [&] {
                const QList<QJsonObject> list = got();
                for (int k = after; k < list.size(); ++k)
                    if (list[k]["event"].toString() == event)
                        return true;
                return false;
            },
            ms);
    }
    KilledAtEnd proc;
    QByteArray out;
};

}   // namespace

class TestCliGateway : public QObject {
    Q_OBJECT
private slots:
    void readAndSetThroughGateway_data();
    void readAndSetThroughGateway();
    void everyCommandThroughGateway_data();
    void everyCommandThroughGateway();
    void watchGatewayGoneAndBack_data();
    void watchGatewayGoneAndBack();
    void connectFails_data();
    void connectFails();
    void shortTimeoutAnswersAtOnce_data();
    void shortTimeoutAnswersAtOnce();
    void splitAnswersAreRead_data();
    void splitAnswersAreRead();
    void slowGatewayWritesOnce();
    void signalDuringConnect_data();
    void signalDuringConnect();
    void linkLocalZone();
};

// Each scheme against each peer: pymodbus, independent of this program, and
// acmeter-sim, the simulator users run.
void TestCliGateway::readAndSetThroughGateway_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("scheme");
    for (const char *peer : {"pymodbus", "acmeter-sim"}) {
        QTest::addRow("%s, Modbus TCP", peer) << peer << "tcp";
        QTest::addRow("%s, RTU over TCP", peer) << peer << "rtu+tcp";
    }
}

void TestCliGateway::readAndSetThroughGateway()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    GatewayPeer gateway(peer, scheme, {{1, meterShowing(123)}, {2, meterShowing(456)}});
    QVERIFY2(gateway.listening, "the gateway did not start");
    const QString name = gateway.name();

    // Two meters behind one gateway, one unit id each.
    const Finished read = cli({"--port", name, "--address", "1,2", "read"});
    QVERIFY2(read.status == 0, read.err.constData());
    const QList<QJsonObject> got = jsonRecords(read.out);
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0]["address"].toInt(), 1);
    QCOMPARE(got[0]["value"].toDouble(), 12.3);
    QCOMPARE(got[1]["address"].toInt(), 2);
    QCOMPARE(got[1]["value"].toDouble(), 45.6);

    // A 32-bit setting: high word, its echo, then the low word.
    const Finished set = cli({"--port", name, "--address", "2", "set", "AL-HL", "7000.5"});
    QVERIFY2(set.status == 0, set.err.constData());
    QVERIFY2(set.out.contains("register 0 = 0x0001, register 1 = 0x1175"), set.out.constData());
    const Finished again = cli({"--port", name, "--address", "1,2", "read"});
    QCOMPARE(again.status, 0);
    const QList<QJsonObject> after = jsonRecords(again.out);
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0]["AL-HI"].toDouble(), 80.0);   // meter 1 untouched
    QCOMPARE(after[1]["AL-HI"].toDouble(), 7000.5);
}

void TestCliGateway::everyCommandThroughGateway_data()
{
    readAndSetThroughGateway_data();
}

// The rest of the commands over each scheme and peer: a write of one word,
// a watch of a few rounds, raw registers read and written.
void TestCliGateway::everyCommandThroughGateway()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    const RegisterValues regs = meterShowing(123);
    GatewayPeer gateway(peer, scheme, {{1, regs}, {2, meterShowing(456)}});
    QVERIFY2(gateway.listening, "the gateway did not start");
    const QStringList port{"--port", gateway.name()};

    // One word: its echo, then the read-back.
    Finished r = cli(port + QStringList{"--address", "2", "set", "T.ERIT", "40"});
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(r.out, QByteArray("address 2: T.ERIT = 40 (register 20 = 0x0028)\n"));
    r = cli(port + QStringList{"--address", "1,2", "read"});
    QCOMPARE(r.status, 0);
    QCOMPARE(jsonRecords(r.out).value(0)["t.erit"].toInt(), int(regs[20]));
    QCOMPARE(jsonRecords(r.out).value(1)["t.erit"].toInt(), 40);

    // A few rounds of both meters.
    Watch w(port + QStringList{"--address", "1,2", "watch", "--interval", "200"});
    QVERIFY(waitUntil([&] { return w.got().size() >= 6; }, 10000));
    ::kill(pid_t(w.proc.processId()), SIGINT);
    QVERIFY(w.proc.waitForFinished(5000));
    QCOMPARE(w.proc.exitCode(), 0);
    const QList<QJsonObject> rounds = w.got();
    for (int k = 0; k < 6; ++k) {
        QCOMPARE(rounds[k]["event"].toString(), QStringLiteral("reading"));
        QCOMPARE(rounds[k]["address"].toInt(), 1 + k % 2);
        QCOMPARE(rounds[k]["value"].toDouble(), k % 2 ? 45.6 : 12.3);
    }

    // Raw registers, as the meter holds them.
    r = cli(port + QStringList{"read-registers", "0", "26"});
    QVERIFY2(r.status == 0, r.err.constData());
    QVariantList expected;
    for (const uint16_t v : regs)
        expected << int(v);
    QCOMPARE(jsonRecords(r.out).value(0)["registers"].toArray().toVariantList(), expected);
    r = cli(port + QStringList{"--address", "1,2", "write-register", "20", "45"});
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(r.out,
             QByteArray("address 1: register 20 = 0x002D\naddress 2: register 20 = 0x002D\n"));
    r = cli(port + QStringList{"--address", "1,2", "read-registers", "20", "1"});
    QCOMPARE(r.status, 0);
    for (const QJsonObject &o : jsonRecords(r.out))
        QCOMPARE(o["registers"].toArray().toVariantList(), QVariantList{45});
}

void TestCliGateway::watchGatewayGoneAndBack_data()
{
    readAndSetThroughGateway_data();
}

// A gateway that closes and comes back: the loss is a record within a round
// and a timeout, not after every try has waited; the rounds after the gap
// are not caught up on, so no two readings of a meter come closer than half
// the interval.
void TestCliGateway::watchGatewayGoneAndBack()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    const int interval = 600, timeout = 400;
    GatewayPeer gateway(peer, scheme, {{1, meterShowing(123)}, {2, meterShowing(456)}});
    QVERIFY2(gateway.listening, "the gateway did not start");
    Watch w({"--port", gateway.name(), "--address", "1,2", "--timeout", QString::number(timeout),
             "watch", "--interval", QString::number(interval)});
    QVERIFY(waitUntil([&] { return w.got().size() >= 4; }, 10000));
    const QDateTime gone = QDateTime::currentDateTimeUtc();
    gateway.stop();
    QVERIFY(w.waitFor(QStringLiteral("link-lost"), 10000));
    spin(2500);
    const int before = int(w.got().size());
    gateway.start();
    QVERIFY(gateway.listening);
    QVERIFY(w.waitFor(QStringLiteral("link-back"), 10000, before));
    QVERIFY(waitUntil([&] { return w.got().size() >= before + 8; }, 10000));
    ::kill(pid_t(w.proc.processId()), SIGINT);
    QVERIFY(w.proc.waitForFinished(5000));
    const QList<QJsonObject> list = w.got();

    QStringList events;
    for (const QJsonObject &o : list)
        events << QStringLiteral("%1@%2 %3")
                      .arg(o["event"].toString())
                      .arg(o["address"].toInt())
                      .arg(o["time"].toString().mid(17, 6));
    const QString said = events.join(' ') + QStringLiteral("; gone at ") +
        gone.toString(Qt::ISODateWithMs).mid(17, 6);
    // The loss within a round and a timeout, with a loaded machine's slack.
    for (const QJsonObject &o : list)
        if (o["event"].toString() == QLatin1String("link-lost"))
            QVERIFY2(gone.msecsTo(timeOf(o)) < interval + timeout + 700, qPrintable(said));
    QMap<int, QDateTime> last;
    for (const QJsonObject &o : list) {
        if (o["event"].toString() != QLatin1String("reading"))
            continue;
        const int a = o["address"].toInt();
        if (last.contains(a))
            QVERIFY2(last[a].msecsTo(timeOf(o)) >= interval / 2, qPrintable(said));
        last[a] = timeOf(o);
    }
}

void TestCliGateway::connectFails_data()
{
    QTest::addColumn<QString>("name");   // BLACKHOLE: a port whose connects never complete
    QTest::addColumn<QString>("says");
    QTest::newRow("refused") << QStringLiteral("tcp://127.0.0.1:%1").arg(freePort())
                             << "connection refused";
    QTest::newRow("no such host") << "rtu+tcp://meter.invalid:4001"
                                  << "no such host";
    QTest::newRow("no connection within --timeout") << "tcp://127.0.0.1:BLACKHOLE"
                                                    << "timed out";
}

// One line on stderr naming the reason, nothing on stdout, within the
// timeout (500 ms) and a loaded machine's slack; a gateway that cannot be
// reached is a port that does not open (3), not bad usage.
void TestCliGateway::connectFails()
{
    QFETCH(QString, name);
    QFETCH(QString, says);
    Blackhole blackhole;
    name.replace(QLatin1String("BLACKHOLE"), QString::number(blackhole.port));
    const Finished r = cli({"--port", name, "--timeout", "500", "read"}, 10000);
    QCOMPARE(r.status, 3);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
    QVERIFY2(r.ms < 2500, qPrintable(QString::number(r.ms)));
}

void TestCliGateway::shortTimeoutAnswersAtOnce_data()
{
    readAndSetThroughGateway_data();
}

// An answer ends when its length is complete on either scheme: RTU frames
// over TCP as on the serial line, not after the 100 ms gap, so a timeout
// shorter than the gap works with a gateway that answers at once.
void TestCliGateway::shortTimeoutAnswersAtOnce()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    GatewayPeer gateway(peer, scheme, {{1, meterShowing(123)}});
    QVERIFY2(gateway.listening, "the gateway did not start");
    const QString name = gateway.name();
    for (int k = 0; k < 3; ++k) {
        const Finished r = cli({"--port", name, "--timeout", "99", "read"});
        QVERIFY2(r.status == 0, r.err.constData());
        QCOMPARE(jsonRecords(r.out).value(0)["value"].toDouble(), 12.3);
    }
}

void TestCliGateway::splitAnswersAreRead_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<int>("tries");   // requests the read took, 0: not counted
    QTest::newRow("Modbus TCP") << QStringList{"--tcp", "0", "--split"} << 1;
    QTest::newRow("Modbus TCP, late as well")
        << QStringList{"--tcp", "0", "--split", "--delay", "300"} << 1;
    // The serial line's rule: the gap cuts the first part off, and a try is lost.
    QTest::newRow("RTU over TCP") << QStringList{"--rtu-tcp", "0", "--split"} << 0;
}

// An answer the gateway sends in two parts 150 ms apart is read: over
// Modbus TCP whole at the first try, by its MBAP length.
void TestCliGateway::splitAnswersAreRead()
{
    QFETCH(QStringList, sim);
    QFETCH(int, tries);
    SimProcess meter;
    QVERIFY(meter.start(QStringList{"--static"} + sim));
    QVERIFY(meter.holdRegisters(meterShowing(123)));
    const Finished r = cli({"--port", meter.port(), "--trace", "read"});
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(jsonRecords(r.out).value(0)["value"].toDouble(), 12.3);
    QVERIFY2(!r.err.contains("dropped"), r.err.constData());
    if (tries)
        QCOMPARE(meter.requests().size(), size_t(tries));
}

// A gateway slower than the timeout's first tries: each word of a split
// write is confirmed by the echo of any copy, in order, and the value reads
// back; no answer of one request passes for another's.
void TestCliGateway::slowGatewayWritesOnce()
{
    SimProcess meter;
    QVERIFY(meter.start({"--static", "--tcp", "0", "--delay", "400"}));
    QVERIFY(meter.holdRegisters(meterShowing(123)));
    const Finished set =
        cli({"--port", meter.port(), "--timeout", "300", "set", "AL-HL", "7000.5"}, 20000);
    QVERIFY2(set.status == 0, set.err.constData());
    QVERIFY2(set.out.contains("register 0 = 0x0001, register 1 = 0x1175"), set.out.constData());
    // The high word's copies before the low word's; two copies at most each
    // (the first try's echo comes within the second try).
    QList<int> words;
    for (const LoggedRequest &r : meter.requests())
        if (r.bytes.size() > 7 && r.bytes[7] == 0x06)
            words << r.bytes[9];
    const int low = int(words.indexOf(1));
    QVERIFY2(low > 0 && low <= 2 && !words.mid(low).contains(0) && words.size() - low <= 2,
             qPrintable(QStringLiteral("%1 writes").arg(words.size())));
    const Finished read = cli({"--port", meter.port(), "--timeout", "1000", "read"});
    QCOMPARE(jsonRecords(read.out).value(0)["AL-HI"].toDouble(), 7000.5);
}

void TestCliGateway::signalDuringConnect_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("status");
    QTest::newRow("read") << QStringList{"read"} << 1;
    QTest::newRow("watch") << QStringList{"watch"} << 1;
    QTest::newRow("serve") << QStringList{"serve", "--listen", "127.0.0.1:0"} << 0;
}

// SIGTERM while a gateway's connect is under way ends the command at once,
// with its usual status and nothing said of a port that would not open.
void TestCliGateway::signalDuringConnect()
{
    QFETCH(QStringList, command);
    QFETCH(int, status);
    Blackhole blackhole;
    KilledAtEnd p;
    p.setProcessEnvironment(withoutDisplay());
    p.start(QStringLiteral(ACMETER_CLI_PATH),
            QStringList{"--port", QStringLiteral("tcp://127.0.0.1:%1").arg(blackhole.port),
                        "--timeout", "5000"} +
                command);
    QVERIFY(p.waitForStarted());
    spin(500);
    ::kill(pid_t(p.processId()), SIGTERM);
    QElapsedTimer t;
    t.start();
    QVERIFY(p.waitForFinished(3000));
    QVERIFY2(t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(!err.contains("cannot open") && !err.contains("waiting for"), err.constData());
}

// A link-local address needs its zone: tcp://[fe80::1%eth0]:1502. On
// loopback, ::1 with the zone lo.
void TestCliGateway::linkLocalZone()
{
    SimProcess meter;
    if (!meter.start({"--static", "--tcp", "0", "--bind", "::1"}))
        QSKIP("no IPv6 loopback here");
    QVERIFY(meter.holdRegisters(meterShowing(123)));
    const QString name = QStringLiteral("tcp://[::1%lo]:%1").arg(meter.tcpPort());
    const Finished r = cli({"--port", name, "read"});
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(jsonRecords(r.out).value(0)["value"].toDouble(), 12.3);
}

QTEST_GUILESS_MAIN(TestCliGateway)
#include "test_cli_gateway.moc"
