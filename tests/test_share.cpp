// One line shared: acmeter-cli serve, the real binary, polls acmeter-sim on
// a pty while Modbus TCP clients reach the same meters through the line's
// front end on loopback: the real window (offscreen) on tcp://, mbpoll and
// pymodbus, and raw sockets for what no honest client sends (floods,
// requests left behind, malformed frames).
#include "app/form1.h"
#include "protocol/decoder.h"
#include "protocol/frame.h"
#include "protocol/modbus_rules.h"
#include "protocol/register_map.h"
#include "tests/support/clock.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>

#ifndef ACMETER_CLI_PATH
#error "ACMETER_CLI_PATH must name the acmeter-cli binary"
#endif

using namespace acm;

namespace {

const QString Python = QStringLiteral("/usr/bin/python3");

// acmeter-cli serve with its metrics and its front end on ports the system
// picks.
class Serve {
public:
    explicit Serve(const QStringList &args)
    {
        proc.setProcessEnvironment(withoutDisplay());
        proc.setStandardInputFile(QProcess::nullDevice());
        QObject::connect(&proc, &QProcess::readyReadStandardError,
                         [this] { err += proc.readAllStandardError(); });
        proc.start(QStringLiteral(ACMETER_CLI_PATH),
                   args + QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        proc.waitForStarted();
    }
    ~Serve()
    {
        proc.disconnect();
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    // The port of the front end, from "serving Modbus TCP on ADDR:PORT ...",
    // once it serves /metrics too; 0 when it does not say so in time.
    quint16 frontEnd()
    {
        static const QRegularExpression on(QStringLiteral("Modbus TCP on [^ ]+:(\\d+) "));
        QRegularExpressionMatch m;
        waitUntil(
            [&] {
                m = on.match(QString::fromUtf8(err));
                return m.hasMatch() && err.contains("serving http://");
            },
            10000);
        return m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    }
    // GET /metrics: every sample of acmeter_gateway_requests_total, by result.
    QMap<QString, double> gatewayCounts()
    {
        static const QRegularExpression serving(QStringLiteral("serving http://[^:]+:(\\d+)/"));
        const QRegularExpressionMatch m = serving.match(QString::fromUtf8(err));
        QMap<QString, double> out;
        if (!m.hasMatch())
            return out;
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(m.captured(1).toUInt()));
        if (!s.waitForConnected(3000))
            return out;
        s.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray body;
        QElapsedTimer t;
        t.start();
        while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < 5000)
            if (s.waitForReadyRead(500))
                body += s.readAll();
        body += s.readAll();
        static const QRegularExpression sample(
            QStringLiteral("^acmeter_gateway_requests_total\\{.*result=\"(\\w+)\"\\} (\\S+)$"),
            QRegularExpression::MultilineOption);
        for (auto it = sample.globalMatch(QString::fromUtf8(body)); it.hasNext();) {
            const QRegularExpressionMatch s = it.next();
            out[s.captured(1)] = s.captured(2).toDouble();
        }
        return out;
    }
    int linesSaying(const QString &text) const
    {
        return int(QString::fromUtf8(err).split(QLatin1Char('\n')).filter(text).size());
    }

    QProcess proc;
    QByteArray err;
};

QByteArray word(uint16_t w)
{
    QByteArray b;
    b.append(char(w >> 8)).append(char(w & 0xFF));
    return b;
}

// A Modbus TCP frame; length -1 is the PDU's true length.
QByteArray mbap(uint16_t transaction, uint8_t unit, const QByteArray &pdu, uint16_t protocol = 0,
                int length = -1)
{
    return word(transaction) + word(protocol) +
        word(uint16_t(length < 0 ? pdu.size() + 1 : length)) + char(unit) + pdu;
}

QByteArray readPdu(uint16_t start, uint16_t count)
{
    return QByteArray(1, 0x03) + word(start) + word(count);
}

QByteArray writePdu(uint8_t function, uint16_t reg, uint16_t value)
{
    return QByteArray(1, char(function)) + word(reg) + word(value);
}

// The answer the front end owes for the meter's own RTU frame: the same
// PDU, the client's transaction id.
QByteArray answerOf(uint16_t transaction, const QByteArray &rtu)
{
    return mbap(transaction, uint8_t(rtu[0]), rtu.mid(1, rtu.size() - 3));
}

QByteArray exceptionOf(uint16_t transaction, uint8_t unit, uint8_t function, uint8_t code)
{
    return mbap(transaction, unit, QByteArray(1, char(function | 0x80)) + char(code));
}

// Registers START.. of regs as the PDU of a read's answer.
QByteArray registersPdu(const RegisterValues &regs, int start, int count)
{
    QByteArray pdu(1, 0x03);
    pdu.append(char(2 * count));
    for (int k = start; k < start + count; ++k)
        pdu += word(regs[k]);
    return pdu;
}

// A Modbus TCP client on a raw socket: what it is given goes out as it is,
// and every answer is kept whole (by its MBAP length) with when it came.
struct Client {
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            rx += socket.readAll();
            while (rx.size() >= 6 && rx.size() >= 6 + (uint8_t(rx[4]) << 8 | uint8_t(rx[5]))) {
                const int n = 6 + (uint8_t(rx[4]) << 8 | uint8_t(rx[5]));
                answers << rx.left(n);
                times << clock.elapsed();
                rx.remove(0, n);
            }
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        clock.start();
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(3000);
    }
    void send(const QByteArray &frame)
    {
        sent << clock.elapsed();
        socket.write(frame);
        socket.flush();
    }
    bool await(int count, int ms)
    {
        return waitUntil([&] { return answers.size() >= count; }, ms);
    }
    bool awaitClosed(int ms)
    {
        return waitUntil([&] { return closed; }, ms);
    }
    // Asks and waits: the answer, or empty.
    QByteArray ask(const QByteArray &frame, int ms = 5000)
    {
        const int before = int(answers.size());
        send(frame);
        return await(before + 1, ms) ? answers[before] : QByteArray();
    }

