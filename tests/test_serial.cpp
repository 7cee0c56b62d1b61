// The serial port as the operator uses it: the real QSerialPort on a
// pseudo-terminal, the test at the far end.
#include "app/form1.h"
#include "serial/comm.h"
#include "tests/support/clock.h"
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
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QThread>
#include <QtTest>

#include <termios.h>

namespace {

void openOn(TForm1 &f, const QString &path)
{
    f.ComboBox1->setEditText(path);
    f.Button1->click();
}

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
    void hangUpReleasesAndReopens();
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
    QTest::newRow("missing path") << "/dev/ttyS-none-99" << "9600";
    QTest::newRow("COM name with no UART") << "COM99" << "9600";
    QTest::newRow("directory") << "/tmp" << "9600";
    QTest::newRow("not a terminal") << "/dev/null" << "9600";
    QTest::newRow("empty name") << "" << "9600";
    QTest::newRow("baud not a number") << "@pty" << "fast";
    QTest::newRow("locked by another") << "@locked" << "9600";
}
// clang-format on

void TestSerial::openFailures()
{
    QFETCH(QString, name);
    QFETCH(QString, baud);
    PtyPair pty;
    QSerialPort other;
    if (name == QLatin1String("@pty")) {
        name = pty.path();
    } else if (name == QLatin1String("@locked")) {
        name = pty.path();
        other.setPortName(name);
        QVERIFY(other.open(QIODevice::ReadWrite));
    }
    TForm1 f;
    MessageCatcher boxes;
    f.ComboBox2->setEditText(baud);
    openOn(f, name);
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("打開串口錯誤")});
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
    QElapsedTimer clock;
    qint64 deliveredAt = -1;
    QList<int> got;
    QObject::connect(f.Comm1, &TComm::ReceiveData, [&](QObject *, const uint8_t *, quint16 n) {
        deliveredAt = clock.elapsed();
        got << n;
    });
    openOn(f, pty.path());
    spin(50);
    clock.start();
    pty.write(QByteArray(57, 'x'));
    QThread::msleep(80);   // the window's thread is busy while the bytes arrive
    spin(400);
    QCOMPARE(got, QList<int>{57});
    // Counted from the busy window it would be 180 ms at the least.
    QVERIFY2(deliveredAt >= 100 && deliveredAt < 160, qPrintable(QString::number(deliveredAt)));
}

void TestSerial::hangUpReleasesAndReopens()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("meter"));
    auto first = std::make_unique<PtyPair>();
    QVERIFY(QFile::link(first->path(), link));

    TForm1 f;
    openOn(f, link);
    QVERIFY(f.Comm1->deviceOpen());

    // The device vanishes with its name, as an unplugged adapter does; the
    // kernel may hand the freed pty number to someone else meanwhile.
    first->hangUp();
    QFile::remove(link);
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

    PtyPair second;
    QVERIFY(QFile::link(second.path(), link));
    QVERIFY2(waitUntil([&] { return f.Comm1->deviceOpen(); }, 2500), "not reopened within 2.5 s");
    QVERIFY(f.Comm1->WriteCommData("ok", 2));
    QCOMPARE(second.readBytes(2, 500), QByteArray("ok"));
}

QTEST_MAIN(TestSerial)
#include "test_serial.moc"
