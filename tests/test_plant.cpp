// acmeter-cli serve --config as a plant runs it, the real binary against
// acmeter-sim on ptys and behind both gateway schemes: several lines polled
// at once, where a line unplugged or a gateway gone never stalls the
// others; meters that stop answering left out of the rounds and back with
// their first answer; a line whose values go stale; a file checked,
// reloaded and refused; and the labels as a real Prometheus server stores
// them.
#include "tests/support/gateway_peer.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/serve_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#ifndef ACMETER_CLI_PATH
#error "ACMETER_CLI_PATH must name the acmeter-cli binary"
#endif

namespace {

bool writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(text.toUtf8()) == text.toUtf8().size();
}

QString key(const char *name, int address)
{
    return QStringLiteral("%1{address=\"%2\"}").arg(QLatin1String(name)).arg(address);
}

double polls(const Samples &s, int address)
{
    return s.value(key("acmeter_polls_total", address), -1);
}

bool hasValue(const Samples &s, int address)
{
    return s.contains(key("acmeter_current_amperes", address));
}

// A simulator of several meters, each with a value of its own.
bool startMeters(SimProcess &sim, const QStringList &args, const QList<int> &addresses)
{
    QStringList list;
    for (const int a : addresses)
        list << QString::number(a);
    if (!sim.start(QStringList{"--static", "--address", list.join(',')} + args))
        return false;
    for (const int a : addresses)
        if (!sim.holdRegisters(meterShowing(100 + a), a))
            return false;
    return true;
}

}   // namespace

class TestPlant : public QObject {
    Q_OBJECT
private slots:
    void linesAtOnce_data();
    void linesAtOnce();
    void deadMeterBacksOffAndComesBack();
    void silentLineLeavesNoStaleValue();
    void checkOnly_data();
    void checkOnly();
    void reloadKeepsWhatDidNotChange();
    void prometheusStoresTheLabels();
};

void TestPlant::linesAtOnce_data()
{
    QTest::addColumn<int>(
        "faulty");   // the line that fails: 0 the pty, 1 Modbus TCP, 2 RTU over TCP
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("the pty unplugged") << 0 << QByteArray("unplug");
    QTest::newRow("the Modbus TCP gateway gone") << 1 << QByteArray("unplug");
    QTest::newRow("the RTU over TCP gateway silent") << 2 << QByteArray("silent on");
}

// Three lines in one process, each at its own pace: when one of them fails,
// the meters of the other two keep their interval.
void TestPlant::linesAtOnce()
{
    QFETCH(int, faulty);
    QFETCH(QByteArray, fault);
    SimProcess sims[3];
    QVERIFY(startMeters(sims[0], {}, {1, 2}));
    QVERIFY(startMeters(sims[1], {"--tcp", "0"}, {1, 2}));
    QVERIFY(startMeters(sims[2], {"--rtu-tcp", "0"}, {1}));
    const QString ports[3] = {sims[0].link(), sims[1].port(), sims[2].port()};
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plant.toml"));
    QVERIFY(writeFile(file,
                      QStringLiteral("interval = 400\ntimeout = 300\n"
                                     "[[line]]\nport = \"%1\"\n"
                                     "[[line.meter]]\naddress = 1\n[[line.meter]]\naddress = 2\n"
                                     "[[line]]\nport = \"%2\"\n"
                                     "[[line.meter]]\naddress = 1\n[[line.meter]]\naddress = 2\n"
                                     "[[line]]\nport = \"%3\"\n"
                                     "[[line.meter]]\naddress = 1\n")
                          .arg(ports[0], ports[1], ports[2])));
    Serve serve({"serve", "--config", file});
    for (const QString &port : ports)
        QVERIFY2(
            serve.scrapeUntil(
                port, [](const Samples &s) { return s.value(key("acmeter_up", 1)) == 1; }, 10000),
            serve.err.constData());

    QCOMPARE(sims[faulty].command(fault), QByteArray("OK"));
    spin(1000);   // the round in which it failed
    Samples before[3], after[3];
    for (int k = 0; k < 3; ++k)
        before[k] = serve.scrape(ports[k]);
    spin(4000);
    for (int k = 0; k < 3; ++k)
        after[k] = serve.scrape(ports[k]);
    for (int k = 0; k < 3; ++k) {
        if (k == faulty)
            continue;
        for (const int a : k == 2 ? QList<int>{1} : QList<int>{1, 2}) {
            const double n = polls(after[k], a) - polls(before[k], a);
            // 10 rounds in 4 s at 400 ms; a busy machine's slack.
            QVERIFY2(
                n >= 7,
                qPrintable(
                    QStringLiteral("%1, meter %2: %3 polls in 4 s").arg(ports[k]).arg(a).arg(n)));
            QVERIFY(hasValue(after[k], a));
        }
        QCOMPARE(after[k].value(QStringLiteral("acmeter_line_up")), 1.0);
    }
    QCOMPARE(after[faulty].value(key("acmeter_up", 1), -1), 0.0);
    QVERIFY(!hasValue(after[faulty], 1));
    if (fault == "unplug")
        QCOMPARE(after[faulty].value(QStringLiteral("acmeter_line_up"), -1), 0.0);
}