    QTcpSocket socket;
    QElapsedTimer clock;
    bool connected = false, closed = false;
    QByteArray rx;
    QList<QByteArray> answers;
    QList<qint64> times, sent;   // ms on clock
};

// The times (ms) of the requests of the sim's log that are exactly frame.
QList<qint64> timesOf(const SimProcess &sim, const QByteArray &frame)
{
    QList<qint64> out;
    for (const LoggedRequest &r : sim.requests())
        if (bytesOf(r.bytes) == frame)
            out << r.us / 1000;
    return out;
}

qint64 longestGap(const QList<qint64> &times)
{
    qint64 most = 0;
    for (qsizetype k = 1; k < times.size(); ++k)
        most = std::max(most, times[k] - times[k - 1]);
    return most;
}

// The window on a gateway: its port, its meter, open, START.
void openAndStart(TForm1 &f, const QString &name, const QString &address)
{
    f.ComboBox1->setEditText(name);
    f.ComboBox5->setEditText(address);
    f.Button1->click();
    f.Button3->click();
}

void confirm(TForm1 &f, const char *selector, const QString &entry)
{
    f.ComboBox4->setCurrentIndex(f.ComboBox4->findText(QLatin1String(selector)));
    f.Memo20->setText(entry);
    f.Button2->click();
}

// A program run in the background while the event loop (and the window)
// runs on; its output once it has ended.
struct Background {
    Background(const QString &program, const QStringList &args)
    {
        proc.setProcessEnvironment(withoutDisplay());
        proc.start(program, args);
    }
    ~Background()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    bool finish(int ms)
    {
        return waitUntil([&] { return proc.state() == QProcess::NotRunning; }, ms) &&
            proc.exitStatus() == QProcess::NormalExit;
    }
    QProcess proc;
};

// A line with meters 1 and 2 (value 12.3 and 45.6), its front end open.
struct SharedLine {
    explicit SharedLine(const QStringList &serveArgs = {}, const QStringList &simArgs = {})
    {
        regs1 = meterShowing(123);
        regs2 = meterShowing(456);
        ok = sim.start(QStringList{QStringLiteral("--static"), QStringLiteral("--address"),
                                   QStringLiteral("1,2")} +
                       simArgs) &&
            sim.holdRegisters(regs1, 1) && sim.holdRegisters(regs2, 2);
        if (!ok)
            return;
        serve = std::make_unique<Serve>(
            QStringList{QStringLiteral("--port"), sim.link(), QStringLiteral("--address"),
                        QStringLiteral("1,2"), QStringLiteral("serve"),
                        QStringLiteral("--modbus-tcp"), QStringLiteral("127.0.0.1:0")} +
            serveArgs);
        port = serve->frontEnd();
        ok = port != 0;
    }
    QString name() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(port); }
    const char *err() const { return serve ? serve->err.constData() : "serve did not start"; }

    SimProcess sim;
    std::unique_ptr<Serve> serve;
    RegisterValues regs1, regs2;
    quint16 port = 0;
    bool ok = false;
};

const QByteArray Poll2 = bytesOf(pollRequest(2));

}   // namespace

