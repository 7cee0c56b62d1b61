// acmeter-cli serve, the real binary, against acmeter-sim: the metrics a
// scrape gets for what the meter holds, the endpoint's paths and methods,
// readings dropped once the meter falls silent or its port vanishes, a
// clean stop on SIGINT and SIGTERM, and a real Prometheus server scraping
// it on loopback.
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/serve_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <civetweb.h>

#include <csignal>
#include <vector>

#ifndef ACMETER_CLI_PATH
#error "ACMETER_CLI_PATH must name the acmeter-cli binary"
#endif

using namespace acm;

namespace {

// One request written as raw bytes on a loopback connection, and all the
// server sends until it closes the connection (or ms pass).
struct RawReply {
    int status = 0;                         // 0: no status line
    QMap<QByteArray, QByteArray> headers;   // names in lower case
    QByteArray body, whole;
};

RawReply rawRequest(quint16 port, const QByteArray &bytes, int ms = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    RawReply out;
    if (!socket.waitForConnected(ms))
        return out;
    socket.write(bytes);
    QElapsedTimer t;
    t.start();
    while (socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < ms) {
        socket.waitForReadyRead(int(std::max<qint64>(1, ms - t.elapsed())));
        out.whole += socket.readAll();
    }
    out.whole += socket.readAll();
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.[01] (\\d{3}) "));
    const qsizetype end = out.whole.indexOf("\r\n\r\n");
    const QRegularExpressionMatch m = statusLine.match(QString::fromLatin1(out.whole.left(16)));
    if (!m.hasMatch() || end < 0)
        return out;
    out.status = m.captured(1).toInt();
    const QList<QByteArray> lines = out.whole.left(end).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            out.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    out.body = out.whole.mid(end + 4);
    return out;
}

// Clients that each hold a connection open with one byte of a request head
// a second and never end it; one the server drops connects again. They stop
// when destroyed.
class SlowClients : public QObject {
public:
    SlowClients(quint16 port, int count) : port(port)
    {
        for (int i = 0; i < count; ++i) {
            auto *socket = new QTcpSocket(this);
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket] { socket->readAll(); });
            clients.push_back({socket, 0});
        }
        QObject::connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        timer.start(1000);
        tick();
    }
    // Connections open now that have sent part of a head.
    int holding() const
    {
        int n = 0;
        for (const Client &c : clients)
            n += c.socket->state() == QAbstractSocket::ConnectedState && c.sent > 0;
        return n;
    }
    int dropped = 0;   // connections the server closed on them

private:
    struct Client {
        QTcpSocket *socket;
        qsizetype sent;
    };
    void tick()
    {
        static const QByteArray head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (Client &c : clients) {
            switch (c.socket->state()) {
            case QAbstractSocket::UnconnectedState:
                dropped += c.sent > 0;
                c.sent = 0;
                c.socket->connectToHost(QHostAddress::LocalHost, port);
                break;
            case QAbstractSocket::ConnectedState:
                c.socket->write(c.sent < head.size() ? head.mid(c.sent, 1) : QByteArray("a"));
                ++c.sent;
                break;
            default:
                break;
            }
        }
    }
    quint16 port;
    std::vector<Client> clients;
    QTimer timer;
};

// Resident memory of a process, kB (VmRSS); 0 when it cannot be read.
qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

const QString Up = QStringLiteral("acmeter_up{address=\"1\"}");
const QString Amperes = QStringLiteral("acmeter_current_amperes{address=\"1\"}");

bool isUp(const Samples &s)
{
    return s.value(Up, -1) == 1;
}
bool isDown(const Samples &s)
{
    return s.value(Up, -1) == 0;
}

// The samples that come from a reading, as opposed to those of the link,
// of the line, and the meter's type and range (kept while it is down, so
// that its labels do not vanish).
QStringList readingSamples(const Samples &s)
{
    QStringList out;
    for (const QString &key : s.keys())
        if (!key.startsWith(QLatin1String("acmeter_up")) &&
            !key.startsWith(QLatin1String("acmeter_poll")) &&
            !key.startsWith(QLatin1String("acmeter_backoff")) &&
            !key.startsWith(QLatin1String("acmeter_line_")) &&
            !key.startsWith(QLatin1String("acmeter_info")))
            out << key;
    return out;
}

}   // namespace

class TestServe : public QObject {
    Q_OBJECT
private slots:
    void metricsOfTheMeter_data();
    void metricsOfTheMeter();
    void readOnlyEndpoint_data();
    void readOnlyEndpoint();
    void silentMeterIsDownWithoutStaleValues();
    void vanishedPortIsLookedForOnceASecond();
    void portNotThereYetIsWaitedFor_data();
    void portNotThereYetIsWaitedFor();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void cannotOpen_data();
    void cannotOpen();
    void badListen_data();
    void badListen();
    void listenRefused_data();
    void listenRefused();
    void listensAgainOnThePortItServed();
    void oddRequestsGetAnAnswer_data();
    void oddRequestsGetAnAnswer();
    void prometheusScrapesIt();
    void slowClientsDoNotStopScrapes();
    void systemdUnitVerifies();
};

