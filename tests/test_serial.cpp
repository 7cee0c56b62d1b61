// The serial port as the operator uses it: the real QSerialPort on a
// pseudo-terminal, the test at the far end.
#include "app/form1.h"
#include "serial/comm.h"
#include "tests/support/clock.h"
#include "tests/support/log_catcher.h"
#include "tests/support/message_catcher.h"
#include "tests/support/meter_registers.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QSemaphore>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QThread>
#include <QtTest>

#include <QDir>
#include <QLoggingCategory>
#include <QProcess>

#include <algorithm>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

void openOn(TForm1 &f, const QString &path)
{
    f.ComboBox1->setEditText(path);
    f.Button1->click();
}

// A device under a name of its own, pulled out and plugged in again as a USB
// adapter under its by-id link: it vanishes with its name, and the kernel may
// hand the freed pty number to someone else meanwhile.
// With byIdDirectory the link lives in a directory of its own that goes with
// it, as /dev/serial/by-id does with the last adapter.
struct Pluggable {
    explicit Pluggable(bool byIdDirectory = false)
        : link(byIdDirectory ? dir.filePath(QStringLiteral("by-id/meter"))
                             : dir.filePath(QStringLiteral("meter"))),
          byId(byIdDirectory)
    {
        plug();
    }
    void unplug()
    {
        pty->hangUp();
        QFile::remove(link);
        if (byId)
            QDir(dir.path()).rmdir(QStringLiteral("by-id"));
    }
    PtyPair &plug()
    {
        pty = std::make_unique<PtyPair>();
        if (byId)
            QDir(dir.path()).mkdir(QStringLiteral("by-id"));
        if (!QFile::link(pty->path(), link))
            qFatal("cannot link %s", qPrintable(link));
        return *pty;
    }
    QTemporaryDir dir;
    const QString link;
    const bool byId;
    std::unique_ptr<PtyPair> pty;
};

// Holds the adapter's thread still for its lifetime: what the adapter would
// react to at once (a device coming back) can be arranged first.
class PortThreadHold {
public:
    explicit PortThreadHold(const TComm &comm) : s(std::make_shared<Gates>())
    {
        QMetaObject::invokeMethod(
            const_cast<QSerialPort *>(&comm.serialPort()),
            [s = s] {
                s->held.release();
                s->go.acquire();
            },
            Qt::QueuedConnection);
        s->held.acquire();
    }
    ~PortThreadHold() { s->go.release(); }

private:
    struct Gates {
        QSemaphore held, go;
    };
    std::shared_ptr<Gates> s;
};

// Waits up to ms for the adapter to hold the device open, or to have let go.
bool deviceOpenWithin(const TForm1 &f, bool open, int ms)
{
    return waitUntil([&] { return f.Comm1->deviceOpen() == open; }, ms);
}

// The chunks a port delivers: their sizes, and when the last one came,
// counted from clock's start.
struct Deliveries {
    explicit Deliveries(TComm *comm)
    {
        // Through guard: the connection ends with this record, before the port.
        QObject::connect(comm, &TComm::ReceiveData, &guard,
                         [this](QObject *, const uint8_t *, quint16 n) {
                             at = clock.elapsed();
                             sizes << n;
                         });
    }
    QObject guard;
    QElapsedTimer clock;
    qint64 at = -1;
    QList<int> sizes;
};

}   // namespace

class TestSerial : public QObject {
    Q_OBJECT
private slots:
    void portNames_data();
    void portNames();
    void openAndClose();
    void bytesWrittenArrive();
    void baudChangeAppliesAtOnce();
    void parityWaitsForNextOpen();
    void openFailures_data();
    void openFailures();
    void chunks_data();
    void chunks();
    void longBurstIsCutAt2048();
    void gapCountsFromLastByteWhileWindowBusy();
    void answerOfKnownLengthEndsByTheGap_data();
    void answerOfKnownLengthEndsByTheGap();
    void trickleDoesNotHoldTheWindow_data();
    void trickleDoesNotHoldTheWindow();
    void hangUpReleasesAndReopens();
    void returnIsNoticedAtOnce_data();
    void returnIsNoticedAtOnce();
    void pauseAfterPollOnlyWhileDeviceOpen();
    void vanishedDeviceSaysSoOnce();
    void rejectedBaudRateIsNotReopenedWith_data();
    void rejectedBaudRateIsNotReopenedWith();
    void openAsUserWithoutAccess_data();
    void openAsUserWithoutAccess();
    void wireTraceShowsEveryFrame();
};