class TestShare : public QObject {
    Q_OBJECT
private slots:
    void windowMbpollAndPymodbusAtOnce();
    void floodingClientWaitsItsTurn();
    void floodIsHeldBack();
    void requestLeftBehindIsDropped();
    void repeatedTransactionIsAskedOnce();
    void gatewayExceptions();
    void otherFunctionsPassThrough();
    void malformedClosesItsClientOnly_data();
    void malformedClosesItsClientOnly();
    void readOnlyRefusesWrites();
    void reloadKeepsOrMovesTheFrontEnd();
    void tooManyClients();
    void commandLine_data();
    void commandLine();
};

// The brief's scene: the collector polls meters 1 and 2 every 500 ms while
// the window polls meter 1 through the front end at 5 Hz and writes a split
// setting, mbpoll reads its 26 registers and pymodbus writes a register of
// meter 2. Every answer is right, and the collector keeps its interval.
void TestShare::windowMbpollAndPymodbusAtOnce()
{
    SharedLine l({QStringLiteral("--interval"), QStringLiteral("500")});
    QVERIFY2(l.ok, l.err());
    QElapsedTimer clock;
    clock.start();
    const qint64 startedUs = l.sim.requests().empty() ? 0 : l.sim.requests().back().us;

    TForm1 f;
    int answers = 0;
    QStringList wrong;
    QObject::connect(&f, &TForm1::answered, [&](const Reading &r) {
        ++answers;
        // AL-HI is 80 before the write and 7000.5 after: never half of it.
        if (r.address != 1 || r.shown != "12.3" || (r.settings[0] != 800 && r.settings[0] != 70005))
            wrong << QStringLiteral("meter %1 shows %2, AL-HI %3")
                         .arg(r.address)
                         .arg(QString::fromStdString(r.shown))
                         .arg(r.settings[0]);
    });
    openAndStart(f, l.name(), QStringLiteral("1"));
    QVERIFY2(waitUntil([&] { return f.Memo1->text() == QLatin1String("12.3"); }, 5000), l.err());

    // 7000.5 is 70005: 0x0001 then 0x1175, two writes, each echoed.
    confirm(f, "AL-HL", QStringLiteral("7000.5"));
    QVERIFY2(waitUntil([&] { return f.Memo2->text() == QLatin1String("7000.5"); }, 5000),
             qPrintable(f.Memo2->text()));
    RegisterValues expected1 = l.regs1;
    setS32(expected1, RegHighAlarm, 70005);

    // While the window polls on: mbpoll reads meter 1, pymodbus writes
    // t.erit of meter 2 and reads it back.
    Background mbpoll(QStringLiteral("mbpoll"),
                      {QStringLiteral("-m"), QStringLiteral("tcp"), QStringLiteral("-p"),
                       QString::number(l.port), QStringLiteral("-a"), QStringLiteral("1"),
                       QStringLiteral("-r"), QStringLiteral("1"), QStringLiteral("-c"),
                       QStringLiteral("26"), QStringLiteral("-o"), QStringLiteral("3"),
                       QStringLiteral("-1"), QStringLiteral("127.0.0.1")});
    Background pymodbus(Python,
                        {QStringLiteral("-c"),
                         QStringLiteral(R"(
import sys
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=%1, timeout=3)
assert c.connect()
w = c.write_register(20, 45, slave=2)
r = c.read_holding_registers(20, 1, slave=2)
print("write", "error" if w.isError() else w.value, "read", "error" if r.isError() else r.registers[0])
)")
                             .arg(l.port)});
    QVERIFY(mbpoll.finish(15000));
    QVERIFY(pymodbus.finish(15000));
    const QString polled = QString::fromUtf8(mbpoll.proc.readAllStandardOutput());
    QCOMPARE(mbpoll.proc.exitCode(), 0);
    static const QRegularExpression registerLine(QStringLiteral("^\\[(\\d+)\\]:\\s+(-?\\d+)"),
                                                 QRegularExpression::MultilineOption);
    QList<int> got;
    for (auto it = registerLine.globalMatch(polled); it.hasNext();)
        got << int(uint16_t(it.next().captured(2).toInt()));
    QList<int> want;
    for (const uint16_t r : expected1)
        want << r;
    QCOMPARE(got, want);
    QCOMPARE(QString::fromUtf8(pymodbus.proc.readAllStandardOutput()).trimmed(),
             QStringLiteral("write 45 read 45"));

    // A few more seconds of the window polling beside the collector.
    spin(3000);
    const qint64 seconds = clock.elapsed() / 1000;
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    // 5 Hz less the ticks its two writes took, on a busy machine.
    QVERIFY2(answers >= 3 * seconds, qPrintable(QString::number(answers)));

    // Meter 2 is the collector's alone: its polls kept their interval.
    QList<qint64> polls;
    for (const LoggedRequest &r : l.sim.requests())
        if (r.us > startedUs && bytesOf(r.bytes) == Poll2)
            polls << r.us / 1000;
    QVERIFY2(polls.size() >= 2 * seconds - 2, qPrintable(QString::number(polls.size())));
    QVERIFY2(longestGap(polls) <= 500 + 300, qPrintable(QString::number(longestGap(polls))));
    // The window's answers, its two writes, mbpoll's read, pymodbus's two.
    f.Button3->click();
    const int shown = answers;
    const QMap<QString, double> counts = l.serve->gatewayCounts();
    QVERIFY2(counts.value(QStringLiteral("answered")) >= shown + 5,
             qPrintable(QString::number(counts.value(QStringLiteral("answered")))));
    QCOMPARE(counts.value(QStringLiteral("timeout")), 0.0);
    QCOMPARE(counts.value(QStringLiteral("malformed")), 0.0);
}