// clang-format off
void TestServe::metricsOfTheMeter_data()
{
    QTest::addColumn<QList<QPair<int, int>>>("registers");   // over plausibleMeter()
    QTest::addColumn<Samples>("present");
    QTest::addColumn<QStringList>("absent");                   // name prefixes

    const auto s = [](const char *series) { return QString::fromLatin1(series); };
    Samples current{
        {s("acmeter_up{address=\"1\"}"), 1},
        {s("acmeter_current_amperes{address=\"1\"}"), 12.3},
        {s("acmeter_output_percent{address=\"1\"}"), 75},
        {s("acmeter_alarm{address=\"1\",level=\"low\"}"), 0},
        {s("acmeter_alarm{address=\"1\",level=\"high\"}"), 0},
        {s("acmeter_condition{address=\"1\",condition=\"fault\"}"), 0},
        {s("acmeter_condition{address=\"1\",condition=\"over-range\"}"), 0},
        {s("acmeter_condition{address=\"1\",condition=\"under-range\"}"), 0},
        {s("acmeter_info{address=\"1\",input=\"AC_A\",range=\"100-5\"}"), 1},
        {s("acmeter_setting{address=\"1\",name=\"AL-HI\"}"), 80},
        {s("acmeter_setting{address=\"1\",name=\"HI.off\"}"), -1},
        {s("acmeter_setting{address=\"1\",name=\"HI.del\"}"), 1},
        {s("acmeter_setting{address=\"1\",name=\"AL-lo\"}"), 10},
        {s("acmeter_setting{address=\"1\",name=\"lo.off\"}"), 1},
        {s("acmeter_setting{address=\"1\",name=\"lo.del\"}"), 1},
        {s("acmeter_setting{address=\"1\",name=\"t.aug\"}"), 8},
        {s("acmeter_setting{address=\"1\",name=\"t.sanp\"}"), 0.5},
        {s("acmeter_setting{address=\"1\",name=\"da-lo\"}"), 0},
        {s("acmeter_setting{address=\"1\",name=\"da-hi\"}"), 100},
        {s("acmeter_setting{address=\"1\",name=\"dp\"}"), 1},
        {s("acmeter_setting{address=\"1\",name=\"t.erit\"}"), 30},
        {s("acmeter_setting{address=\"1\",name=\"ON/OF\"}"), 0},
        {s("acmeter_poll_failures_total{address=\"1\"}"), 0},
    };
    QTest::newRow("current") << QList<QPair<int, int>>{} << current
                             << QStringList{"acmeter_voltage_volts"};

    Samples voltage{
        {s("acmeter_voltage_volts{address=\"1\"}"), 230.1},
        {s("acmeter_info{address=\"1\",input=\"AC_V\",range=\"260V\"}"), 1},
    };
    QTest::newRow("voltage") << QList<QPair<int, int>>{{RegInputType, 1}, {RegMeasured + 1, 2301}}
                             << voltage << QStringList{"acmeter_current_amperes"};

    QTest::newRow("low alarm")
        << QList<QPair<int, int>>{{RegAlarm, 1}}
        << Samples{{s("acmeter_alarm{address=\"1\",level=\"low\"}"), 1},
                   {s("acmeter_alarm{address=\"1\",level=\"high\"}"), 0},
                   {s("acmeter_current_amperes{address=\"1\"}"), 12.3}}
        << QStringList{};
    QTest::newRow("high alarm")
        << QList<QPair<int, int>>{{RegAlarm, 2}}
        << Samples{{s("acmeter_alarm{address=\"1\",level=\"low\"}"), 0},
                   {s("acmeter_alarm{address=\"1\",level=\"high\"}"), 1}}
        << QStringList{};
    // 67.6 is written "67.59999999999999" (16 digits, prometheus-cpp's
    // own text), which a reader takes back as exactly the double nearest
    // 67.6: the value is the meter's decimal, not a product of 0.1.
    QTest::newRow("tenths written long")
        << QList<QPair<int, int>>{{RegMeasured + 1, 676}, {RegHighAlarm + 1, 676}}
        << Samples{{s("acmeter_current_amperes{address=\"1\"}"), 67.6},
                   {s("acmeter_setting{address=\"1\",name=\"AL-HI\"}"), 67.6}}
        << QStringList{};
    // "Acder": no value is a measurement, no lamp is lit.
    QTest::newRow("fault")
        << QList<QPair<int, int>>{{RegAlarm, 3}}
        << Samples{{s("acmeter_condition{address=\"1\",condition=\"fault\"}"), 1},
                   {s("acmeter_condition{address=\"1\",condition=\"over-range\"}"), 0},
                   {s("acmeter_alarm{address=\"1\",level=\"low\"}"), 0},
                   {s("acmeter_alarm{address=\"1\",level=\"high\"}"), 0},
                   {s("acmeter_up{address=\"1\"}"), 1}}
        << QStringList{"acmeter_current_amperes", "acmeter_voltage_volts"};
    // Whole units (dp 0): 100000 is past the display's 99999.
    QTest::newRow("over range")
        << QList<QPair<int, int>>{{RegDecimalPoint, 0}, {RegMeasured, 1}, {RegMeasured + 1, 0x86A0}}
        << Samples{{s("acmeter_condition{address=\"1\",condition=\"over-range\"}"), 1},
                   {s("acmeter_condition{address=\"1\",condition=\"fault\"}"), 0}}
        << QStringList{"acmeter_current_amperes"};
    // -20000 is below the display's -19999.
    QTest::newRow("under range")
        << QList<QPair<int, int>>{{RegDecimalPoint, 0}, {RegMeasured, 0xFFFF}, {RegMeasured + 1, 0xB1E0}}
        << Samples{{s("acmeter_condition{address=\"1\",condition=\"under-range\"}"), 1}}
        << QStringList{"acmeter_current_amperes"};
}
// clang-format on