// clang-format off
void TestSerial::portNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("device");
    QTest::newRow("COM1") << "COM1" << "/dev/ttyS0";
    QTest::newRow("COM9") << "COM9" << "/dev/ttyS8";
    QTest::newRow("com12") << "com12" << "/dev/ttyS11";
    QTest::newRow("COM0 is no UART") << "COM0" << "/dev/COM0";
    QTest::newRow("absolute") << "/dev/ttyUSB0" << "/dev/ttyUSB0";
    QTest::newRow("by-id") << "/dev/serial/by-id/usb-FTDI-if00" << "/dev/serial/by-id/usb-FTDI-if00";
    QTest::newRow("bare") << "ttyUSB1" << "/dev/ttyUSB1";
    QTest::newRow("relative") << "serial/by-path/x" << "/dev/serial/by-path/x";
}
// clang-format on

void TestSerial::portNames()
{
    QFETCH(QString, name);
    QFETCH(QString, device);
    QCOMPARE(TComm::devicePath(name), device);
}

void TestSerial::openAndClose()
{
    PtyPair pty;
    TForm1 f;
    openOn(f, pty.path());
    QCOMPARE(f.Comm1->CommName, pty.path());
    QCOMPARE(f.Button1->text(), QStringLiteral("關閉串口"));
    QCOMPARE(f.S.PortOpen, 1);
    QVERIFY(f.PortLamp.isLit());
    QVERIFY(f.Comm1->deviceOpen());

    f.Button1->click();
    QCOMPARE(f.Button1->text(), QStringLiteral("打開串口"));
    QCOMPARE(f.S.PortOpen, 0);
    QVERIFY(!f.PortLamp.isLit());
    QVERIFY(!f.Comm1->deviceOpen());
    // Closed: a write goes nowhere.
    QVERIFY(!f.Comm1->WriteCommData("x", 1));
    QCOMPARE(pty.readFor(50), QByteArray());
}

void TestSerial::bytesWrittenArrive()
{
    PtyPair pty;
    TForm1 f;
    openOn(f, pty.path());
    const QByteArray frame = hex("01 03 00 00 00 1A C4 01");
    QVERIFY(f.Comm1->WriteCommData(frame.constData(), frame.size()));
    // Handed to the driver before the call returns: no event loop needed.
    QThread::msleep(5);
    QCOMPARE(pty.readNow(), frame);
}

void TestSerial::baudChangeAppliesAtOnce()
{
    PtyPair pty;
    TForm1 f;
    openOn(f, pty.path());
    auto speed = [&] {
        termios t{};
        tcgetattr(f.Comm1->serialPort().handle(), &t);
        return cfgetospeed(&t);
    };
    QCOMPARE(speed(), speed_t(B9600));
    f.ComboBox2->setEditText(QStringLiteral("19200"));
    QCOMPARE(speed(), speed_t(B19200));
    // Not a number: the rate becomes 0, which the open port refuses.
    f.ComboBox2->setEditText(QStringLiteral("fast"));
    QCOMPARE(f.Comm1->BaudRate, 0);
    QCOMPARE(speed(), speed_t(B19200));
    f.ComboBox2->setEditText(QStringLiteral("4800 baud"));
    QCOMPARE(speed(), speed_t(B4800));
}

void TestSerial::parityWaitsForNextOpen()
{
    PtyPair pty;
    TForm1 f;
    f.ComboBox3->setEditText(QStringLiteral("8-E-1"));
    QCOMPARE(f.Comm1->Parity, TComm::Even);
    openOn(f, pty.path());
    // The kernel refuses even parity on a pseudo-terminal; the open works.
    QVERIFY(f.Comm1->deviceOpen());
    QCOMPARE(f.Comm1->openedParity(), TComm::Even);

    f.ComboBox3->setEditText(QStringLiteral("8-O-1"));
    QCOMPARE(f.Comm1->Parity, TComm::Odd);
    QCOMPARE(f.Comm1->openedParity(), TComm::Even);
    f.ComboBox3->setEditText(QStringLiteral("8-X-9"));   // unknown text: unchanged
    QCOMPARE(f.Comm1->Parity, TComm::Odd);

    f.Button1->click();
    f.Button1->click();
    QVERIFY(f.Comm1->deviceOpen());
    QCOMPARE(f.Comm1->openedParity(), TComm::Odd);
    QCOMPARE(f.Comm1->serialPort().parity(), QSerialPort::OddParity);
    QCOMPARE(f.Comm1->serialPort().dataBits(), QSerialPort::Data8);
    QCOMPARE(f.Comm1->serialPort().stopBits(), QSerialPort::OneStop);
    QCOMPARE(f.Comm1->serialPort().flowControl(), QSerialPort::NoFlowControl);
}