// A client that floods the front end (100 requests at once, each answered
// 50 ms late) gets them all answered in order, while a second client's
// requests and the collector's polls each wait a turn or two, not the
// flood's (nor the 16 requests of it that may be waiting).
void TestShare::floodingClientWaitsItsTurn()
{
    SharedLine l({QStringLiteral("--interval"), QStringLiteral("300")},
                 {QStringLiteral("--delay"), QStringLiteral("50")});
    QVERIFY2(l.ok, l.err());
    Client flood(l.port), other(l.port);
    QVERIFY(flood.connected && other.connected);
    constexpr int Flood = 100;
    QByteArray burst;
    for (int k = 0; k < Flood; ++k)
        burst += mbap(uint16_t(k), 1, readPdu(20, 1));
    flood.send(burst);
    QVERIFY(waitUntil([&] { return flood.answers.size() >= 5; }, 5000));
    const qint64 floodUs = l.sim.requests().back().us;

    // The other client, one request at a time, while the flood is on.
    QList<qint64> waits;
    for (int k = 0; k < 10 && flood.answers.size() < Flood - 20; ++k) {
        const qint64 sent = other.clock.elapsed();
        const QByteArray answer = other.ask(mbap(uint16_t(1000 + k), 2, readPdu(0, 2)), 5000);
        QCOMPARE(answer, mbap(uint16_t(1000 + k), 2, registersPdu(l.regs2, 0, 2)));
        waits << other.clock.elapsed() - sent;
        spin(50);
    }
    QVERIFY2(waits.size() >= 5, "the flood was over too soon to be waited beside");
    // Its own turn, the flood's one and maybe the collector's, some 50 ms
    // each: nowhere near 16 of the flood's (800 ms), let alone all of it.
    for (const qint64 w : waits)
        QVERIFY2(w < 450, qPrintable(QString::number(w)));
    const qint64 floodEndUs = l.sim.requests().back().us;

    QVERIFY(flood.await(Flood, 30000));
    for (int k = 0; k < Flood; ++k)
        QCOMPARE(flood.answers[k], mbap(uint16_t(k), 1, registersPdu(l.regs1, 20, 1)));
    // The collector's polls of meter 2 kept coming during the flood.
    QList<qint64> polls;
    for (const LoggedRequest &r : l.sim.requests())
        if (r.us >= floodUs && r.us <= floodEndUs && bytesOf(r.bytes) == Poll2)
            polls << r.us / 1000;
    QVERIFY2(polls.size() >= 2, qPrintable(QString::number(polls.size())));
    QVERIFY2(longestGap(polls) < 300 + 500, qPrintable(QString::number(longestGap(polls))));
}

// VmRSS of a process, in kB.
qint64 rssKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A client that sends far more than it waits for (300,000 requests, 3.6 MB)
// is read no further than its 16 waiting ones: what serve holds does not
// grow with it, and its requests are answered in order all the while.
void TestShare::floodIsHeldBack()
{
    // Answers 50 ms late: few requests are done meanwhile, so what serve
    // holds is what it has read (and not what a sanitizer keeps of memory
    // freed, which grows with every request done).
    SharedLine l({}, {QStringLiteral("--delay"), QStringLiteral("50")});
    QVERIFY2(l.ok, l.err());
    Client flood(l.port);
    QVERIFY(flood.connected);
    QVERIFY(flood.ask(mbap(0, 1, readPdu(20, 1))) == mbap(0, 1, registersPdu(l.regs1, 20, 1)));
    const qint64 before = rssKb(l.serve->proc.processId());
    constexpr int Flood = 300000;
    QByteArray burst;
    burst.reserve(Flood * 12);
    for (int k = 1; k <= Flood; ++k)
        burst += mbap(uint16_t(k), 1, readPdu(20, 1));
    flood.send(burst);
    spin(3000);
    const qint64 after = rssKb(l.serve->proc.processId());
    QVERIFY(flood.answers.size() > 10);
    QVERIFY(flood.answers.size() < Flood / 2);
    for (qsizetype k = 0; k < flood.answers.size(); ++k)
        QCOMPARE(flood.answers[k], mbap(uint16_t(k), 1, registersPdu(l.regs1, 20, 1)));
    // Had it read them as they came, it would hold tens of MB by now (20 MB
    // when measured so); read as answered, it holds a few kB more.
    QVERIFY2(after - before < 8000,
             qPrintable(QStringLiteral("%1 kB to %2 kB").arg(before).arg(after)));
}