// What a scrape shows is what the meter holds, decoded as the window decodes
// it; the value leaves when the meter's condition says it is none.
void TestServe::metricsOfTheMeter()
{
    using Registers = QList<QPair<int, int>>;
    QFETCH(Registers, registers);
    QFETCH(Samples, present);
    QFETCH(QStringList, absent);
    RegisterValues regs = plausibleMeter();
    for (const auto &[reg, value] : registers)
        regs[reg] = uint16_t(value);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QVERIFY(sim.holdRegisters(regs));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("serve"),
                 QStringLiteral("--interval"), QStringLiteral("200")});
    Samples got;
    QVERIFY2(serve.scrapeUntil(
                 sim.link(), [&](const Samples &s) { return isUp(got = s); }, 10000),
             serve.err.constData());
    for (auto it = present.cbegin(); it != present.cend(); ++it)
        QVERIFY2(got.contains(it.key()) && got[it.key()] == it.value(),
                 qPrintable(it.key() + QStringLiteral(" is ") +
                            (got.contains(it.key()) ? QString::number(got[it.key()])
                                                    : QStringLiteral("absent"))));
    for (const QString &name : absent)
        for (const QString &key : got.keys())
            QVERIFY2(!key.startsWith(name), qPrintable(key));
    QVERIFY(got.value(QStringLiteral("acmeter_polls_total{address=\"1\"}")) >= 1);

    // It only ever reads.
    for (const LoggedRequest &r : sim.requests())
        QCOMPARE(bytesOf(r.bytes), bytesOf(pollRequest(1)));
}

void TestServe::readOnlyEndpoint_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("GET /metrics") << QByteArray("GET") << "/metrics" << 200;
    QTest::newRow("GET /metrics?x=1") << QByteArray("GET") << "/metrics?x=1" << 200;
    QTest::newRow("POST /metrics") << QByteArray("POST") << "/metrics" << 405;
    QTest::newRow("PUT /metrics") << QByteArray("PUT") << "/metrics" << 405;
    QTest::newRow("DELETE /metrics") << QByteArray("DELETE") << "/metrics" << 405;
    QTest::newRow("HEAD /metrics") << QByteArray("HEAD") << "/metrics" << 405;
    QTest::newRow("GET /") << QByteArray("GET") << "/" << 404;
    QTest::newRow("GET /metrics/x") << QByteArray("GET") << "/metrics/x" << 404;
    QTest::newRow("GET /index.html") << QByteArray("GET") << "/index.html" << 404;
    QTest::newRow("POST /write") << QByteArray("POST") << "/write" << 404;
}

// GET /metrics and nothing else; what is refused never reaches the meter.
void TestServe::readOnlyEndpoint()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("serve")});
    QUrl url = serve.url();
    QVERIFY(url.isValid());
    url.setPath(path.section(QLatin1Char('?'), 0, 0));
    url.setQuery(path.section(QLatin1Char('?'), 1));
    const Reply r = request(url, method);
    QCOMPARE(r.status, status);
    if (status == 405)
        QCOMPARE(r.allow, QByteArray("GET"));
    if (status == 200)
        QVERIFY(r.body.contains("# TYPE acmeter_up gauge"));
    for (const LoggedRequest &q : sim.requests())
        QCOMPARE(q.bytes[1], uint8_t(0x03));
}

