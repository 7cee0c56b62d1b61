// acmeter-cli on meters behind a gateway, the real binary against pymodbus
// and acmeter-sim over loopback: Modbus TCP and RTU over TCP, several unit ids, a split
// write, and connects that fail within --timeout.
#include "tests/support/gateway_peer.h"
#include "tests/support/program.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

Finished cli(const QStringList &args, int waitMs = 20000)
{
    return runToEnd(QStringLiteral(ACMETER_CLI_PATH), args, waitMs);
}

QList<QJsonObject> records(const QByteArray &out)
{
    QList<QJsonObject> list;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            list << QJsonDocument::fromJson(line).object();
    return list;
}

}   // namespace

class TestCliGateway : public QObject {
    Q_OBJECT
private slots:
    void readAndSetThroughGateway_data();
    void readAndSetThroughGateway();
    void connectFails_data();
    void connectFails();
    void shortTimeoutAnswersAtOnce_data();
    void shortTimeoutAnswersAtOnce();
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
    const QList<QJsonObject> got = records(read.out);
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
    const QList<QJsonObject> after = records(again.out);
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0]["AL-HI"].toDouble(), 80.0);   // meter 1 untouched
    QCOMPARE(after[1]["AL-HI"].toDouble(), 7000.5);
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
        QCOMPARE(records(r.out).value(0)["value"].toDouble(), 12.3);
    }
}

QTEST_GUILESS_MAIN(TestCliGateway)
#include "test_cli_gateway.moc"
