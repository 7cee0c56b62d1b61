// acmeter's command line: the parser on its own, what it does to the real
// window, and the real program for exit status, stdout and stderr.
#include "app/command_line.h"
#include "app/form1.h"
#include "serial/comm.h"
#include "tests/support/meter_peer.h"
#include "tests/support/program.h"

#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void fillsInTheControls();
    void opensAndStartsOnceTheWindowIsUp();
    void noOptionsLeaveTheWindowAsDesigned();
    void program_data();
    void program();
    void trendRefusesWhatIsNoFile_data();
    void trendRefusesWhatIsNoFile();
    void qtOptionsReachTheApplication();
    void traceShowsTheLine();
};

namespace {

struct Expected {
    CommandLine::Action action = CommandLine::Run;
    QString port, baud, framing, address;   // empty: not given
    bool open = false, start = false, trace = false;
    QString error;
};

// A command line the parser refuses, with its one line of error.
Expected refused(const QString &error)
{
    Expected e;
    e.action = CommandLine::BadUsage;
    e.error = error;
    return e;
}

QString orEmpty(const std::optional<QString> &v)
{
    return v.value_or(QString());
}

}   // namespace

Q_DECLARE_METATYPE(Expected)

// clang-format off
void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Expected>("expected");
    using C = CommandLine;
    QTest::newRow("nothing") << QStringList{} << Expected{};
    QTest::newRow("--help") << QStringList{"--help"} << Expected{C::Help};
    QTest::newRow("-h") << QStringList{"-h"} << Expected{C::Help};
    QTest::newRow("--version") << QStringList{"--version"} << Expected{C::Version};
    QTest::newRow("-v") << QStringList{"-v"} << Expected{C::Version};
    QTest::newRow("--list-ports") << QStringList{"--list-ports"} << Expected{C::ListPorts};
    QTest::newRow("everything")
        << QStringList{"--port", "/dev/ttyUSB0", "--baud", "19200", "--parity", "even",
                       "--address", "7", "--open", "--start", "--trace"}
        << Expected{C::Run, "/dev/ttyUSB0", "19200", "8-E-1", "7", true, true, true};
    QTest::newRow("= form") << QStringList{"--port=COM3", "--baud=4800", "--parity=odd"}
        << Expected{C::Run, "COM3", "4800", "8-O-1"};
    QTest::newRow("parity none, any case") << QStringList{"--parity", "NONE"}
        << Expected{C::Run, "", "", "8-N-2"};
    QTest::newRow("address 247") << QStringList{"--address", "247"} << Expected{C::Run, "", "", "", "247"};
    QTest::newRow("Modbus TCP gateway") << QStringList{"--port", "tcp://[::1]:1502"} << Expected{C::Run, "tcp://[::1]:1502"};
    QTest::newRow("RTU over TCP") << QStringList{"--port", "rtu+tcp://gw:4001"} << Expected{C::Run, "rtu+tcp://gw:4001"};
    QTest::newRow("tcp without a host") << QStringList{"--port", "tcp://:502"}
        << refused("--port 'tcp://:502': no host given.");
    QTest::newRow("tcp port 70000") << QStringList{"--port", "tcp://gw:70000"}
        << refused("--port 'tcp://gw:70000': port \"70000\" is not a number from 1 to 65535.");
    QTest::newRow("unknown scheme") << QStringList{"--port", "udp://gw"}
        << refused("--port 'udp://gw': unknown scheme \"udp\": use tcp:// or rtu+tcp://.");
    QTest::newRow("Qt's own options pass") << QStringList{"-platform", "offscreen", "-style=fusion", "-reverse", "--port", "COM2"}
        << Expected{C::Run, "COM2"};
    QTest::newRow("unknown option") << QStringList{"--colour"}
        << refused("Unknown option 'colour'. Try 'acmeter --help'.");
    QTest::newRow("value missing") << QStringList{"--port"}
        << refused("Missing value after '--port'. Try 'acmeter --help'.");
    QTest::newRow("empty port") << QStringList{"--port", ""}
        << refused("--port wants a port name, e.g. /dev/ttyUSB0.");
    QTest::newRow("baud not a number") << QStringList{"--baud", "fast"}
        << refused("--baud wants a whole number of bits per second, not 'fast'.");
    QTest::newRow("baud 0") << QStringList{"--baud", "0"}
        << refused("--baud wants a whole number of bits per second, not '0'.");
    QTest::newRow("baud with unit") << QStringList{"--baud", "9600baud"}
        << refused("--baud wants a whole number of bits per second, not '9600baud'.");
    QTest::newRow("parity mark") << QStringList{"--parity", "mark"}
        << refused("--parity wants none, odd or even, not 'mark'.");
    QTest::newRow("address 0") << QStringList{"--address", "0"}
        << refused("--address wants a meter address from 1 to 247, not '0'.");
    QTest::newRow("address 248") << QStringList{"--address", "248"}
        << refused("--address wants a meter address from 1 to 247, not '248'.");
    QTest::newRow("stray argument") << QStringList{"/dev/ttyUSB0"}
        << refused("unexpected argument '/dev/ttyUSB0'. Try 'acmeter --help'.");
    QTest::newRow("bad value beats --help") << QStringList{"--help", "--baud", "x"}
        << refused("--baud wants a whole number of bits per second, not 'x'.");
}
// clang-format on

void TestCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(Expected, expected);
    const CommandLine line = parseCommandLine(QStringList{QStringLiteral("acmeter")} + args);
    QCOMPARE(line.action, expected.action);
    QCOMPARE(line.error, expected.error);
    if (expected.action == CommandLine::BadUsage)
        return;
    QCOMPARE(orEmpty(line.port), expected.port);
    QCOMPARE(orEmpty(line.baud), expected.baud);
    QCOMPARE(orEmpty(line.framing), expected.framing);
    QCOMPARE(orEmpty(line.address), expected.address);
    QCOMPARE(line.open, expected.open);
    QCOMPARE(line.start, expected.start);
    QCOMPARE(line.trace, expected.trace);
}

// The same handlers run as for an operator's typing and picking.
void TestCommandLine::fillsInTheControls()
{
    TForm1 f;
    applyToWindow(parseCommandLine({QStringLiteral("acmeter"), QStringLiteral("--port"),
                                    QStringLiteral("/dev/ttyUSB3"), QStringLiteral("--baud"),
                                    QStringLiteral("19200"), QStringLiteral("--parity"),
                                    QStringLiteral("odd"), QStringLiteral("--address"),
                                    QStringLiteral("12")}),
                  f);
    QCOMPARE(f.ComboBox1->currentText(), QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(f.Comm1->CommName, QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(f.ComboBox2->currentText(), QStringLiteral("19200"));
    QCOMPARE(f.Comm1->BaudRate, 19200);
    QCOMPARE(f.ComboBox3->currentText(), QStringLiteral("8-O-1"));
    QCOMPARE(f.Comm1->Parity, TComm::Odd);
    QCOMPARE(f.ComboBox5->currentText(), QStringLiteral("12"));
    QCOMPARE(f.address(), 12);
    // Nothing pressed without --open and --start.
    QTest::qWait(50);
    QCOMPARE(f.Button1->text(), QStringLiteral("打開串口"));
    QCOMPARE(f.S.PollingOn, 0);
}

// A desktop shortcut's console: the port opens and polling starts as the
// window comes up, and the meter gets polled.
void TestCommandLine::opensAndStartsOnceTheWindowIsUp()
{
    PtyPair pty;
    MeterPeer meter(pty);
    TForm1 f;
    f.show();
    applyToWindow(parseCommandLine({QStringLiteral("acmeter"), QStringLiteral("--port"), pty.path(),
                                    QStringLiteral("--address"), QStringLiteral("1"),
                                    QStringLiteral("--open"), QStringLiteral("--start")}),
                  f);
    // Not before the event loop turns: the window is up first.
    QCOMPARE(f.S.PortOpen, 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.S.PortOpen, 1, 2000);
    QCOMPARE(f.Button1->text(), QStringLiteral("關閉串口"));
    QVERIFY(f.PortLamp.isLit());
    QCOMPARE(f.S.PollingOn, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!meter.sent(0x03).isEmpty(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(f.S.LinkGood, 1, 3000);
}

void TestCommandLine::noOptionsLeaveTheWindowAsDesigned()
{
    TForm1 f;
    const CommandLine line = parseCommandLine({QStringLiteral("acmeter")});
    applyToWindow(line, f);
    QTest::qWait(50);
    QCOMPARE(f.ComboBox1->currentText(), QStringLiteral("COM1"));
    QCOMPARE(f.Comm1->CommName, QStringLiteral("COM1"));
    QCOMPARE(f.ComboBox2->currentText(), QStringLiteral("9600"));
    QCOMPARE(f.ComboBox3->currentText(), QStringLiteral("8-N-2"));
    QCOMPARE(f.ComboBox5->currentText(), QStringLiteral("1"));
    QCOMPARE(f.Button1->text(), QStringLiteral("打開串口"));
    QCOMPARE(f.Button3->text(), QStringLiteral("START"));
}

// clang-format off
void TestCommandLine::program_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");   // a regular expression over all of stdout
    QTest::addColumn<QString>("err");   // ... and over all of stderr
    QTest::newRow("--help") << QStringList{"--help"} << 0
        << "^Usage: acmeter \\[options\\]\\n(.*\\n)*  --list-ports .*\\n(.*\\n)*.*dialout.*\\n(.*\\n)*$" << "^$";
    QTest::newRow("--version") << QStringList{"--version"} << 0
        << "^acmeter " + QRegularExpression::escape(ACMETER_VERSION) + "\\n$" << "^$";
    // Whatever this machine has; each line starts with a path under /dev.
    QTest::newRow("--list-ports") << QStringList{"--list-ports"} << 0
        << "^(/dev/\\S+( .*)?\\n)*$" << "^(acmeter: no serial devices found\\n)?$";
    QTest::newRow("unknown option") << QStringList{"--colour"} << 2
        << "^$" << "^acmeter: Unknown option 'colour'\\. Try 'acmeter --help'\\.\\n$";
    QTest::newRow("bad value") << QStringList{"--port", "/dev/ttyUSB0", "--baud", "fast", "--open"} << 2
        << "^$" << "^acmeter: --baud wants a whole number of bits per second, not 'fast'\\.\\n$";
    QTest::newRow("malformed gateway") << QStringList{"--port", "rtu+tcp://gw", "--open"} << 2
        << "^$" << "^acmeter: --port 'rtu\\+tcp://gw': rtu\\+tcp:// needs a port: rtu\\+tcp://HOST:PORT\\.\\n$";
    QTest::newRow("record to no file") << QStringList{"--record", ""} << 2
        << "^$" << "^acmeter: --record wants a file name, e\\.g\\. readings\\.csv\\.\\n$";
    QTest::newRow("trend of a missing file") << QStringList{"--trend", "/nonexistent/x.csv"} << 2
        << "^$" << "^acmeter: cannot read the recording /nonexistent/x\\.csv: No such file or directory\\n$";
    // Without a display the window is not tried: Qt would abort (134).
    QTest::newRow("no display") << QStringList{"--port", "/dev/ttyUSB9", "--open"} << 3
        << "^$" << "^acmeter: no display to open the window on \\(DISPLAY and WAYLAND_DISPLAY are not set\\); acmeter-cli works without one\\n$";
}
// clang-format on

// Answered before any window: no display is needed, and a bad command line
// starts nothing.
void TestCommandLine::program()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Finished acmeter = runToEnd(QStringLiteral(ACMETER_PATH), args, 10000);
    QVERIFY2(acmeter.status != -1, "crashed, or still running after 10 s");
    const QString stdoutText = QString::fromLocal8Bit(acmeter.out);
    const QString stderrText = QString::fromLocal8Bit(acmeter.err);
    QVERIFY2(QRegularExpression(out).match(stdoutText).hasMatch(), qPrintable(stdoutText));
    QVERIFY2(QRegularExpression(err).match(stderrText).hasMatch(), qPrintable(stderrText));
    QCOMPARE(acmeter.status, status);
}

void TestCommandLine::trendRefusesWhatIsNoFile_data()
{
    QTest::addColumn<QString>("path");   // empty: a FIFO made for the row
    QTest::addColumn<bool>("writer");    // a program waiting to write into the FIFO
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO, no writer") << QString() << false << QStringLiteral("a FIFO");
    QTest::newRow("FIFO with a writer") << QString() << true << QStringLiteral("a FIFO");
    QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero") << false
                               << QStringLiteral("a character device");
    QTest::newRow("/dev/urandom") << QStringLiteral("/dev/urandom") << false
                                  << QStringLiteral("a character device");
}

// --trend reads only a regular file: anything else is bad usage, said at
// once, before any window, without opening it (a writer waiting at a FIFO
// keeps its rows).
void TestCommandLine::trendRefusesWhatIsNoFile()
{
    QFETCH(QString, path);
    QFETCH(bool, writer);
    QFETCH(QString, what);
    QTemporaryDir dir;
    FifoWriter fifoWriter;
    if (path.isEmpty()) {
        path = dir.filePath(QStringLiteral("f.csv"));
        QVERIFY(fifoWriter.make(path, writer ? QByteArray("a row\r\n") : QByteArray()));
    }
    const Finished acmeter =
        runToEnd(QStringLiteral(ACMETER_PATH), {QStringLiteral("--trend"), path}, 10000);
    QCOMPARE(acmeter.status, 2);
    QCOMPARE(QString::fromLocal8Bit(acmeter.err),
             QStringLiteral("acmeter: cannot read the recording %1: not a regular file but %2\n")
                 .arg(path, what));
    QVERIFY(acmeter.out.isEmpty());
    QVERIFY2(acmeter.ms < 3000, qPrintable(QString::number(acmeter.ms)));
    if (writer) {
        QVERIFY(fifoWriter.waiting());
        QCOMPARE(fifoWriter.takeAll(5000), QByteArray("a row\r\n"));
    }
}

// "-platform offscreen" is Qt's: the parser lets it through, and the
// application object takes it, so the window comes up with no display.
void TestCommandLine::qtOptionsReachTheApplication()
{
    QProcess acmeter;
    acmeter.setProcessEnvironment(withoutDisplay());
    acmeter.start(QStringLiteral(ACMETER_PATH),
                  {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                   QStringLiteral("--port"), QStringLiteral("/dev/ttyUSB9")});
    QVERIFY(acmeter.waitForStarted());
    // Without the option it would abort at once for want of a display.
    QVERIFY(!acmeter.waitForFinished(1500));
    acmeter.kill();
    acmeter.waitForFinished();
    QVERIFY(!acmeter.readAllStandardError().contains("Unknown option"));
}

// --trace, --open and --start on the real program: the first poll is on
// stderr as it goes out.
void TestCommandLine::traceShowsTheLine()
{
    PtyPair pty;
    QProcess acmeter;
    QProcessEnvironment env = withoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    acmeter.setProcessEnvironment(env);
    acmeter.start(QStringLiteral(ACMETER_PATH),
                  {QStringLiteral("--port"), pty.path(), QStringLiteral("--open"),
                   QStringLiteral("--start"), QStringLiteral("--trace")});
    QVERIFY(acmeter.waitForStarted());
    QCOMPARE(pty.readBytes(8, 5000), hex("01 03 00 00 00 1A C4 01"));
    const QRegularExpression tx(
        QStringLiteral("acmeter\\.wire: \\d+ tx 01 03 00 00 00 1A C4 01\\n"));
    QString err;
    QElapsedTimer t;
    t.start();
    while (!tx.match(err).hasMatch() && t.elapsed() < 5000) {
        acmeter.waitForReadyRead(100);
        err += QString::fromLocal8Bit(acmeter.readAllStandardError());
    }
    acmeter.kill();
    acmeter.waitForFinished();
    QVERIFY2(tx.match(err).hasMatch(), qPrintable(err));
}

QTEST_MAIN(TestCommandLine)
#include "test_command_line.moc"