// A client that goes away with a request on the wire and another waiting:
// the line lets go of the first at once (its late answer is dropped), never
// sends the second, and goes on with the others.
void TestShare::requestLeftBehindIsDropped()
{
    SharedLine l({QStringLiteral("--interval"), QStringLiteral("400"), QStringLiteral("--timeout"),
                  QStringLiteral("3000")},
                 {QStringLiteral("--delay"), QStringLiteral("2000")});
    QVERIFY2(l.ok, l.err());
    const QByteArray onWire = bytesOf(readRequest(1, 0, 4));
    const QByteArray waiting = bytesOf(readRequest(1, 0, 5));
    qint64 abortedUs = 0;
    {
        Client gone(l.port);
        QVERIFY(gone.connected);
        gone.send(mbap(7, 1, readPdu(0, 4)) + mbap(8, 1, readPdu(0, 5)));
        QVERIFY(waitUntil([&] { return !timesOf(l.sim, onWire).isEmpty(); }, 10000));
        abortedUs = monotonicUs();
        gone.socket.abort();
    }
    // The next request reaches the wire long before the 2 s answer.
    QVERIFY(waitUntil([&] { return l.sim.requests().back().us > abortedUs; }, 5000));
    qint64 nextUs = 0;
    for (const LoggedRequest &r : l.sim.requests())
        if (r.us > abortedUs) {
            nextUs = r.us;
            break;
        }
    QVERIFY2(nextUs - abortedUs < 1000000, qPrintable(QString::number(nextUs - abortedUs)));

    Client next(l.port);
    QVERIFY(next.connected);
    // Meter 1 again, 2 registers this time: the late answer of 4 is not it.
    QCOMPARE(next.ask(mbap(9, 1, readPdu(20, 2)), 15000), mbap(9, 1, registersPdu(l.regs1, 20, 2)));
    QCOMPARE(timesOf(l.sim, onWire).size(), 1);
    QVERIFY(timesOf(l.sim, waiting).isEmpty());
    QVERIFY(l.serve->proc.state() == QProcess::Running);
}

// The same transaction again while it waits (as the window repeats its poll
// every tick until answered) is asked on the line once and answered twice.
void TestShare::repeatedTransactionIsAskedOnce()
{
    SharedLine l({QStringLiteral("--interval"), QStringLiteral("1000")},
                 {QStringLiteral("--delay"), QStringLiteral("300")});
    QVERIFY2(l.ok, l.err());
    Client c(l.port);
    QVERIFY(c.connected);
    const QByteArray request = mbap(42, 2, readPdu(20, 1));
    c.send(request);
    spin(100);
    c.send(request);
    QVERIFY(c.await(2, 5000));
    const QByteArray answer = mbap(42, 2, registersPdu(l.regs2, 20, 1));
    QCOMPARE(c.answers, (QList<QByteArray>{answer, answer}));
    QCOMPARE(timesOf(l.sim, bytesOf(readRequest(2, 20, 1))).size(), 1);
}

