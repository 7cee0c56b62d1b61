// The serial devices present, as --list-ports and the port box name them.
// Real adapters cannot be made here: pseudo-terminals are never listed, and
// /dev/serial/by-id belongs to udev. The naming is checked over a directory
// of links the test makes, as udev lays them out; the real lookup on what
// this machine has; the port box on the real window with a device source
// the test controls.
#include "app/form1.h"
#include "app/port_combo.h"
#include "serial/comm.h"
#include "serial/ports.h"
#include "tests/support/pty_pair.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestPorts : public QObject {
    Q_OBJECT
private slots:
    void stableNamesFromByIdLinks();
    void describe_data();
    void describe();
    void devicesPresent();
    void portBoxOffersDevicesAfterCom();
    void portBoxKeepsWhatWasTyped();
    void portBoxStartsWithTheDevicesPresent();
};

namespace {

SerialDevice device(const QString &path)
{
    SerialDevice d;
    d.path = d.device = path;
    return d;
}

QStringList items(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

QStringList com()
{
    QStringList out;
    for (int n = 1; n <= 9; ++n)
        out << QStringLiteral("COM%1").arg(n);
    return out;
}

PortComboBox *portBox(TForm1 &f)
{
    return dynamic_cast<PortComboBox *>(f.ComboBox1);
}

// Opens and closes the drop-down as a click on its arrow does.
void openList(QComboBox *box)
{
    box->showPopup();
    box->hidePopup();
}

}   // namespace

void TestPorts::stableNamesFromByIdLinks()
{
    // A fake /dev with udev's relative links beside it.
    QTemporaryDir root;
    QDir dev(root.path());
    QVERIFY(dev.mkpath(QStringLiteral("dev/serial/by-id")));
    for (const char *n : {"ttyUSB0", "ttyUSB1", "ttyACM0"}) {
        QFile f(root.filePath(QStringLiteral("dev/%1").arg(QLatin1String(n))));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString byId = root.filePath(QStringLiteral("dev/serial/by-id"));
    const QString ftdi = byId + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    const QString acm = byId + QStringLiteral("/usb-Arduino_Uno_7503-if00");
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"), ftdi));
    QVERIFY(QFile::link(QStringLiteral("../../ttyACM0"), acm));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB7"), byId + QStringLiteral("/usb-gone-if00")));

    const QString usb0 = root.filePath(QStringLiteral("dev/ttyUSB0"));
    const QString usb1 = root.filePath(QStringLiteral("dev/ttyUSB1"));
    const QString acm0 = root.filePath(QStringLiteral("dev/ttyACM0"));
    const QList<SerialDevice> named =
        withStableNames({device(usb0), device(usb1), device(acm0)}, byId);
    QCOMPARE(named.size(), 3);
    QCOMPARE(named[0].path, ftdi);
    QCOMPARE(named[0].device, usb0);
    QCOMPARE(named[1].path, usb1);   // no link: the kernel's name
    QCOMPARE(named[2].path, acm);

    // No by-id directory at all (no USB adapter since boot): names unchanged.
    const QList<SerialDevice> plain =
        withStableNames({device(usb0)}, root.filePath(QStringLiteral("none")));
    QCOMPARE(plain[0].path, usb0);
}

// clang-format off
void TestPorts::describe_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("vid");   // -1: not known
    QTest::addColumn<int>("pid");
    QTest::addColumn<QString>("line");
    const QString byId = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    QTest::newRow("USB adapter") << byId << "FT232R USB UART" << "FTDI" << "A50285BI" << 0x0403 << 0x6001
        << byId + "  /dev/ttyUSB0, FT232R USB UART, FTDI, serial A50285BI, USB 0403:6001";
    QTest::newRow("on-board UART") << "/dev/ttyS0" << "" << "" << "" << -1 << -1 << "/dev/ttyS0";
    QTest::newRow("vendor without product") << "/dev/ttyACM0" << "" << "Acme" << "" << 0x2341 << -1
        << "/dev/ttyACM0  Acme";
}
// clang-format on

void TestPorts::describe()
{
    QFETCH(QString, path);
    QFETCH(QString, description);
    QFETCH(QString, manufacturer);
    QFETCH(QString, serial);
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(QString, line);
    SerialDevice d;
    d.path = path;
    d.device =
        path.startsWith(QLatin1String("/dev/serial/")) ? QStringLiteral("/dev/ttyUSB0") : path;
    d.description = description;
    d.manufacturer = manufacturer;
    d.serialNumber = serial;
    if (vid >= 0)
        d.vendorId = quint16(vid);
    if (pid >= 0)
        d.productId = quint16(pid);
    QCOMPARE(::describe(d), line);
}

// What this machine has, through the real lookup: every device
// QSerialPortInfo sees, each with a name that opens it.
void TestPorts::devicesPresent()
{
    const QList<SerialDevice> devices = serialDevices();
    QCOMPARE(devices.size(), QSerialPortInfo::availablePorts().size());
    for (const SerialDevice &d : devices) {
        QVERIFY2(QFileInfo::exists(d.path), qPrintable(d.path));
        QCOMPARE(QFileInfo(d.path).canonicalFilePath(), QFileInfo(d.device).canonicalFilePath());
        QVERIFY(::describe(d).startsWith(d.path));
    }
    // A pseudo-terminal is no serial device to offer.
    PtyPair pty;
    for (const SerialDevice &d : serialDevices())
        QVERIFY(d.device != pty.path());
}

// An adapter plugged in while the program runs appears the next time the
// list is opened; one pulled out is gone; COM1..COM9 stay first.
void TestPorts::portBoxOffersDevicesAfterCom()
{
    TForm1 f;
    PortComboBox *box = portBox(f);
    QVERIFY(box);
    QStringList present{QStringLiteral("/dev/ttyUSB0")};
    box->devices = [&] { return present; };
    openList(box);
    QCOMPARE(items(box), com() + present);

    present = {QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
               QStringLiteral("/dev/ttyACM0")};
    openList(box);
    QCOMPARE(items(box), com() + present);

    present = {QStringLiteral("COM1"), QStringLiteral("/dev/ttyACM0")};   // no name twice
    openList(box);
    QCOMPARE(items(box), com() + QStringList{QStringLiteral("/dev/ttyACM0")});

    present.clear();
    openList(box);
    QCOMPARE(items(box), com());
    // The list is offered, never chosen for the operator.
    QCOMPARE(box->currentText(), QStringLiteral("COM1"));
    QCOMPARE(f.Comm1->CommName, QStringLiteral("COM1"));
}

void TestPorts::portBoxKeepsWhatWasTyped()
{
    TForm1 f;
    PortComboBox *box = portBox(f);
    QStringList present{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};
    box->devices = [&] { return present; };
    openList(box);
    // Picked from the list: the handler runs as for any change.
    box->setCurrentIndex(box->findText(QStringLiteral("/dev/ttyUSB1")));
    QCOMPARE(f.Comm1->CommName, QStringLiteral("/dev/ttyUSB1"));

    // Pulled out: the item goes, what the box shows and the port name stay.
    present = {QStringLiteral("/dev/ttyUSB0")};
    QSignalSpy changes(box, &QComboBox::editTextChanged);
    openList(box);
    QCOMPARE(items(box), com() + present);
    QCOMPARE(box->currentText(), QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(f.Comm1->CommName, QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(changes.count(), 0);

    // Typing any name still works.
    box->setEditText(QStringLiteral("ttyAMA0"));
    QCOMPARE(f.Comm1->CommName, QStringLiteral("ttyAMA0"));
}

// Without a source of the test's: the devices of the real lookup.
void TestPorts::portBoxStartsWithTheDevicesPresent()
{
    TForm1 f;
    QCOMPARE(items(f.ComboBox1), com());
    QCOMPARE(f.ComboBox1->currentText(), QStringLiteral("COM1"));
    openList(f.ComboBox1);
    QStringList present;
    for (const SerialDevice &d : serialDevices())
        present << d.path;
    present.removeIf([](const QString &p) { return com().contains(p); });
    QCOMPARE(items(f.ComboBox1), com() + present);
}

QTEST_MAIN(TestPorts)
#include "test_ports.moc"
