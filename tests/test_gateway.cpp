// The window on a meter behind a gateway, over loopback: pymodbus as an
// independent Modbus TCP server and RTU-over-TCP server, acmeter-sim on
// both schemes, and a scripted
// gateway (a QTcpServer in this test) for the frames no honest server sends.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "serial/comm.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/log_catcher.h"
#include "tests/support/message_catcher.h"
#include "tests/support/meter_registers.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// A gateway whose answers the test writes: it answers like an honest one
// unless `answer` says otherwise, and records every request.
struct ScriptedGateway {
    ScriptedGateway()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                socket = s;
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { onRequest(s); });
            }
        });
    }
    QString name() const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(rtu ? QStringLiteral("rtu+tcp") : QStringLiteral("tcp"))
            .arg(server.serverPort());
    }

    // An honest answer to an MBAP request, from regs.
    static QByteArray honest(const QByteArray &request, const RegisterValues &regs)
    {
        QByteArray pdu;
        if (request[7] == 0x03) {
            const QByteArray rtu = answerFrame(regs, uint8_t(request[6]));
            pdu = rtu.mid(1, rtu.size() - 3);
        } else {
            pdu = request.mid(7, 5);
        }
        return mbapOf(request.left(2), uint8_t(request[6]), pdu);
    }
    static QByteArray mbapOf(const QByteArray &tid, uint8_t unit, const QByteArray &pdu,
                             int protocol = 0, int length = -1)
    {
        const int n = length < 0 ? int(pdu.size()) + 1 : length;
        QByteArray f = tid;
        f.append(char(protocol >> 8)).append(char(protocol & 0xFF));
        f.append(char(n >> 8)).append(char(n & 0xFF)).append(char(unit));
        return f + pdu;
    }

    // RTU frames as on the serial line, for rtu+tcp://.
    static QByteArray honestRtu(const QByteArray &request, const RegisterValues &regs)
    {
        if (request[1] == 0x03)
            return answerFrame(regs, uint8_t(request[0]));
        return request;
    }

    // An answer on its way: written at once, or after the delay asked for,
    // in two parts splitGapMs apart when asked. One stream carries one
    // answer at a time, as a gateway sends them: the next begins only once
    // the one before has gone whole.
    void deliver(QTcpSocket *s, const QByteArray &bytes, int delayMs)
    {
        if (delayMs <= 0 && splitGapMs <= 0) {
            s->write(bytes);
            return;
        }
        if (!clock.isValid())
            clock.start();
        const QPointer<QTcpSocket> to(s);
        const qint64 due = std::max(clock.elapsed() + std::max(0, delayMs), freeAt);
        const qint64 gap = std::max(0, splitGapMs);
        freeAt = due + gap + 1;   // after its last part, never with it
        const auto part = [to](const QByteArray &b) {
            return [to, b] {
                if (to)
                    to->write(b);
            };
        };
        const QByteArray first = gap ? bytes.left(bytes.size() / 2) : bytes;
        QTimer::singleShot(int(due - clock.elapsed()), s, part(first));
        if (gap)
            QTimer::singleShot(int(due + gap - clock.elapsed()), s, part(bytes.mid(first.size())));
    }

    void onRequest(QTcpSocket *s)
    {
        pending += s->readAll();
        while (rtu && pending.size() >= 8) {
            const QByteArray r = pending.left(8);
            pending.remove(0, 8);
            requests << r;
            if (r[1] == 0x06)
                regs[uint8_t(r[3])] = uint16_t(uint8_t(r[4]) << 8 | uint8_t(r[5]));
            s->write(answer ? answer(r) : honestRtu(r, regs));
        }
        while (!rtu && pending.size() >= 12) {
            const QByteArray r = pending.left(12);
            pending.remove(0, 12);
            requests << r;
            if (r[7] == 0x06 && !echoWrites)
                continue;
            if (r[7] == 0x06)
                regs[uint8_t(r[9])] = uint16_t(uint8_t(r[10]) << 8 | uint8_t(r[11]));
            QByteArray a = answer ? answer(r) : honest(r, regs);
            // A stale copy of the last answer beside each one, as a confused
            // gateway sends it.
            if (staleBeside && !lastAnswer.isEmpty())
                a = lastAnswer + a;
            lastAnswer = answer ? answer(r) : honest(r, regs);
            deliver(s, a, r[7] == 0x06 ? writeDelayMs : readDelayMs);
        }
    }
    // Writes (function 6) since `from`, as their register numbers.
    QList<int> writtenRegisters(int from = 0) const
    {
        QList<int> out;
        for (int k = from; k < requests.size(); ++k)
            if (requests[k][7] == 0x06)
                out << uint8_t(requests[k][9]);
        return out;
    }

    QTcpServer server;
    QTcpSocket *socket = nullptr;
    QByteArray pending;
    QList<QByteArray> requests;
    RegisterValues regs = plausibleMeter();
    bool echoWrites = true;
    bool rtu = false;                        // RTU frames over TCP, not Modbus TCP
    int readDelayMs = 0, writeDelayMs = 0;   // answers this late
    int splitGapMs = 0;                      // each answer in two parts, this far apart
    bool staleBeside = false;
    QByteArray lastAnswer;
    QElapsedTimer clock;
    qint64 freeAt = 0;   // when the stream is free for the next answer
    std::function<QByteArray(const QByteArray &)> answer;
};