// Once a poll gets no good answer the meter is down and what it read is
// gone; polls go on, counted as failures, and the first answer brings it
// all back.
void TestServe::silentMeterIsDownWithoutStaleValues()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QVERIFY(sim.holdRegisters(plausibleMeter()));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                 QStringLiteral("150"), QStringLiteral("serve"), QStringLiteral("--interval"),
                 QStringLiteral("100")});
    QVERIFY(serve.scrapeUntil(sim.link(), isUp, 10000));
    QCOMPARE(sim.command("silent on"), QByteArray("OK"));
    Samples down;
    QVERIFY(serve.scrapeUntil(
        sim.link(), [&](const Samples &s) { return isDown(down = s); }, 5000));
    QCOMPARE(readingSamples(down), QStringList{});
    const QString polls = QStringLiteral("acmeter_polls_total{address=\"1\"}");
    const QString failures = QStringLiteral("acmeter_poll_failures_total{address=\"1\"}");
    QVERIFY(down.value(failures) >= 1);
    // Still asking, and still failing.
    QVERIFY(serve.scrapeUntil(
        sim.link(),
        [&](const Samples &s) {
            return s.value(polls) >= down.value(polls) + 2 &&
                s.value(failures) >= down.value(failures) + 2 && readingSamples(s).isEmpty();
        },
        5000));
    QCOMPARE(sim.command("silent off"), QByteArray("OK"));
    Samples back;
    QVERIFY(serve.scrapeUntil(
        sim.link(), [&](const Samples &s) { return isUp(back = s); }, 5000));
    QCOMPARE(back.value(Amperes, -1), 12.3);
    QVERIFY(waitUntil([&] { return serve.err.contains("meter 1 answers again"); }, 5000));
    QCOMPARE(serve.err.count("meter 1 does not answer"), 1);
}

// A pulled adapter: down at once, nothing counted as a poll while it is
// gone, and back with the device.
void TestServe::vanishedPortIsLookedForOnceASecond()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QVERIFY(sim.holdRegisters(plausibleMeter()));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("serve"),
                 QStringLiteral("--interval"), QStringLiteral("200")});
    QVERIFY(serve.scrapeUntil(sim.link(), isUp, 10000));
    QCOMPARE(sim.command("unplug"), QByteArray("OK"));
    Samples gone;
    QVERIFY(serve.scrapeUntil(
        sim.link(), [&](const Samples &s) { return isDown(gone = s); }, 5000));
    QCOMPARE(readingSamples(gone), QStringList{});
    spin(1500);
    const Samples later = serve.scrape(sim.link());
    QVERIFY(isDown(later));
    const QString polls = QStringLiteral("acmeter_polls_total{address=\"1\"}");
    QVERIFY2(
        later.value(polls) <= gone.value(polls) + 1,
        qPrintable(QStringLiteral("%1 then %2").arg(gone.value(polls)).arg(later.value(polls))));
    QCOMPARE(sim.command("plug"), QByteArray("OK"));
    Samples back;
    QVERIFY(serve.scrapeUntil(
        sim.link(), [&](const Samples &s) { return isUp(back = s); }, 5000));
    QCOMPARE(back.value(Amperes, -1), 12.3);
    QCOMPARE(serve.proc.state(), QProcess::Running);
}

void TestServe::portNotThereYetIsWaitedFor_data()
{
    QTest::addColumn<QString>("kind");   // serial, or the simulator's TCP option
    QTest::newRow("serial adapter plugged in late") << QString();
    QTest::newRow("Modbus TCP gateway up late") << QStringLiteral("--tcp");
    QTest::newRow("RTU over TCP gateway up late") << QStringLiteral("--rtu-tcp");
}

// An adapter not plugged in yet at start, or a gateway not up yet: the
// endpoint serves the meter as down, and polling starts when the device
// appears or the gateway takes connections.
void TestServe::portNotThereYetIsWaitedFor()
{
    QFETCH(QString, kind);
    SimProcess sim;
    QTemporaryDir dir;
    QString port = dir.filePath(QStringLiteral("ttyUSB0"));
    const quint16 tcpPort = freePort();
    if (kind.isEmpty()) {
        QVERIFY(sim.start({QStringLiteral("--static")}));
        QVERIFY(sim.holdRegisters(plausibleMeter()));
    } else {
        port = QStringLiteral("%1://127.0.0.1:%2")
                   .arg(kind == QLatin1String("--tcp") ? QLatin1String("tcp")
                                                       : QLatin1String("rtu+tcp"))
                   .arg(tcpPort);
    }
    Serve serve({QStringLiteral("--port"), port, QStringLiteral("serve"),
                 QStringLiteral("--interval"), QStringLiteral("300")});
    Samples waiting;
    QVERIFY2(serve.scrapeUntil(
                 port, [&](const Samples &s) { return isDown(waiting = s); }, 10000),
             serve.err.constData());
    QCOMPARE(readingSamples(waiting), QStringList{});
    QVERIFY2(waitUntil([&] { return serve.err.contains("waiting for " + port.toUtf8()); }, 5000),
             serve.err.constData());
    if (kind.isEmpty()) {
        QVERIFY(QFile::link(sim.port(), port));
    } else {
        // Refused for a while first: tried again and again, said once.
        spin(2500);
        QVERIFY(sim.start({QStringLiteral("--static"), kind, QString::number(tcpPort)}));
        QVERIFY(sim.holdRegisters(plausibleMeter()));
    }
    QVERIFY2(serve.scrapeUntil(
                 port, [](const Samples &s) { return isUp(s) && s.value(Amperes) == 12.3; }, 10000),
             serve.err.constData());
    QVERIFY2(serve.err.count("cannot open") <= 1, serve.err.constData());
}