// Gateway exceptions: 0B while the meter is silent (after the line's
// timeout, one try), 0A while its device is unplugged, and good answers
// again once it is plugged back in.
void TestShare::gatewayExceptions()
{
    SharedLine l({QStringLiteral("--timeout"), QStringLiteral("300"), QStringLiteral("--interval"),
                  QStringLiteral("500")});
    QVERIFY2(l.ok, l.err());
    Client c(l.port);
    QVERIFY(c.connected);
    QCOMPARE(c.ask(mbap(1, 1, readPdu(0, 2))), mbap(1, 1, registersPdu(l.regs1, 0, 2)));

    QCOMPARE(l.sim.command("silent on"), QByteArray("OK"));
    QElapsedTimer t;
    t.start();
    QCOMPARE(c.ask(mbap(2, 1, readPdu(1, 2))), exceptionOf(2, 1, 0x03, 0x0B));
    // One try of 300 ms (the client tries again as it sees fit), and maybe
    // a poll of the collector's before it.
    QVERIFY2(t.elapsed() >= 290 && t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(timesOf(l.sim, bytesOf(readRequest(1, 1, 2))).size(), 1);
    QCOMPARE(c.ask(mbap(3, 2, writePdu(0x06, 20, 31))), exceptionOf(3, 2, 0x06, 0x0B));
    QCOMPARE(l.sim.command("silent off"), QByteArray("OK"));

    QCOMPARE(l.sim.command("unplug"), QByteArray("OK"));
    // The line learns of it at once or within a poll; meanwhile an answer
    // may still be 0B.
    QByteArray answer;
    QVERIFY(waitUntil(
        [&] {
            answer = c.ask(mbap(4, 1, readPdu(0, 2)));
            return answer == exceptionOf(4, 1, 0x03, 0x0A);
        },
        5000));
    t.restart();
    QCOMPARE(c.ask(mbap(5, 2, readPdu(0, 2))), exceptionOf(5, 2, 0x03, 0x0A));
    QVERIFY2(t.elapsed() < 200, qPrintable(QString::number(t.elapsed())));   // nothing awaited

    QCOMPARE(l.sim.command("plug"), QByteArray("OK"));
    QVERIFY(waitUntil(
        [&] { return c.ask(mbap(6, 1, readPdu(0, 2))) == mbap(6, 1, registersPdu(l.regs1, 0, 2)); },
        10000));
    QVERIFY(!c.closed);
    const QMap<QString, double> counts = l.serve->gatewayCounts();
    QVERIFY(counts.value(QStringLiteral("timeout")) >= 2);
    QVERIFY(counts.value(QStringLiteral("refused")) >= 2);
}

// Functions beyond the window's pass through as they are, and so do the
// meter's exceptions; an answer whose CRC is broken is no answer.
void TestShare::otherFunctionsPassThrough()
{
    SharedLine l;
    QVERIFY2(l.ok, l.err());
    Client c(l.port);
    QVERIFY(c.connected);
    // Function 16: two registers of meter 2, answered with start and count.
    QCOMPARE(c.ask(mbap(1, 2, QByteArray::fromHex("10000800020400070001"))),
             mbap(1, 2, QByteArray::fromHex("1000080002")));
    RegisterValues written = l.regs2;
    written[8] = 7;
    written[9] = 1;
    QCOMPARE(c.ask(mbap(2, 2, readPdu(8, 2))), mbap(2, 2, registersPdu(written, 8, 2)));
    // The meter's own refusals: a register past its map, a function it has not.
    QCOMPARE(c.ask(mbap(3, 1, readPdu(100, 2))), exceptionOf(3, 1, 0x03, 0x02));
    QCOMPARE(c.ask(mbap(4, 1, QByteArray::fromHex("0400000002"))), exceptionOf(4, 1, 0x04, 0x01));
    QCOMPARE(l.serve->gatewayCounts().value(QStringLiteral("exception")), 2.0);
    // Every answer broken: 0B after the try, never the broken bytes.
    QCOMPARE(l.sim.command("corrupt 1"), QByteArray("OK"));
    QCOMPARE(c.ask(mbap(5, 1, readPdu(0, 2))), exceptionOf(5, 1, 0x03, 0x0B));
}

void TestShare::malformedClosesItsClientOnly_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("said");
    const QByteArray read = readPdu(0, 2);
    QTest::newRow("protocol id 1") << mbap(1, 1, read, 1) << "a protocol id other than 0";
    QTest::newRow("length 1") << mbap(1, 1, read, 0, 1).left(7) << "a length field no request";
    QTest::newRow("length 0") << mbap(1, 1, read, 0, 0).left(6) + char(1)
                              << "a length field no request";
    // 255 + 6: 261 bytes.
    QTest::newRow("261 bytes") << mbap(1, 1, QByteArray(1, 0x10) + QByteArray(253, 0))
                               << "more than 260 bytes";
    // The length says 8 (two bytes more than a read has): they are sent.
    QTest::newRow("length too long")
        << mbap(1, 1, read + QByteArray(2, 0), 0, 8) << "a length that disagrees with its PDU";
    QTest::newRow("length too short")
        << mbap(1, 1, read.left(3), 0, 4) << "a length that disagrees with its PDU";
    // Function 16 whose byte count says 4 with 2 bytes given.
    QTest::newRow("byte count lies") << mbap(1, 1, QByteArray::fromHex("1000000001040001"))
                                     << "a length that disagrees with its PDU";
    QTest::newRow("truncated") << mbap(1, 1, read).left(9) << "a truncated frame";
}