// clang-format off
void TestSerial::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("log");   // the line on stderr; @path is the pty
    QTest::newRow("missing path") << "/dev/ttyS-none-99" << "9600"
        << "cannot open /dev/ttyS-none-99: No such file or directory";
    QTest::newRow("COM name with no UART") << "COM99" << "9600"
        << "cannot open COM99 (/dev/ttyS98): No such file or directory";
    QTest::newRow("directory") << "/tmp" << "9600" << "cannot open /tmp: Is a directory";
    QTest::newRow("not a terminal") << "/dev/null" << "9600"
        << "cannot open /dev/null: Inappropriate ioctl for device; this is no serial device";
    QTest::newRow("empty name") << "" << "9600" << "cannot open: no port name given";
    QTest::newRow("baud not a number") << "@pty" << "fast" << "cannot open @path: 0 is not a baud rate";
    // The holder is this very process, through the lock file QSerialPort
    // leaves. A device this user may not open at all needs another user:
    // openAsUserWithoutAccess.
    QTest::newRow("locked by another") << "@locked" << "9600"
        << "cannot open @path: Permission error while locking the device; the device is busy: "
           "another program has it open (pid @pid, test_serial)";
}
// clang-format on

void TestSerial::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, baud);
    QFETCH(QString, log);
    PtyPair pty;
    QSerialPort other;
    if (name == QLatin1String("@pty")) {
        name = pty.path();
    } else if (name == QLatin1String("@locked")) {
        name = pty.path();
        other.setPortName(name);
        QVERIFY(other.open(QIODevice::ReadWrite));
    }
    log.replace(QStringLiteral("@path"), pty.path())
        .replace(QStringLiteral("@pid"), QString::number(QCoreApplication::applicationPid()));
    LogCatcher logged;
    TForm1 f;
    MessageCatcher boxes;
    f.ComboBox2->setEditText(baud);
    openOn(f, name);
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("打開串口錯誤")});
    // The box says no more than it always did; the reason is in the log.
    QCOMPARE(logged.lines("acmeter.serial"), QStringList{log});
    // In the window's Traditional Chinese face, not the Japanese one the
    // application default falls back to.
    QTextLayout layout(boxes.texts.first(), boxes.fonts.first());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList faces;
    for (const QGlyphRun &run : layout.glyphRuns())
        faces << run.rawFont().familyName();
    QCOMPARE(faces, QStringList{QStringLiteral("acmeter CJK")});
    QCOMPARE(f.Button1->text(), QStringLiteral("打開串口"));
    QCOMPARE(f.S.PortOpen, 0);
    QVERIFY(!f.PortLamp.isLit());
    QVERIFY(!f.Comm1->isStarted());
    // No retry behind the operator's back.
    spin(1300);
    QVERIFY(!f.Comm1->deviceOpen());
}

// clang-format off
void TestSerial::chunks_data()
{
    QTest::addColumn<int>("pause");
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("50 ms apart: one chunk") << 50 << QList<int>{20};
    QTest::newRow("150 ms apart: two chunks") << 150 << QList<int>{10, 10};
}
// clang-format on

void TestSerial::chunks()
{
    QFETCH(int, pause);
    QFETCH(QList<int>, sizes);
    PtyPair pty;
    TForm1 f;
    QList<int> got;
    bool onWindowThread = true;
    QObject::connect(f.Comm1, &TComm::ReceiveData, [&](QObject *, const uint8_t *, quint16 n) {
        got << n;
        onWindowThread &= QThread::currentThread() == f.thread();
    });
    openOn(f, pty.path());
    pty.write(QByteArray(10, 'a'));
    spin(pause);
    pty.write(QByteArray(10, 'b'));
    spin(400);
    QCOMPARE(got, sizes);
    QVERIFY(onWindowThread);
}