void openAndStart(TForm1 &f, const QString &name, const QString &address = QStringLiteral("1"))
{
    f.ComboBox1->setEditText(name);
    f.ComboBox5->setEditText(address);
    f.Button1->click();
    f.Button3->click();
}

bool shows(TForm1 &f, const QString &measured, int ms)
{
    return waitUntil([&] { return f.Memo1->text() == measured; }, ms);
}

// The confirm of `entry` for the setting of `selector`.
void confirm(TForm1 &f, const char *selector, const QString &entry)
{
    f.ComboBox4->setCurrentIndex(f.ComboBox4->findText(QLatin1String(selector)));
    f.Memo20->setText(entry);
    f.Button2->click();
}

}   // namespace

Q_DECLARE_METATYPE(std::function<QByteArray(const QByteArray &)>)

class TestGateway : public QObject {
    Q_OBJECT
private slots:
    void pollWriteAndUnits_data();
    void pollWriteAndUnits();
    void badFramesNeverReachTheDisplay_data();
    void badFramesNeverReachTheDisplay();
    void splitWriteWaitsForTheHighWordsEcho();
    void slowGatewayIsReadAndWritesConfirmed_data();
    void slowGatewayIsReadAndWritesConfirmed();
    void segmentedAnswersAreWhole_data();
    void segmentedAnswersAreWhole();
    void faultsAreSaidOnce_data();
    void faultsAreSaidOnce();
    void gatewayLostAndBack_data();
    void gatewayLostAndBack();
    void openFailures_data();
    void openFailures();
};

namespace {

// Each scheme against each peer: pymodbus, independent of this program, and
// acmeter-sim, the simulator users run.
void peersAndSchemes()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("scheme");
    for (const char *peer : {"pymodbus", "acmeter-sim"}) {
        QTest::addRow("%s, Modbus TCP", peer) << peer << "tcp";
        QTest::addRow("%s, RTU over TCP", peer) << peer << "rtu+tcp";
    }
}

}   // namespace

void TestGateway::pollWriteAndUnits_data()
{
    peersAndSchemes();
}