// Each malformed frame closes its client, is said once however many
// clients send it, and counts as malformed; another client connected
// meanwhile is answered as before.
void TestShare::malformedClosesItsClientOnly()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, said);
    SharedLine l;
    QVERIFY2(l.ok, l.err());
    Client good(l.port);
    QVERIFY(good.connected);
    QCOMPARE(good.ask(mbap(1, 1, readPdu(0, 2))), mbap(1, 1, registersPdu(l.regs1, 0, 2)));
    for (int k = 0; k < 2; ++k) {
        Client bad(l.port);
        QVERIFY(bad.connected);
        bad.send(frame);
        // A truncated frame is waited out for a few seconds.
        QVERIFY2(bad.awaitClosed(8000), qPrintable(said));
        QVERIFY(bad.answers.isEmpty());
    }
    QCOMPARE(good.ask(mbap(2, 2, readPdu(0, 2))), mbap(2, 2, registersPdu(l.regs2, 0, 2)));
    QVERIFY(!good.closed);
    QVERIFY(waitUntil([&] { return l.serve->linesSaying(said) > 0; }, 2000));
    QCOMPARE(l.serve->linesSaying(said), 1);
    QCOMPARE(l.serve->gatewayCounts().value(QStringLiteral("malformed")), 2.0);
}

// With read_only (here from a configuration file), every writing function
// is refused with exception 01 and nothing reaches the line; reads pass.
void TestShare::readOnlyRefusesWrites()
{
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--static")}));
    const RegisterValues regs = meterShowing(123);
    QVERIFY(sim.holdRegisters(regs));
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("serve.toml"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[[line]]\nport = \"%1\"\nmodbus_tcp = \"127.0.0.1:0\"\n"
                              "read_only = true\n[[line.meter]]\naddress = 1\n")
                   .arg(sim.link())
                   .toUtf8());
    file.close();
    Serve serve({QStringLiteral("serve"), QStringLiteral("--config"), config});
    const quint16 port = serve.frontEnd();
    QVERIFY2(port, serve.err.constData());
    QVERIFY(serve.err.contains("read only"));
    Client c(port);
    QVERIFY(c.connected);
    const QList<QByteArray> writes = {
        writePdu(0x05, 0, 0xFF00),
        writePdu(0x06, 20, 45),
        QByteArray::fromHex("0F000000080101"),
        QByteArray::fromHex("1000140001020031"),
        QByteArray::fromHex("160014FFFF0000"),
        QByteArray::fromHex("170000000200140001020031"),
        QByteArray::fromHex("0800040000"),   // diagnostics: listen-only mode
    };
    uint16_t id = 1;
    for (const QByteArray &pdu : writes) {
        QCOMPARE(c.ask(mbap(id, 1, pdu)), exceptionOf(id, 1, uint8_t(pdu[0]), 0x01));
        ++id;
    }
    QCOMPARE(c.ask(mbap(id, 1, readPdu(20, 1))), mbap(id, 1, registersPdu(regs, 20, 1)));
    // Reads only: the collector's polls and the one read above.
    for (const LoggedRequest &r : sim.requests())
        QCOMPARE(hexOf(bytesOf(r.bytes)).left(5), QStringLiteral("01 03"));
    QCOMPARE(serve.gatewayCounts().value(QStringLiteral("refused")), double(writes.size()));
}