void TestSerial::longBurstIsCutAt2048()
{
    PtyPair pty;
    TForm1 f;
    QList<int> got;
    QObject::connect(f.Comm1, &TComm::ReceiveData,
                     [&](QObject *, const uint8_t *, quint16 n) { got << n; });
    openOn(f, pty.path());
    pty.write(QByteArray(3000, 'z'));
    spin(400);
    QCOMPARE(got, (QList<int>{2048, 952}));
}

// The window's thread pauses after every poll, just when the answer comes
// in. The chunk must still end 100 ms after its last byte arrived, not 100 ms
// after the window got round to looking.
void TestSerial::gapCountsFromLastByteWhileWindowBusy()
{
    PtyPair pty;
    TForm1 f;
    Deliveries chunks(f.Comm1);
    openOn(f, pty.path());
    spin(50);
    chunks.clock.start();
    pty.write(QByteArray(57, 'x'));
    QThread::msleep(80);   // the window's thread is busy while the bytes arrive
    spin(400);
    QCOMPARE(chunks.sizes, QList<int>{57});
    // Counted from the busy window it would be 180 ms at the least.
    QVERIFY2(chunks.at >= 100 && chunks.at < 160, qPrintable(QString::number(chunks.at)));
}

void TestSerial::answerOfKnownLengthEndsByTheGap_data()
{
    QTest::addColumn<int>("answer");   // bytes sent a byte at a time
    QTest::addColumn<int>("extra");    // bytes 50 ms after the answer
    QTest::newRow("the answer asked for") << 57 << 0;
    QTest::newRow("a byte more 50 ms later") << 57 << 1;
    QTest::newRow("an exception, shorter") << 5 << 0;
    QTest::newRow("longer than asked") << 60 << 0;
}

// The adapter waits for the answer its request asked for in one go, and the
// chunk still ends 100 ms after the last byte, whatever arrived: the length
// is only a hint for waking less.
void TestSerial::answerOfKnownLengthEndsByTheGap()
{
    QFETCH(int, answer);
    QFETCH(int, extra);
    PtyPair pty;
    TForm1 f;
    Deliveries chunks(f.Comm1);
    openOn(f, pty.path());
    spin(50);
    // Read 26 registers from meter 1: a 57-byte answer.
    const QByteArray request = QByteArray::fromHex("01030000001AC5C1");
    QVERIFY(f.Comm1->WriteCommData(request.constData(), quint16(request.size())));
    QCOMPARE(pty.readBytes(8, 500), request);
    for (int k = 0; k < answer; ++k) {
        pty.write(QByteArray(1, char(k)));
        QThread::msleep(1);
    }
    chunks.clock.start();   // the last byte of the answer
    if (extra) {
        QThread::msleep(50);
        pty.write(QByteArray(extra, 'x'));
        chunks.clock.start();
    }
    spin(400);
    QCOMPARE(chunks.sizes, QList<int>{answer + extra});
    // Not at the answer's length; a short answer ends by the kernel's timer,
    // at its tick.
    QVERIFY2(chunks.at >= 95 && chunks.at < 160, qPrintable(QString::number(chunks.at)));
}

void TestSerial::trickleDoesNotHoldTheWindow_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("close the port") << QStringLiteral("close");
    QTest::newRow("a new baud rate") << QStringLiteral("baud");
    QTest::newRow("the window goes") << QStringLiteral("exit");
}

// Bytes less than a gap apart keep an answer coming for as long as they
// come. Closing, a new rate or leaving must not wait for it to end.
void TestSerial::trickleDoesNotHoldTheWindow()
{
    QFETCH(QString, action);
    PtyPair pty;
    auto f = std::make_unique<TForm1>();
    openOn(*f, pty.path());
    spin(50);
    const QByteArray request = QByteArray::fromHex("01030000001AC5C1");
    QVERIFY(f->Comm1->WriteCommData(request.constData(), quint16(request.size())));
    QCOMPARE(pty.readBytes(8, 500), request);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // 57 bytes 80 ms apart would take 4.5 s.
        for (int k = 0; k < 57 && !stop; ++k) {
            pty.write(QByteArray(1, char(k)));
            QThread::msleep(80);
        }
    });
    QThread::msleep(300);
    QElapsedTimer took;
    took.start();
    if (action == QLatin1String("close"))
        f->Button1->click();
    else if (action == QLatin1String("baud"))
        f->Comm1->SetBaudRate(19200);
    else
        f.reset();
    const qint64 ms = took.elapsed();
    stop = true;
    trickle.join();
    QVERIFY2(ms < 200, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    if (action == QLatin1String("close"))
        QVERIFY(!f->Comm1->deviceOpen());
}