void TestGateway::pollWriteAndUnits()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    GatewayPeer gateway(peer, scheme, {{1, meterShowing(123)}, {2, meterShowing(456)}});
    QVERIFY2(gateway.listening, "the gateway did not start");
    LogCatcher log;
    TForm1 f;
    openAndStart(f, gateway.name());
    QVERIFY2(shows(f, QStringLiteral("12.3"), 5000), qPrintable(f.Memo1->text()));
    QCOMPARE(f.Memo2->text(), QStringLiteral("80"));   // AL-HI, a 32-bit setting
    QCOMPARE(log.lines("acmeter.serial", QStringLiteral("do not apply")).size(), 1);

    // A single write, then a split one: each shows in the next answers.
    confirm(f, "HI.DEL", QStringLiteral("2.5"));
    QVERIFY2(waitUntil([&] { return f.Memo4->text() == QLatin1String("2.5"); }, 5000),
             qPrintable(f.Memo4->text()));
    QVERIFY(f.Memo20->text().isEmpty());
    confirm(f, "AL-HL", QStringLiteral("7000.5"));   // 70005: 0x0001 then 0x1175
    QVERIFY2(waitUntil([&] { return f.Memo2->text() == QLatin1String("7000.5"); }, 5000),
             qPrintable(f.Memo2->text()));

    // The other meter behind the same gateway, by its unit id; the writes
    // went to meter 1 only.
    f.ComboBox5->setEditText(QStringLiteral("2"));
    QVERIFY2(shows(f, QStringLiteral("45.6"), 5000), qPrintable(f.Memo1->text()));
    QVERIFY2(waitUntil([&] { return f.Memo2->text() == QLatin1String("80"); }, 3000),
             qPrintable(f.Memo2->text()));
}

void TestGateway::badFramesNeverReachTheDisplay_data()
{
    using Answer = std::function<QByteArray(const QByteArray &)>;
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("logged");   // dropped by the transport, and said so
    // What an honest gateway would answer, with a measured value of 99.9: it
    // must never be shown.
    static const RegisterValues other = meterShowing(999);
    auto poll = [](const QByteArray &r) { return ScriptedGateway::honest(r, other); };
    QTest::newRow("length says 10 more") << false << Answer([=](const QByteArray &r) {
        QByteArray a = poll(r);
        a[5] = char(uint8_t(a[5]) + 10);
        return a;
    }) << true;
    QTest::newRow("length says 4 fewer") << false << Answer([=](const QByteArray &r) {
        QByteArray a = poll(r);
        a[5] = char(uint8_t(a[5]) - 4);
        return a;
    }) << true;
    QTest::newRow("protocol id 1") << false << Answer([=](const QByteArray &r) {
        QByteArray a = poll(r);
        a[3] = 1;
        return a;
    }) << true;
    QTest::newRow("stale transaction id") << false << Answer([=](const QByteArray &r) {
        QByteArray a = poll(r);
        a[1] = char(uint8_t(a[1]) - 1);
        return a;
    }) << true;
    QTest::newRow("truncated") << false
                               << Answer([=](const QByteArray &r) { return poll(r).left(30); })
                               << true;
    QTest::newRow("more than 260 bytes") << false << Answer([=](const QByteArray &r) {
        QByteArray pdu = poll(r).mid(7);
        pdu[1] = char(0xFF);
        pdu += QByteArray(300 - pdu.size(), '\0');
        return ScriptedGateway::mbapOf(r.left(2), 1, pdu);
    }) << true;
    QTest::newRow("wrong unit id") << false << Answer([=](const QByteArray &r) {
        QByteArray a = poll(r);
        a[6] = 2;
        return a;
    }) << true;
    // Passed on as the meter's exception frame; the window refuses it as it
    // does on the serial line.
    QTest::newRow("exception PDU") << false << Answer([](const QByteArray &r) {
        return ScriptedGateway::mbapOf(r.left(2), 1, QByteArray::fromHex("8302"));
    }) << false;

    // RTU over TCP: the serial line's rules, CRC and all; the transport
    // passes every chunk on and the window judges it.
    auto rtuPoll = [](const QByteArray &r) { return ScriptedGateway::honestRtu(r, other); };
    QTest::newRow("RTU: bad CRC") << true << Answer([=](const QByteArray &r) {
        QByteArray a = rtuPoll(r);
        a[a.size() - 1] = char(a[a.size() - 1] ^ 0x01);
        return a;
    }) << false;
    QTest::newRow("RTU: another meter's answer") << true << Answer([=](const QByteArray &r) {
        return answerFrame(other, uint8_t(r[0]) + 1);
    }) << false;
    QTest::newRow("RTU: cut short")
        << true << Answer([=](const QByteArray &r) { return rtuPoll(r).left(30); }) << false;
}