void TestServe::stopsOnSignal_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestServe::stopsOnSignal()
{
    QFETCH(int, sig);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("serve")});
    QVERIFY(serve.scrapeUntil(sim.link(), isUp, 10000));
    const QUrl url = serve.url();
    ::kill(pid_t(serve.proc.processId()), sig);
    QElapsedTimer t;
    t.start();
    // The HTTP server's listening loop wakes every 2 s to see that it is to
    // stop; measured 0.7-2.1 s.
    QVERIFY(serve.proc.waitForFinished(10000));
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(serve.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(serve.proc.exitCode(), 0);
    QCOMPARE(request(url, "GET", 1000).status, 0);
}

void TestServe::cannotOpen_data()
{
    QTest::addColumn<QString>("port");     // FILE: a regular file, no serial device
    QTest::addColumn<QString>("listen");   // TAKEN: an address another program holds
    QTest::addColumn<QString>("says");
    QTest::newRow("listen address taken") << "SIM"
                                          << "TAKEN"
                                          << "cannot listen on TAKEN";
    QTest::newRow("port there but will not open") << "FILE"
                                                  << "127.0.0.1:0"
                                                  << "cannot open";
}

// A listen address another program holds, or a port that is there and will
// not open: said, exit 3, and never a line that it serves.
void TestServe::cannotOpen()
{
    QFETCH(QString, port);
    QFETCH(QString, listen);
    QFETCH(QString, says);
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    const QString taken = QStringLiteral("127.0.0.1:%1").arg(other.serverPort());
    listen.replace(QLatin1String("TAKEN"), taken);
    says.replace(QLatin1String("TAKEN"), taken);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("not-a-tty")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    port.replace(QLatin1String("SIM"), sim.link());
    port.replace(QLatin1String("FILE"), file.fileName());
    const Finished f = runToEnd(QStringLiteral(ACMETER_CLI_PATH),
                                {QStringLiteral("--port"), port, QStringLiteral("serve"),
                                 QStringLiteral("--listen"), listen},
                                10000);
    QCOMPARE(f.status, 3);
    QVERIFY2(f.err.contains(says.toUtf8()), f.err.constData());
    QVERIFY2(!f.err.contains("serving"), f.err.constData());
    QCOMPARE(f.out, QByteArray());
    QVERIFY(sim.requests().empty());
}

void TestServe::badListen_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    const QString wants = QStringLiteral("--listen wants ADDR:PORT");
    for (const char *bad : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "1.2.3:80",
                            "127.0.0.256:80", "[::1:80", ":80", "localhost:80"})
        QTest::newRow(bad) << QStringList{"serve", "--listen", bad} << wants;
    QTest::newRow("--listen on watch")
        << QStringList{"watch", "--listen", "127.0.0.1:80"} << "--listen belongs to serve";
    QTest::newRow("--csv on serve") << QStringList{"serve", "--csv"} << "--csv belongs to watch";
}

// Refused before anything opens: exit 2, one line.
void TestServe::badListen()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    const Finished f =
        runToEnd(QStringLiteral(ACMETER_CLI_PATH),
                 QStringList{QStringLiteral("--port"), QStringLiteral("/dev/null")} + args, 5000);
    QCOMPARE(f.status, 2);
    QVERIFY2(f.err.startsWith("acmeter-cli: " + says.toUtf8()), f.err.constData());
    QCOMPARE(f.err.count('\n'), 1);
}

void TestServe::listenRefused_data()
{
    QTest::addColumn<QString>(
        "listen");                     // TAKEN: an address another program holds; FREE: a free port
    QTest::addColumn<int>("status");   // 0: it serves there
    QTest::addColumn<QString>("says");
    // Debian 12's civetweb is built without IPv6; one with it serves [::1].
    if (mg_check_feature(8) == 0)
        QTest::newRow("IPv6 where civetweb has none")
            << "[::1]:FREE" << 2
            << "cannot listen on [::1]:FREE: this build's HTTP server has no IPv6; listen on an "
               "IPv4 address, such as 127.0.0.1:FREE or 0.0.0.0:FREE";
    else
        QTest::newRow("IPv6 where civetweb has it") << "[::1]:FREE" << 0 << "";
    QTest::newRow("address in use")
        << "TAKEN" << 3 << "cannot listen on TAKEN: address already in use";
}