// A meter that stops answering on a line whose answering meters leave no
// time for it: left out of the rounds, asked once in backoff_max (its time
// shown), while the others keep their interval; back with its first answer.
void TestPlant::deadMeterBacksOffAndComesBack()
{
    SimProcess sim;
    QVERIFY(startMeters(sim, {}, {1, 2, 3}));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plant.toml"));
    // A probe (one timeout) never fits the 500 ms interval.
    QVERIFY(writeFile(file,
                      QStringLiteral("[[line]]\nport = \"%1\"\ninterval = 500\ntimeout = 500\n"
                                     "backoff_max = 2000\n"
                                     "[[line.meter]]\naddress = 1\n[[line.meter]]\naddress = 2\n"
                                     "[[line.meter]]\naddress = 3\n")
                          .arg(sim.link())));
    Serve serve({"serve", "--config", file});
    const QString port = sim.link();
    QVERIFY2(serve.scrapeUntil(
                 port, [](const Samples &s) { return s.value(key("acmeter_up", 3)) == 1; }, 10000),
             serve.err.constData());

    QCOMPARE(sim.command("mute 3"), QByteArray("OK"));
    QVERIFY(serve.scrapeUntil(
        port, [](const Samples &s) { return s.value(key("acmeter_up", 3), -1) == 0; }, 5000));
    const Samples before = serve.scrape(port);
    bool backingOff = false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 6000) {
        spin(250);
        backingOff |= serve.scrape(port).value(key("acmeter_backoff_seconds", 3)) > 0;
    }
    const Samples after = serve.scrape(port);
    QVERIFY(backingOff);
    // 12 rounds in 6 s; a late round each time the dead meter is asked.
    for (const int a : {1, 2})
        QVERIFY2(polls(after, a) - polls(before, a) >= 8,
                 qPrintable(QString::number(polls(after, a) - polls(before, a))));
    const double probes = polls(after, 3) - polls(before, 3);
    QVERIFY2(probes >= 2 && probes <= 4, qPrintable(QString::number(probes)));

    QCOMPARE(sim.command("unmute 3"), QByteArray("OK"));
    QVERIFY(serve.scrapeUntil(
        port, [](const Samples &s) { return s.value(key("acmeter_up", 3)) == 1 && hasValue(s, 3); },
        5000));
    QVERIFY(waitUntil([&] { return serve.err.contains("meter 3 answers again"); }, 3000));
    // In every round again.
    const Samples back = serve.scrape(port);
    spin(2000);
    QVERIFY(polls(serve.scrape(port), 3) - polls(back, 3) >= 3);
}

// Once a line's device stops answering, no value of any meter on it is
// older than an interval and a timeout, however many tries the meters
// before it in the round are still spending.
void TestPlant::silentLineLeavesNoStaleValue()
{
    SimProcess sim;
    QVERIFY(startMeters(sim, {"--tcp", "0"}, {1, 2}));
    const QString port = sim.port();
    Serve serve({"--port", port, "--address", "1,2", "serve"});
    QVERIFY(serve.scrapeUntil(
        port, [](const Samples &s) { return hasValue(s, 1) && hasValue(s, 2); }, 10000));
    QCOMPARE(sim.command("silent on"), QByteArray("OK"));
    QElapsedTimer t;
    t.start();
    // Each meter spends 3 tries of 1000 ms: meter 2's own poll ends 6 s on.
    QVERIFY(serve.scrapeUntil(
        port, [](const Samples &s) { return !hasValue(s, 1) && !hasValue(s, 2); }, 6000));
    QVERIFY2(t.elapsed() <= 2000 + 800, qPrintable(QString::number(t.elapsed())));
}

void TestPlant::checkOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("good") << "[[line]]\nport = \"PORT\"\n[[line.meter]]\naddress = 1\n"
                          << 0 << "good, 1 lines, 1 meters";
    QTest::newRow("a typo") << "[[line]]\nport = \"PORT\"\n[[line.meter]]\nadress = 1\n"
                            << 2 << "plant.toml:4:1:";
    QTest::newRow("not TOML") << "[[line]\n" << 2 << "plant.toml:1:";
}

// --check reads the file, says whether it is good, and polls nothing.
void TestPlant::checkOnly()
{
    QFETCH(QString, text);
    QFETCH(int, status);
    QFETCH(QString, says);
    SimProcess sim;
    QVERIFY(sim.start({"--static"}));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plant.toml"));
    QVERIFY(writeFile(file, text.replace(QLatin1String("PORT"), sim.link())));
    const Finished f =
        runToEnd(QStringLiteral(ACMETER_CLI_PATH), {"serve", "--config", file, "--check"}, 10000);
    QCOMPARE(f.status, status);
    QVERIFY2(f.err.contains(says.toUtf8()), f.err.constData());
    QCOMPARE(f.out, QByteArray());
    spin(300);
    QVERIFY(sim.requests().empty());
}