// SIGHUP: a line whose settings stay keeps its front end and the clients
// connected to it; one that moves to another port with the same modbus_tcp
// address lets go of that address before its new self takes it.
void TestShare::reloadKeepsOrMovesTheFrontEnd()
{
    SimProcess first, second;
    QVERIFY(first.start({QStringLiteral("--static")}));
    QVERIFY(second.start({QStringLiteral("--static")}));
    const RegisterValues one = meterShowing(123), two = meterShowing(456);
    QVERIFY(first.holdRegisters(one));
    QVERIFY(second.holdRegisters(two));
    const quint16 port = freePort();
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("serve.toml"));
    const auto write = [&](const QString &link) {
        QFile file(config);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QStringLiteral("[[line]]\nport = \"%1\"\nmodbus_tcp = \"127.0.0.1:%2\"\n"
                                  "[[line.meter]]\naddress = 1\n")
                       .arg(link)
                       .arg(port)
                       .toUtf8());
    };
    write(first.link());
    Serve serve({QStringLiteral("serve"), QStringLiteral("--config"), config});
    QCOMPARE(serve.frontEnd(), port);
    Client c(port);
    QVERIFY(c.connected);
    QCOMPARE(c.ask(mbap(1, 1, readPdu(21, 2))), mbap(1, 1, registersPdu(one, 21, 2)));

    ::kill(pid_t(serve.proc.processId()), SIGHUP);
    QVERIFY(waitUntil([&] { return serve.linesSaying(QStringLiteral("reloaded")) == 1; }, 5000));
    QCOMPARE(c.ask(mbap(2, 1, readPdu(21, 2))), mbap(2, 1, registersPdu(one, 21, 2)));
    QVERIFY(!c.closed);
    QCOMPARE(serve.linesSaying(QStringLiteral("serving Modbus TCP")), 1);

    write(second.link());
    ::kill(pid_t(serve.proc.processId()), SIGHUP);
    QVERIFY(waitUntil([&] { return serve.linesSaying(QStringLiteral("reloaded")) == 2; }, 5000));
    QVERIFY(c.awaitClosed(3000));
    QCOMPARE(serve.linesSaying(QStringLiteral("for %1").arg(second.link())), 1);
    Client moved(port);
    QVERIFY(moved.connected);
    QCOMPARE(moved.ask(mbap(3, 1, readPdu(21, 2))), mbap(3, 1, registersPdu(two, 21, 2)));
}

// Sixteen clients at once; the seventeenth is closed as it connects, and
// once one has gone a new one is served.
void TestShare::tooManyClients()
{
    SharedLine l;
    QVERIFY2(l.ok, l.err());
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < 16; ++k) {
        clients.push_back(std::make_unique<Client>(l.port));
        QVERIFY(clients.back()->connected);
    }
    // Each is served (so each is known to the front end before the next).
    for (auto &c : clients)
        QVERIFY(!c->ask(mbap(1, 1, readPdu(0, 1))).isEmpty());
    Client extra(l.port);
    QVERIFY(extra.awaitClosed(3000));
    QVERIFY(
        waitUntil([&] { return l.serve->linesSaying(QStringLiteral("16 clients")) == 1; }, 2000));
    clients.front()->socket.disconnectFromHost();
    clients.erase(clients.begin());
    // Once the front end has seen it go.
    QVERIFY(waitUntil(
        [&] {
            Client later(l.port);
            return later.ask(mbap(2, 1, readPdu(0, 1)), 1000) ==
                mbap(2, 1, registersPdu(l.regs1, 0, 1));
        },
        5000));
    for (auto &c : clients)
        QVERIFY(!c->closed);
}

void TestShare::commandLine_data()
{
    // PORT: the simulator's link; TAKEN: a loopback port someone listens on.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("no ADDR") << QStringList{"--port", "PORT", "serve", "--modbus-tcp", "5020"} << 2
                             << "--modbus-tcp wants ADDR:PORT";
    QTest::newRow("a name") << QStringList{"--port", "PORT", "serve", "--modbus-tcp",
                                           "localhost:5020"}
                            << 2 << "--modbus-tcp wants ADDR:PORT";
    QTest::newRow("read only alone") << QStringList{"--port", "PORT", "serve", "--read-only"} << 2
                                     << "--read-only wants --modbus-tcp";
    QTest::newRow("not serve") << QStringList{"--port", "PORT", "watch", "--modbus-tcp",
                                              "127.0.0.1:5020"}
                               << 2 << "--modbus-tcp belongs to serve";
    QTest::newRow("with a file") << QStringList{"serve", "--config", "x.toml", "--read-only"} << 2
                                 << "--read-only and --config";
    QTest::newRow("port taken") << QStringList{"--port",      "PORT",         "serve", "--listen",
                                               "127.0.0.1:0", "--modbus-tcp", "TAKEN"}
                                << 3 << "cannot listen for Modbus TCP on 127.0.0.1:";
}

// What the command line refuses (status 2, nothing sent) and an address
// the front end cannot listen on (status 3).
void TestShare::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, said);
    SimProcess sim;
    QVERIFY(sim.start());
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    args.replaceInStrings(QStringLiteral("PORT"), sim.link());
    args.replaceInStrings(QStringLiteral("TAKEN"),
                          QStringLiteral("127.0.0.1:%1").arg(taken.serverPort()));
    const Finished r = runToEnd(QStringLiteral(ACMETER_CLI_PATH), args, 10000);
    QCOMPARE(r.status, status);
    QVERIFY2(QString::fromUtf8(r.err).contains(said), r.err.constData());
    QVERIFY(r.out.isEmpty());
    if (status == 2)
        QVERIFY(sim.requests().empty());
}

QTEST_MAIN(TestShare)
#include "test_share.moc"