// Where it cannot listen it says why, in one line, before it opens the
// port or serves anything.
void TestServe::listenRefused()
{
    QFETCH(QString, listen);
    QFETCH(int, status);
    QFETCH(QString, says);
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    const QString taken = QStringLiteral("127.0.0.1:%1").arg(other.serverPort());
    const QString free = QString::number(freePort());
    for (QString *s : {&listen, &says}) {
        s->replace(QLatin1String("TAKEN"), taken);
        s->replace(QLatin1String("FREE"), free);
    }
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    const QStringList args{QStringLiteral("--port"), sim.link(), QStringLiteral("serve")};
    if (status == 0) {
        Serve serve(args, listen);
        QVERIFY2(serve.scrapeUntil(sim.link(), isUp, 10000), serve.err.constData());
        return;
    }
    const Finished f = runToEnd(QStringLiteral(ACMETER_CLI_PATH),
                                args + QStringList{QStringLiteral("--listen"), listen}, 10000);
    QCOMPARE(f.status, status);
    QCOMPARE(f.err, QByteArray("acmeter-cli: " + says.toUtf8() + "\n"));
    QCOMPARE(f.out, QByteArray());
    QVERIFY(sim.requests().empty());
}

// Started again on the port it served a moment ago, where the connections
// it closed wait out TIME_WAIT, it listens there again.
void TestServe::listensAgainOnThePortItServed()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(freePort());
    const QStringList args{QStringLiteral("--port"), sim.link(), QStringLiteral("serve")};
    {
        Serve first(args, listen);
        QVERIFY2(first.scrapeUntil(sim.link(), isUp, 10000), first.err.constData());
        for (int i = 0; i < 3; ++i)
            QCOMPARE(request(first.url()).status, 200);
        ::kill(pid_t(first.proc.processId()), SIGTERM);
        QVERIFY(first.proc.waitForFinished(10000));
        QCOMPARE(first.proc.exitCode(), 0);
    }
    Serve second(args, listen);
    QVERIFY2(second.scrapeUntil(sim.link(), isUp, 10000), second.err.constData());
}

void TestServe::oddRequestsGetAnAnswer_data()
{
    QTest::addColumn<QByteArray>("head");   // PORT: the port it serves on
    QTest::addColumn<int>("status");
    const auto row = [](const char *name, const QByteArray &head, int status) {
        QTest::newRow(name) << head << status;
    };
    const QByteArray ws = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    const QByteArray host = "Host: x\r\n";
    const QByteArray empty = "Content-Length: 0\r\n";
    row("GET /metrics", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", 200);
    // A WebSocket handshake is not taken up: the request is answered as if
    // it had none.
    row("WebSocket upgrade, GET /metrics", "GET /metrics HTTP/1.1\r\n" + host + ws + "\r\n", 200);
    row("WebSocket upgrade, GET /", "GET / HTTP/1.1\r\n" + host + ws + "\r\n", 404);
    row("WebSocket upgrade, POST /metrics",
        "POST /metrics HTTP/1.1\r\n" + host + ws + empty + "\r\n", 405);
    row("another upgrade, GET /metrics",
        "GET /metrics HTTP/1.1\r\n" + host + "Upgrade: foo\r\nConnection: Upgrade\r\n\r\n", 200);
    // The absolute form, which a server must accept: its path decides.
    row("absolute form", "GET http://x/metrics HTTP/1.1\r\n" + host + "\r\n", 200);
    row("absolute form with a query", "GET http://x/metrics?a=1 HTTP/1.1\r\n" + host + "\r\n", 200);
    row("absolute form naming this server",
        "GET http://127.0.0.1:PORT/metrics HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n", 200);
    row("absolute form, HTTP/1.0", "GET http://x/metrics HTTP/1.0\r\n\r\n", 200);
    row("absolute form, another path", "GET http://x/index.html HTTP/1.1\r\n" + host + "\r\n", 404);
    row("absolute form, POST", "POST http://x/metrics HTTP/1.1\r\n" + host + empty + "\r\n", 405);
    row("absolute form, HEAD", "HEAD http://x/metrics HTTP/1.1\r\n" + host + "\r\n", 405);
    row("asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 404);
}

// Requests a scraper does not send still get a whole HTTP answer: a status
// line, headers, and a body of the length they say.
void TestServe::oddRequestsGetAnAnswer()
{
    QFETCH(QByteArray, head);
    QFETCH(int, status);
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QVERIFY(sim.holdRegisters(plausibleMeter()));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("serve")});
    QVERIFY2(serve.scrapeUntil(sim.link(), isUp, 10000), serve.err.constData());
    const quint16 port = quint16(serve.url().port());
    head.replace("PORT", QByteArray::number(port));
    const RawReply r = rawRequest(port, head);
    QVERIFY2(r.status == status, r.whole.left(300).constData());
    const bool isHead = head.startsWith("HEAD ");
    QVERIFY2(r.headers.contains("content-length"), r.whole.left(300).constData());
    if (r.headers.contains("content-length") && !isHead)
        QCOMPARE(r.body.size(), r.headers.value("content-length").toLongLong());
    if (isHead)
        QCOMPARE(r.body, QByteArray());
    if (status == 200) {
        QVERIFY(r.headers.value("content-type").startsWith("text/plain"));
        QVERIFY2(r.body.contains("# TYPE acmeter_up gauge"), r.body.left(300).constData());
        QVERIFY(samplesOf(r.body, sim.link()).value(Amperes) == 12.3);
    }
    if (status == 405)
        QCOMPARE(r.headers.value("allow"), QByteArray("GET"));
    // Still serving.
    QCOMPARE(request(serve.url()).status, 200);
}