// SIGHUP reads the file again: an unchanged meter keeps polling and
// counting, a meter taken away goes, a new one comes, a line whose
// settings changed starts afresh; a file that no longer checks changes
// nothing.
void TestPlant::reloadKeepsWhatDidNotChange()
{
    SimProcess a, b;
    QVERIFY(startMeters(a, {}, {1, 2, 3}));
    QVERIFY(startMeters(b, {"--tcp", "0"}, {1}));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plant.toml"));
    const QString lineB = QStringLiteral("[[line]]\nport = \"%1\"\ninterval = INTERVAL\n"
                                         "[[line.meter]]\naddress = 1\n")
                              .arg(b.port());
    const auto plant = [&](const QString &metersOfA, int interval) {
        QString meters;
        for (const QString &m : metersOfA.split(','))
            meters += QStringLiteral("[[line.meter]]\naddress = %1\n").arg(m);
        return QStringLiteral("[[line]]\nport = \"%1\"\ninterval = 300\n").arg(a.link()) + meters +
            QString(lineB).replace(QLatin1String("INTERVAL"), QString::number(interval));
    };
    QVERIFY(writeFile(file, plant(QStringLiteral("1,2"), 300)));
    Serve serve({"serve", "--config", file});
    QVERIFY(serve.scrapeUntil(
        a.link(), [](const Samples &s) { return polls(s, 1) >= 5 && polls(s, 2) >= 5; }, 10000));
    QVERIFY(serve.scrapeUntil(
        b.port(), [](const Samples &s) { return polls(s, 1) >= 5; }, 10000));

    QVERIFY(writeFile(file, plant(QStringLiteral("1,3"), 700)));
    const double pollsBefore = polls(serve.scrape(a.link()), 1);
    ::kill(pid_t(serve.proc.processId()), SIGHUP);
    QVERIFY2(waitUntil([&] { return serve.err.contains("reloaded"); }, 5000),
             serve.err.constData());
    QVERIFY(serve.scrapeUntil(
        a.link(), [](const Samples &s) { return polls(s, 3) >= 2; }, 5000));
    const Samples lineA = serve.scrape(a.link());
    QVERIFY2(polls(lineA, 1) >= pollsBefore, "meter 1 started counting again");
    QVERIFY(!lineA.contains(key("acmeter_up", 2)));
    const Samples lineBNow = serve.scrape(b.port());
    QCOMPARE(lineBNow.value(QStringLiteral("acmeter_line_interval_seconds")), 0.7);
    QVERIFY2(polls(lineBNow, 1) < 5, "a changed line keeps its old counters");

    // Broken now: everything stays as it was.
    QVERIFY(writeFile(file, QStringLiteral("[[line]]\nport = 5\n")));
    ::kill(pid_t(serve.proc.processId()), SIGHUP);
    QVERIFY2(waitUntil([&] { return serve.err.contains("not reloaded"); }, 5000),
             serve.err.constData());
    spin(700);
    const Samples still = serve.scrape(a.link());
    QVERIFY(still.contains(key("acmeter_up", 3)) && polls(still, 1) > polls(lineA, 1));
    QCOMPARE(serve.proc.state(), QProcess::Running);
}

// The file's names and labels reach the series a real Prometheus server
// stores, and acmeter_info stays while the meter is down.
void TestPlant::prometheusStoresTheLabels()
{
    if (!QFile::exists(PrometheusServer::path()))
        QSKIP("no /usr/bin/prometheus: apt-get install prometheus (./test.sh installs it)");
    SimProcess sim;
    QVERIFY(startMeters(sim, {"--tcp", "0"}, {1}));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plant.toml"));
    QVERIFY(writeFile(file,
                      QStringLiteral("interval = 300\n[[line]]\nport = \"%1\"\n"
                                     "[[line.meter]]\naddress = 1\nname = \"incomer\"\n"
                                     "labels = { panel = \"MCC-2\" }\n")
                          .arg(sim.port())));
    Serve serve({"serve", "--config", file});
    const QUrl target = serve.url();
    QVERIFY(target.isValid());
    PrometheusServer prometheus;
    QByteArray why;
    QVERIFY2(prometheus.start(quint16(target.port()), QStringLiteral("1s"), QStringLiteral("900ms"),
                              &why),
             why.constData());
    const QString amperes =
        QStringLiteral("acmeter_current_amperes{meter=\"incomer\",panel=\"MCC-2\","
                       "address=\"1\",port=\"%1\"}")
            .arg(sim.port());
    QVERIFY2(waitUntil([&] { return prometheus.latest(amperes) == QLatin1String("10.1"); }, 30000),
             qPrintable(prometheus.latest(amperes)));
    QCOMPARE(prometheus.latest(QStringLiteral("acmeter_line_up{port=\"%1\"}").arg(sim.port())),
             QStringLiteral("1"));
    QCOMPARE(sim.command("silent on"), QByteArray("OK"));
    const QString up = QStringLiteral("acmeter_up{meter=\"incomer\"}");
    QVERIFY(waitUntil([&] { return prometheus.latest(up) == QLatin1String("0"); }, 30000));
    QCOMPARE(prometheus.latest(QStringLiteral("acmeter_info{meter=\"incomer\",input=\"AC_A\"}")),
             QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(TestPlant)
#include "test_plant.moc"