void TestGateway::badFramesNeverReachTheDisplay()
{
    QFETCH(bool, rtu);
    QFETCH(std::function<QByteArray(const QByteArray &)>, answer);
    QFETCH(bool, logged);
    ScriptedGateway gateway;
    gateway.rtu = rtu;
    LogCatcher log;
    TForm1 f;
    openAndStart(f, gateway.name());
    QVERIFY(shows(f, QStringLiteral("12.3"), 5000));

    gateway.answer = answer;
    const int from = gateway.requests.size();
    QElapsedTimer t;
    t.start();
    // Well inside the watchdog's 4 s: only the bad frames could change it.
    while (t.elapsed() < 1500) {
        spin(20);
        QCOMPARE(f.Memo1->text(), QStringLiteral("12.3"));
    }
    QVERIFY(gateway.requests.size() - from >= 4);
    if (logged)
        QVERIFY(!log.lines("acmeter.serial", QStringLiteral("dropped a frame")).isEmpty());

    // An honest answer after them is taken again.
    gateway.answer = nullptr;
    gateway.regs = meterShowing(456);
    QVERIFY2(shows(f, QStringLiteral("45.6"), 3000), qPrintable(f.Memo1->text()));
}

void TestGateway::splitWriteWaitsForTheHighWordsEcho()
{
    ScriptedGateway gateway;
    TForm1 f;
    openAndStart(f, gateway.name());
    QVERIFY(shows(f, QStringLiteral("12.3"), 5000));

    gateway.echoWrites = false;
    const int from = gateway.requests.size();
    confirm(f, "AL-HL", QStringLiteral("7000.5"));
    spin(1000);
    // The high word again and again; nothing of the low word.
    QList<int> written = gateway.writtenRegisters(from);
    QVERIFY(written.size() >= 3);
    QVERIFY(!written.contains(1));

    // An echo of the right bytes under a stale transaction id is no echo.
    gateway.echoWrites = true;
    gateway.answer = [](const QByteArray &r) {
        QByteArray a = ScriptedGateway::honest(r, plausibleMeter());
        if (r[7] == 0x06)
            a[1] = char(uint8_t(a[1]) - 1);
        return a;
    };
    spin(800);
    QVERIFY(!gateway.writtenRegisters(from).contains(1));

    gateway.answer = nullptr;
    QVERIFY(waitUntil([&] { return f.Memo20->text().isEmpty(); }, 3000));
    written = gateway.writtenRegisters(from);
    const int low = int(written.indexOf(1));
    QVERIFY(low > 0);
    QVERIFY(!written.mid(low).contains(0));
    QCOMPARE(gateway.regs[0], uint16_t(0x0001));
    QCOMPARE(gateway.regs[1], uint16_t(0x1175));
}

void TestGateway::slowGatewayIsReadAndWritesConfirmed_data()
{
    QTest::addColumn<int>("readDelay");
    QTest::addColumn<int>("writeDelay");
    QTest::newRow("reads at once, echoes 250 ms late") << 0 << 250;
    QTest::newRow("everything 250 ms late") << 250 << 250;
    QTest::newRow("everything 400 ms late") << 400 << 400;
}