void TestSerial::hangUpReleasesAndReopens()
{
    Pluggable meter;
    TForm1 f;
    openOn(f, meter.link);
    QVERIFY(f.Comm1->deviceOpen());

    meter.unplug();
    spin(50);
    const double before = cpuSeconds();
    spin(2000);
    const double used = cpuSeconds() - before;
    // Event loop turns over 2 s of a released device cost next to nothing;
    // a port left open reports an error on every turn and burns a core.
    QVERIFY2(used < 0.2, qPrintable(QStringLiteral("CPU %1 s in 2 s").arg(used)));
    QVERIFY(!f.Comm1->deviceOpen());
    // The operator's view does not change.
    QCOMPARE(f.Button1->text(), QStringLiteral("關閉串口"));
    QCOMPARE(f.S.PortOpen, 1);
    QVERIFY(f.PortLamp.isLit());

    PtyPair &second = meter.plug();
    QVERIFY2(deviceOpenWithin(f, true, 2500), "not reopened within 2.5 s");
    QVERIFY(f.Comm1->WriteCommData("ok", 2));
    QCOMPARE(second.readBytes(2, 500), QByteArray("ok"));
}

void TestSerial::returnIsNoticedAtOnce_data()
{
    QTest::addColumn<bool>("byIdDirectory");
    QTest::newRow("link beside others") << false;
    QTest::newRow("its directory goes too") << true;
}

// A replugged device is told by the system, not found by a look once a
// second: over several cycles even the slowest return is well inside the
// second a look would take (one in a second would come within 700 ms only
// 70 % of the time, so five cycles catch a look with 5 in 6).
void TestSerial::returnIsNoticedAtOnce()
{
    QFETCH(bool, byIdDirectory);
    Pluggable meter(byIdDirectory);
    TForm1 f;
    openOn(f, meter.link);
    QVERIFY(f.Comm1->deviceOpen());
    QList<qint64> took;
    for (int cycle = 0; cycle < 5; ++cycle) {
        meter.unplug();
        QVERIFY(deviceOpenWithin(f, false, 3000));
        spin(150 + 97 * cycle);   // the plug falls anywhere in the second
        QElapsedTimer clock;
        clock.start();
        PtyPair &back = meter.plug();
        QVERIFY2(deviceOpenWithin(f, true, 3000), "not reopened within 3 s");
        took << clock.elapsed();
        QVERIFY(f.Comm1->WriteCommData("ok", 2));
        QCOMPARE(back.readBytes(2, 500), QByteArray("ok"));
    }
    const qint64 slowest = *std::max_element(took.cbegin(), took.cend());
    QVERIFY2(slowest < 700, qPrintable(QStringLiteral("reopened after %1 ms").arg(slowest)));
}

// The pause after a poll holds the window's thread while the answer comes
// in; with the device gone the poll went nowhere and nothing is waited for.
void TestSerial::pauseAfterPollOnlyWhileDeviceOpen()
{
    Pluggable meter;
    TForm1 f;
    openOn(f, meter.link);
    f.Button3->click();
    auto twentyTicks = [&] {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 20; ++i)
            f.Timer1Timer();
        return t.elapsed();
    };
    const qint64 open = twentyTicks();
    QVERIFY2(open >= 100, qPrintable(QStringLiteral("%1 ms").arg(open)));
    QCOMPARE(meter.pty->readBytes(20 * 8, 1000).size(), 20 * 8);

    meter.unplug();
    QVERIFY(deviceOpenWithin(f, false, 3000));
    const qint64 gone = twentyTicks();
    QVERIFY2(gone < 50, qPrintable(QStringLiteral("%1 ms").arg(gone)));
    // The operator still sees a port that is open and polling.
    QCOMPARE(f.S.PortOpen, 1);
    QCOMPARE(f.S.PollingOn, 1);
}