// Debian's Prometheus server, on loopback with a scrape configuration for
// the endpoint, stores the value the simulator holds, and acmeter_up 0 (and
// no current) once the simulator falls silent.
void TestServe::prometheusScrapesIt()
{
    if (!QFile::exists(PrometheusServer::path()))
        QSKIP("no /usr/bin/prometheus: apt-get install prometheus (./test.sh installs it)");
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QVERIFY(sim.holdRegisters(plausibleMeter()));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("--timeout"),
                 QStringLiteral("150"), QStringLiteral("serve"), QStringLiteral("--interval"),
                 QStringLiteral("200")});
    const QUrl target = serve.url();
    QVERIFY(target.isValid());

    PrometheusServer prometheus;
    QByteArray why;
    QVERIFY2(prometheus.start(quint16(target.port()), QStringLiteral("1s"), QStringLiteral("900ms"),
                              &why),
             why.constData());
    const auto query = [&](const QString &promql) { return prometheus.latest(promql); };
    const QString amperes = QStringLiteral("acmeter_current_amperes{job=\"acmeter\",address=\"1\","
                                           "port=\"%1\"}")
                                .arg(sim.link());
    const QString up = QStringLiteral("acmeter_up{job=\"acmeter\",address=\"1\"}");
    QVERIFY2(waitUntil([&] { return query(amperes) == QLatin1String("12.3"); }, 30000),
             qPrintable(query(amperes)));
    QCOMPARE(query(up), QStringLiteral("1"));

    QCOMPARE(sim.command("silent on"), QByteArray("OK"));
    QVERIFY2(waitUntil([&] { return query(up) == QLatin1String("0"); }, 30000),
             qPrintable(query(up)));
    // The scrape without the value marks its series stale at once.
    QVERIFY2(waitUntil([&] { return query(amperes).isEmpty(); }, 10000),
             qPrintable(query(amperes)));
}

// Slow clients, each holding a connection with a byte of a request head a
// second as anyone who reaches --listen can, keep neither a real Prometheus
// server's scrapes nor the test's own from their answers.
void TestServe::slowClientsDoNotStopScrapes()
{
    if (!QFile::exists(PrometheusServer::path()))
        QSKIP("no /usr/bin/prometheus: apt-get install prometheus (./test.sh installs it)");
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    QVERIFY(sim.holdRegisters(plausibleMeter()));
    Serve serve({QStringLiteral("--port"), sim.link(), QStringLiteral("serve"),
                 QStringLiteral("--interval"), QStringLiteral("500")});
    const QUrl target = serve.url();
    QVERIFY(target.isValid());
    PrometheusServer prometheus;
    QByteArray why;
    QVERIFY2(
        prometheus.start(quint16(target.port()), QStringLiteral("2s"), QStringLiteral("2s"), &why),
        why.constData());
    const QString up = QStringLiteral("up{job=\"acmeter\"}");
    QVERIFY2(waitUntil([&] { return prometheus.latest(up) == QLatin1String("1"); }, 30000),
             qPrintable(prometheus.latest(up)));
    const qint64 alone = residentKb(serve.proc.processId());

    SlowClients slow(quint16(target.port()), 32);
    QVERIFY2(waitUntil([&] { return slow.holding() == 32; }, 10000),
             qPrintable(QString::number(slow.holding())));
    spin(3000);   // long enough for each to have been handed to a worker
    const qint64 from = QDateTime::currentSecsSinceEpoch();
    QElapsedTimer window;
    window.start();
    int scrapes = 0;
    qint64 slowest = 0;
    // serve drops each slow client after its 5 s and they all come back in
    // step, so how many hold a connection depends on the moment: the count
    // is taken at every scrape.
    int heldAtScrapes = 0;
    while (window.elapsed() < 20000) {
        heldAtScrapes += slow.holding();
        QElapsedTimer t;
        t.start();
        const Reply r = request(target, "GET", 8000);
        slowest = std::max(slowest, t.elapsed());
        QVERIFY2(r.status == 200 && r.body.contains("acmeter_up{") && t.elapsed() < 5000,
                 qPrintable(QStringLiteral("scrape %1: %2 after %3 ms, %4 slow clients holding")
                                .arg(scrapes)
                                .arg(r.status)
                                .arg(t.elapsed())
                                .arg(slow.holding())));
        ++scrapes;
        spin(1000);
    }
    const qint64 to = QDateTime::currentSecsSinceEpoch();
    qInfo("serve's RSS: %lld kB alone, %lld kB with 32 slow clients; %d slow connections "
          "dropped by it; slowest of %d direct scrapes %lld ms",
          alone, residentKb(serve.proc.processId()), slow.dropped, scrapes, slowest);
    // The scrapes were made beside the slow clients: on average at least
    // half of them held a connection.
    QVERIFY2(heldAtScrapes >= 16 * scrapes,
             qPrintable(QStringLiteral("%1 held over %2 scrapes").arg(heldAtScrapes).arg(scrapes)));

    // Prometheus's own record of its scrapes in the window: every one up.
    const QJsonArray series =
        prometheus.query(QStringLiteral("%1[%2s]").arg(up).arg(to - from), to);
    QCOMPARE(series.size(), 1);
    QStringList seen;
    for (const QJsonValue &v : series.first().toObject().value(QLatin1String("values")).toArray())
        seen << v.toArray().at(1).toString();
    QVERIFY2(seen.size() >= 5 && !seen.contains(QLatin1String("0")), qPrintable(seen.join(' ')));
}