// A gateway slower than the window's 200 ms tick (cellular, satellite, a
// busy gateway): the window reads at the rate it allows, a write is
// confirmed by the echo of any of its copies and goes out only a few
// times, both words of a split write in their order, and the watchdog
// never takes the busy link for a lost one.
void TestGateway::slowGatewayIsReadAndWritesConfirmed()
{
    QFETCH(int, readDelay);
    QFETCH(int, writeDelay);
    ScriptedGateway gateway;
    gateway.readDelayMs = readDelay;
    gateway.writeDelayMs = writeDelay;
    TForm1 f;
    int losses = 0;
    connect(f.Timer2, &QTimer::timeout, [&] { losses += f.S.SilenceTicks > 10; });
    openAndStart(f, gateway.name());
    QVERIFY2(shows(f, QStringLiteral("12.3"), 5000), qPrintable(f.Memo1->text()));
    gateway.regs = meterShowing(456);
    QVERIFY2(shows(f, QStringLiteral("45.6"), 3000), qPrintable(f.Memo1->text()));

    // HI.off -5, one register.
    int from = gateway.requests.size();
    confirm(f, "HI.OFF", QStringLiteral("-5"));
    QVERIFY2(waitUntil([&] { return f.S.WritePending == 0; }, 5000),
             "the write was never confirmed");
    QList<int> written = gateway.writtenRegisters(from);
    QVERIFY2(!written.isEmpty() && written.size() <= 3,
             qPrintable(QStringLiteral("the meter got the write %1 times").arg(written.size())));
    QVERIFY2(waitUntil([&] { return f.Memo3->text() == QLatin1String("-5"); }, 5000),
             qPrintable(f.Memo3->text()));

    // A split write: the high word's copies, then the low word's.
    from = gateway.requests.size();
    confirm(f, "AL-HL", QStringLiteral("7000.5"));
    QVERIFY2(waitUntil([&] { return f.S.WritePending == 0; }, 5000),
             "the write was never confirmed");
    written = gateway.writtenRegisters(from);
    QVERIFY2(written.size() <= 6, qPrintable(QString::number(written.size())));
    const int low = int(written.indexOf(1));
    QVERIFY(low > 0);
    QVERIFY(!written.mid(low).contains(0));
    QCOMPARE(gateway.regs[0], uint16_t(0x0001));
    QCOMPARE(gateway.regs[1], uint16_t(0x1175));
    QVERIFY2(waitUntil([&] { return f.Memo2->text() == QLatin1String("7000.5"); }, 5000),
             qPrintable(f.Memo2->text()));
    QCOMPARE(losses, 0);
}

void TestGateway::segmentedAnswersAreWhole_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::newRow("150 ms apart") << 150;
    QTest::newRow("500 ms apart") << 500;
}

// Over Modbus TCP an answer is whole when its MBAP length has arrived,
// however the network cut it: the serial line's 100 ms gap is no rule here.
void TestGateway::segmentedAnswersAreWhole()
{
    QFETCH(int, gapMs);
    ScriptedGateway gateway;
    gateway.splitGapMs = gapMs;
    gateway.regs = meterShowing(456);
    LogCatcher log;
    TForm1 f;
    openAndStart(f, gateway.name());
    QVERIFY2(shows(f, QStringLiteral("45.6"), 5000), qPrintable(f.Memo1->text()));
    gateway.regs = meterShowing(789);
    QVERIFY2(shows(f, QStringLiteral("78.9"), 5000), qPrintable(f.Memo1->text()));
    QVERIFY2(log.lines("acmeter.serial", QStringLiteral("dropped")).isEmpty(),
             qPrintable(log.lines("acmeter.serial").join(QLatin1Char('\n'))));
}

void TestGateway::faultsAreSaidOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said");   // what is said once, at most
    QTest::addColumn<int>("most");
    QTest::newRow("a stale copy beside every answer") << "stale"
                                                      << "dropped a frame" << 1;
    QTest::newRow("every connection closed at once") << "close"
                                                     << "lost" << 1;
    QTest::newRow("every connection closed at once, never back") << "close"
                                                                 << "is back" << 0;
}

// A fault that repeats five times a second is said once, not at every
// poll; a connection that closes at once is no return of the gateway.
void TestGateway::faultsAreSaidOnce()
{
    QFETCH(QString, fault);
    QFETCH(QString, said);
    QFETCH(int, most);
    ScriptedGateway gateway;
    LogCatcher log;
    TForm1 f;
    openAndStart(f, gateway.name());
    QVERIFY2(shows(f, QStringLiteral("12.3"), 5000), qPrintable(f.Memo1->text()));
    if (fault == QLatin1String("stale")) {
        gateway.staleBeside = true;
    } else {
        QObject::disconnect(&gateway.server, &QTcpServer::newConnection, nullptr, nullptr);
        QObject::connect(&gateway.server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *s = gateway.server.nextPendingConnection())
                s->close();
        });
        gateway.socket->close();
    }
    spin(4000);
    const QStringList lines = log.lines("acmeter.serial", said);
    QVERIFY2(lines.size() <= most, qPrintable(lines.join(QLatin1Char('\n'))));
    if (fault == QLatin1String("stale"))
        QCOMPARE(f.Memo1->text(), QStringLiteral("12.3"));
}