// An adapter pulled out and plugged in again, three times: one line when it
// goes, one when it is back, none for the reopen attempts in between, and
// one for a reason that lasts (the device is back but another program holds
// it) however many attempts it fails.
void TestSerial::vanishedDeviceSaysSoOnce()
{
    Pluggable meter;
    TForm1 f;
    openOn(f, meter.link);
    QVERIFY(f.Comm1->deviceOpen());
    LogCatcher logged;
    for (int cycle = 0; cycle < 3; ++cycle) {
        meter.unplug();
        QVERIFY(deviceOpenWithin(f, false, 3000));
        spin(2200);   // two reopen attempts and more
        meter.plug();
        QVERIFY2(deviceOpenWithin(f, true, 3000), "not reopened within 3 s");
    }
    QCOMPARE(logged.lines("acmeter.serial", QStringLiteral("lost ")).size(), 3);
    QCOMPARE(logged.lines("acmeter.serial", QStringLiteral(" is back, reopened")).size(), 3);
    QCOMPARE(logged.lines("acmeter.serial").size(), 6);
    // The reason is what was seen at the loss, not a leftover error text of
    // the port (a pty refuses the modem-line ioctls at every open).
    QCOMPARE(logged.lines("acmeter.serial").first(),
             QStringLiteral("lost %1: the device went away (reading failed); watching for its "
                            "return")
                 .arg(meter.link));

    // Back, but held by another program for three attempts.
    logged.clear();
    meter.unplug();
    QVERIFY(deviceOpenWithin(f, false, 3000));
    QSerialPort other;
    {
        // The adapter hears of the return at once and would take the device
        // before the other program could.
        PortThreadHold hold(*f.Comm1);
        meter.plug();
        // Under the same name: QSerialPort's lock file is named after the
        // path it was given, not after the device a link leads to.
        other.setPortName(meter.link);
        QVERIFY(other.open(QIODevice::ReadWrite));
    }
    spin(3300);
    QVERIFY(!f.Comm1->deviceOpen());
    const QStringList busy = logged.lines("acmeter.serial", QStringLiteral("cannot reopen"));
    QCOMPARE(busy.size(), 1);
    QVERIFY2(busy.first().contains(QStringLiteral("busy")), qPrintable(busy.first()));
    other.close();
    QVERIFY2(deviceOpenWithin(f, true, 3000), "not reopened within 3 s of its release");
    QCOMPARE(logged.lines("acmeter.serial").size(), 3);   // lost, cannot reopen, back
}

// clang-format off
void TestSerial::rejectedBaudRateIsNotReopenedWith_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("property");   // Comm1->BaudRate: stored as typed
    QTest::addColumn<uint>("reopenedAt");
    QTest::addColumn<bool>("rejected");
    QTest::newRow("not a number") << "fast" << 0 << uint(B9600) << true;
    QTest::newRow("negative") << "-4800" << -4800 << uint(B9600) << true;
    QTest::newRow("a rate the port takes") << "19200" << 19200 << uint(B19200) << false;
}
// clang-format on

// The rate the adapter reopens with after an unplug is the last one the
// port took: a rejected one would make every reopen fail, silently, while
// the lamp stays lit.
void TestSerial::rejectedBaudRateIsNotReopenedWith()
{
    QFETCH(QString, typed);
    QFETCH(int, property);
    QFETCH(uint, reopenedAt);
    QFETCH(bool, rejected);
    Pluggable meter;
    TForm1 f;
    openOn(f, meter.link);
    QVERIFY(f.Comm1->deviceOpen());
    LogCatcher logged;
    f.ComboBox2->setEditText(typed);
    QCOMPARE(f.Comm1->BaudRate, property);
    const QStringList lines = logged.lines("acmeter.serial", QStringLiteral("rejected"));
    if (rejected)
        QCOMPARE(lines,
                 QStringList{QStringLiteral("%1 rejected baud rate %2; it keeps 9600, also "
                                            "when it is reopened")
                                 .arg(meter.link)
                                 .arg(property)});
    else
        QVERIFY(lines.isEmpty());

    meter.unplug();
    QVERIFY(deviceOpenWithin(f, false, 1000));
    meter.plug();
    QVERIFY2(deviceOpenWithin(f, true, 2500), "not reopened within 2.5 s");
    termios tio{};
    tcgetattr(f.Comm1->serialPort().handle(), &tio);
    QCOMPARE(uint(cfgetospeed(&tio)), reopenedAt);
}