// The example unit passes systemd's own check, run on the unit with this
// build's acmeter-cli in place of the installed one; its command line is
// one acmeter-cli takes.
void TestServe::systemdUnitVerifies()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("no systemd-analyze on this machine: the unit is not checked");
    QFile unit(QStringLiteral(ACMETER_SOURCE_DIR "/docs/acmeter-cli-serve.service"));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    QByteArray text = unit.readAll();
    QVERIFY(text.contains("ExecStart=/usr/bin/acmeter-cli "));
    text.replace("/usr/bin/acmeter-cli", ACMETER_CLI_PATH);
    QTemporaryDir dir;
    QFile copy(dir.filePath(QStringLiteral("acmeter-cli-serve.service")));
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write(text);
    copy.close();
    // --man=no: the man page is the package's, not installed here.
    const Finished f = runToEnd(
        analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), copy.fileName()}, 60000);
    QVERIFY2(f.status == 0 && f.err.isEmpty() && f.out.isEmpty(),
             qPrintable(QString::number(f.status) + f.out + f.err));

    // A driver's group of devices is looked up when the service starts, and
    // left out while the driver is not loaded: each group it allows has its
    // driver loaded first, for an adapter plugged in after boot.
    const QString unitText = QString::fromUtf8(text);
    const auto values = [&](const QString &key) {
        QStringList all;
        const QRegularExpression re(QLatin1Char('^') + key + QStringLiteral("=(.*)$"),
                                    QRegularExpression::MultilineOption);
        for (auto it = re.globalMatch(unitText); it.hasNext();)
            all << it.next().captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return all;
    };
    const struct {
        const char *group, *driver;
    } drivers[] = {{"char-ttyUSB", "usbserial"}, {"char-ttyACM", "cdc_acm"}};
    for (const auto &d : drivers) {
        if (!values(QStringLiteral("DeviceAllow")).contains(QLatin1String(d.group)))
            continue;
        const QString modprobe = QStringLiteral("modprobe@%1.service").arg(QLatin1String(d.driver));
        QVERIFY2(values(QStringLiteral("Wants")).contains(modprobe), qPrintable(modprobe));
        QVERIFY2(values(QStringLiteral("After")).contains(modprobe), qPrintable(modprobe));
    }

    // Its command line is one this acmeter-cli takes: with --csv added, the
    // only complaint is the one made after every other option has passed.
    const QRegularExpression exec(QStringLiteral("^ExecStart=\\S+ (.*)$"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = exec.match(QString::fromUtf8(text));
    QVERIFY(m.hasMatch());
    const Finished line = runToEnd(
        QStringLiteral(ACMETER_CLI_PATH),
        m.captured(1).split(QLatin1Char(' ')) + QStringList{QStringLiteral("--csv")}, 5000);
    QCOMPARE(line.status, 2);
    QCOMPARE(line.err, QByteArray("acmeter-cli: --csv belongs to watch, not to serve.\n"));
}

QTEST_GUILESS_MAIN(TestServe)
#include "test_serve.moc"