void TestGateway::gatewayLostAndBack_data()
{
    peersAndSchemes();
}

void TestGateway::gatewayLostAndBack()
{
    QFETCH(QString, peer);
    QFETCH(QString, scheme);
    GatewayPeer gateway(peer, scheme, {{1, meterShowing(123)}});
    QVERIFY2(gateway.listening, "the gateway did not start");
    LogCatcher log;
    TForm1 f;
    openAndStart(f, gateway.name());
    QVERIFY(shows(f, QStringLiteral("12.3"), 5000));

    gateway.stop();
    QVERIFY2(waitUntil([&] { return !f.Comm1->deviceOpen(); }, 2000), "not let go");
    // The watchdog clears the display, as for a silent meter.
    QVERIFY2(shows(f, QStringLiteral("0"), 8000), qPrintable(f.Memo1->text()));
    QCOMPARE(f.Button1->text(), QStringLiteral("關閉串口"));

    gateway.start();
    QVERIFY(gateway.listening);
    QVERIFY2(shows(f, QStringLiteral("12.3"), 5000), "polling did not resume by itself");
    // One line when it is lost and one when it is back, nothing while away
    // (the connects refused once a second meanwhile).
    const QStringList said = log.lines("acmeter.serial").filter(gateway.name());
    QCOMPARE(said.size(), 3);
    QVERIFY2(said[0].startsWith(QLatin1String("opened")), qPrintable(said[0]));
    QVERIFY2(said[1].startsWith(QLatin1String("lost %1://").arg(scheme)), qPrintable(said[1]));
    QVERIFY2(said[2].contains(QLatin1String("is back")), qPrintable(said[2]));
}

void TestGateway::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused") << QStringLiteral("tcp://127.0.0.1:%1").arg(freePort())
                             << "connection refused";
    QTest::newRow("refused, RTU over TCP")
        << QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(freePort()) << "connection refused";
    QTest::newRow("no such host") << "tcp://meter.invalid"
                                  << "no such host";
    QTest::newRow("timed out") << "tcp://127.0.0.1:BLACKHOLE"
                               << "timed out";
    QTest::newRow("no host") << "tcp://:502"
                             << "no host given";
    QTest::newRow("port 0") << "rtu+tcp://127.0.0.1:0"
                            << "from 1 to 65535";
    QTest::newRow("unknown scheme") << "udp://127.0.0.1:502"
                                    << "unknown scheme";
}

void TestGateway::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    Blackhole blackhole;
    name.replace(QLatin1String("BLACKHOLE"), QString::number(blackhole.port));
    MessageCatcher boxes;
    LogCatcher log;
    TForm1 f;
    int ticks = 0;
    connect(f.Timer1, &QTimer::timeout, [&] { ++ticks; });
    f.ComboBox1->setEditText(name);
    QElapsedTimer t;
    t.start();
    f.Button1->click();
    QVERIFY2(t.elapsed() < 500, "the window's thread waited for the connect");
    // The connect gives up after 3 s; the rest is a loaded machine's slack.
    QVERIFY2(waitUntil([&] { return !boxes.texts.isEmpty(); }, 4500), "no message within 4.5 s");
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("打開串口錯誤")});
    QCOMPARE(f.Button1->text(), QStringLiteral("打開串口"));
    QCOMPARE(f.S.PortOpen, 0);
    QVERIFY(!f.Comm1->isStarted());
    const QStringList lines = log.lines("acmeter.serial", reason);
    QVERIFY2(lines.size() == 1, qPrintable(log.lines("acmeter.serial").join(QLatin1Char('\n'))));
    // The window kept ticking all along.
    spin(450);
    QVERIFY2(ticks * 200 >= t.elapsed() / 2, qPrintable(QString::number(ticks)));
}

QTEST_MAIN(TestGateway)
#include "test_gateway.moc"