// clang-format off
void TestSerial::openAsUserWithoutAccess_data()
{
    QTest::addColumn<uint>("gid");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("why");   // after the path and the system's text
    // As udev leaves a USB adapter.
    QTest::newRow("dialout 0660") << 20u << 0660u
        << "the device belongs to group \"dialout\" and this user may not use it. Fix: sudo "
           "usermod -aG dialout $USER, then log out and in again";
    // Joining the group would not help: no fix offered that does not work.
    QTest::newRow("root 0600") << 0u << 0600u
        << "the device (group \"root\", mode 0600) is not open to this user";
}
// clang-format on

// A user who may not use the device: the real program, run as nobody,
// explains it. Only root can start a process as another user, and root
// itself never gets a permission error.
void TestSerial::openAsUserWithoutAccess()
{
    QFETCH(uint, gid);
    QFETCH(uint, mode);
    QFETCH(QString, why);
    if (::geteuid() != 0)
        QSKIP("needs root to run acmeter as a user without access to the device");
    PtyPair pty;
    QVERIFY(::chown(QFile::encodeName(pty.path()).constData(), 0, gid) == 0);
    QVERIFY(::chmod(QFile::encodeName(pty.path()).constData(), mode) == 0);
    QProcess acmeter;
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), QDir::tempPath());
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    acmeter.setProcessEnvironment(env);
    acmeter.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                   QStringLiteral("--clear-groups"), QStringLiteral(ACMETER_PATH),
                   QStringLiteral("--port"), pty.path(), QStringLiteral("--open")});
    QVERIFY(acmeter.waitForStarted());
    QByteArray err;
    QElapsedTimer t;
    t.start();
    // The message box that follows waits for an operator: the line is enough.
    while (!err.contains("acmeter.serial: cannot open") && t.elapsed() < 20000 &&
           acmeter.state() == QProcess::Running) {
        acmeter.waitForReadyRead(200);
        err += acmeter.readAllStandardError();
    }
    acmeter.kill();
    acmeter.waitForFinished();
    err += acmeter.readAllStandardError();
    // The system's text is "Permission denied", or QSerialPort's own when it
    // could not even take the lock (a stale one of root's in /run/lock).
    const QRegularExpression expected(
        QStringLiteral("acmeter\\.serial: cannot open %1: [^;\\n]+; %2\\n")
            .arg(QRegularExpression::escape(pty.path()), QRegularExpression::escape(why)));
    QVERIFY2(expected.match(QString::fromLocal8Bit(err)).hasMatch(), err.constData());
}

void TestSerial::wireTraceShowsEveryFrame()
{
    PtyPair pty;
    TForm1 f;
    LogCatcher logged;
    openOn(f, pty.path());
    const QByteArray request = hex("01 03 00 00 00 1A C4 01");
    const QByteArray answer = answerFrame(RegisterValues{});
    auto exchange = [&] {
        f.Comm1->WriteCommData(request.constData(), request.size());
        QCOMPARE(pty.readBytes(8, 1000), request);
        pty.write(answer);
        spin(250);
    };
    // Off unless asked for: not a line, however busy the line.
    exchange();
    QVERIFY(logged.lines("acmeter.wire").isEmpty());

    QLoggingCategory::setFilterRules(QStringLiteral("acmeter.wire=true"));
    const qint64 before = monotonicUs();
    exchange();
    const qint64 after = monotonicUs();
    QLoggingCategory::setFilterRules(QString());
    const QStringList lines = logged.lines("acmeter.wire");
    QCOMPARE(lines.size(), 2);
    const QStringList tx = lines[0].split(QLatin1Char(' '));
    const QStringList rx = lines[1].split(QLatin1Char(' '));
    QCOMPARE(tx.mid(1), (QStringList{QStringLiteral("tx")} + hexOf(request).split(' ')));
    QCOMPARE(rx.mid(1), (QStringList{QStringLiteral("rx")} + hexOf(answer).split(' ')));
    // Microseconds on the monotonic clock; the answer came after the request.
    const qint64 sent = tx[0].toLongLong();
    const qint64 received = rx[0].toLongLong();
    QVERIFY2(
        before <= sent && sent <= received && received <= after,
        qPrintable(QStringLiteral("%1 %2 %3 %4").arg(before).arg(sent).arg(received).arg(after)));
}

QTEST_MAIN(TestSerial)
#include "test_serial.moc"
