// Everything an operator can type, at its worst: each input gets its
// fallback or a clear message, nothing goes out that was not confirmed,
// and the program keeps running. And what a shared line may bring: another
// meter's answer is not this meter's.
#include "app/form1.h"
#include "protocol/register_map.h"
#include "serial/comm.h"
#include "tests/support/message_catcher.h"
#include "tests/support/meter_peer.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <functional>

namespace {

struct Rig {
    PtyPair pty;
    MeterPeer meter{pty};
    TForm1 f;
    Rig()
    {
        f.show();
        meter.regs[acm::RegDecimalPoint] = 1;
    }
    void open()
    {
        f.ComboBox1->setEditText(pty.path());
        f.Button1->click();
        f.Button3->click();
        waitUntil([this] { return f.S.LinkGood == 1; }, 3000);
    }
};

void typeInto(QWidget *w, const QString &text)
{
    w->setFocus();
    QTest::keyClicks(w, text);
}

enum Action { OpenPort, Poll, Confirm, Nothing };

struct Case {
    const char *name;
    std::function<void(Rig &)> input;
    Action action;
    QString message;                    // the one message box expected, if any
    std::function<bool(Rig &)> check;   // what must hold afterwards
};

const QString openError = QStringLiteral("打開串口錯誤");
QString notNumber(const QString &e)
{
    return QStringLiteral("'") + e + QStringLiteral("' is not a valid floating point value");
}

bool closed(Rig &r)
{
    return r.f.Button1->text() == QStringLiteral("打開串口") && r.f.S.PortOpen == 0 &&
        !r.f.PortLamp.isLit() && !r.f.Comm1->isStarted();
}

bool pollAddressed(Rig &r, uint8_t address)
{
    const QList<QByteArray> polls = r.meter.sent(0x03);
    return !polls.isEmpty() && uint8_t(polls.last()[0]) == address &&
        polls.last() == bytesOf(acm::pollRequest(address));
}

bool stillPolling(Rig &r)
{
    const size_t from = r.meter.requests.size();
    spin(450);
    return r.meter.sent(0x03, from).size() >= 2 && r.f.S.LinkGood == 1;
}

const QString longText(5000, QLatin1Char('x'));

// clang-format off
const Case Cases[] = {
    // port names
    {"port: junk", [](Rig &r) { typeInto(r.f.ComboBox1->lineEdit(), QStringLiteral("no such port!")); }, OpenPort, openError, closed},
    {"port: very long", [](Rig &r) { r.f.ComboBox1->setEditText(longText); }, OpenPort, openError, closed},
    {"port: not ASCII", [](Rig &r) { r.f.ComboBox1->setEditText(QStringLiteral("串口一")); }, OpenPort, openError, closed},
    {"port: a directory", [](Rig &r) { r.f.ComboBox1->setEditText(QStringLiteral("/tmp")); }, OpenPort, openError, closed},
    {"port: /dev/null", [](Rig &r) { r.f.ComboBox1->setEditText(QStringLiteral("/dev/null")); }, OpenPort, openError, closed},
    {"port: a file by a relative path", [](Rig &r) { r.f.ComboBox1->setEditText(QStringLiteral("../etc/passwd")); }, OpenPort, openError, closed},
    {"port: empty", [](Rig &r) { r.f.ComboBox1->setEditText(QString()); }, OpenPort, openError, closed},
    {"port: typed letter by letter", [](Rig &r) { r.f.ComboBox1->setEditText(QString()); typeInto(r.f.ComboBox1->lineEdit(), r.pty.path()); }, OpenPort, QString(),
     [](Rig &r) { return r.f.Comm1->CommName == r.pty.path() && r.f.Comm1->deviceOpen(); }},
    // baud texts while the port is open: the port keeps working
    {"baud: letters", [](Rig &r) { r.open(); r.f.ComboBox2->setEditText(QString()); typeInto(r.f.ComboBox2->lineEdit(), QStringLiteral("fast")); }, Poll, QString(), stillPolling},
    {"baud: negative", [](Rig &r) { r.open(); r.f.ComboBox2->setEditText(QStringLiteral("-9600")); }, Poll, QString(), stillPolling},
    {"baud: huge", [](Rig &r) { r.open(); r.f.ComboBox2->setEditText(QStringLiteral("99999999999999")); }, Poll, QString(), stillPolling},
    {"baud: very long", [](Rig &r) { r.open(); r.f.ComboBox2->setEditText(longText); }, Poll, QString(), stillPolling},
    // framing typed letter by letter: only the whole text counts
    {"framing: typed", [](Rig &r) { r.f.ComboBox3->setEditText(QString()); typeInto(r.f.ComboBox3->lineEdit(), QStringLiteral("8-E-1")); }, Nothing, QString(),
     [](Rig &r) { return r.f.Comm1->Parity == TComm::Even; }},
    {"framing: junk", [](Rig &r) { r.f.ComboBox3->setEditText(QStringLiteral("7-X-3")); }, Nothing, QString(),
     [](Rig &r) { return r.f.Comm1->Parity == TComm::None; }},
    // address texts: integer-from-text, low 8 bits
    {"address: empty", [](Rig &r) { r.f.ComboBox5->setEditText(QString()); r.open(); }, Poll, QString(), [](Rig &r) { return pollAddressed(r, 0); }},
    {"address: letters", [](Rig &r) { r.f.ComboBox5->setEditText(QStringLiteral("abc")); r.open(); }, Poll, QString(), [](Rig &r) { return pollAddressed(r, 0); }},
    {"address: 300", [](Rig &r) { r.f.ComboBox5->setEditText(QStringLiteral("300")); r.open(); }, Poll, QString(), [](Rig &r) { return pollAddressed(r, 44); }},
    {"address: -1", [](Rig &r) { r.f.ComboBox5->setEditText(QStringLiteral("-1")); r.open(); }, Poll, QString(), [](Rig &r) { return pollAddressed(r, 255); }},
    {"address: very long", [](Rig &r) { r.f.ComboBox5->setEditText(QStringLiteral("7") + longText); r.open(); }, Poll, QString(), [](Rig &r) { return pollAddressed(r, 7); }},
    // value entries that are not numbers: the message, nothing sent
    {"entry: empty", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); }, Confirm, notNumber(QString()), nullptr},
    {"entry: lone minus", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); typeInto(r.f.Memo20, QStringLiteral("-")); }, Confirm, notNumber(QStringLiteral("-")), nullptr},
    {"entry: two points", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); typeInto(r.f.Memo20, QStringLiteral("1.2.3")); }, Confirm, notNumber(QStringLiteral("1.2.3")), nullptr},
    {"entry: pasted markup", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); r.f.Memo20->setText(QStringLiteral("<b>9</b>")); }, Confirm, notNumber(QStringLiteral("<b>9</b>")), nullptr},
    {"entry: pasted format text", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); r.f.Memo20->setText(QStringLiteral("%s%n%1")); }, Confirm, notNumber(QStringLiteral("%s%n%1")), nullptr},
    {"entry: pasted very long", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); r.f.Memo20->setText(longText); }, Confirm, notNumber(longText), nullptr},
    // entries typed with keys that are not allowed never reach the field
    {"entry: letters typed", [](Rig &r) { r.open(); r.f.ComboBox4->setCurrentIndex(6); typeInto(r.f.Memo20, QStringLiteral("abc")); }, Confirm, notNumber(QString()), nullptr},
    // selectors typed into: each keystroke clears them; nothing is written
    {"selector: typed parameter", [](Rig &r) { r.open(); typeInto(r.f.ComboBox4->lineEdit(), QStringLiteral("T.RUG")); }, Poll, QString(),
     [](Rig &r) { return r.f.S.SelectedParameter == 0 && r.f.ComboBox4->currentText().isEmpty() && r.meter.sent(0x06).isEmpty(); }},
    {"selector: typed input type", [](Rig &r) { r.open(); typeInto(r.f.ComboBox7->lineEdit(), QStringLiteral("AC_V")); }, Poll, QString(),
     [](Rig &r) { return r.f.S.SelectedParameter == 12 && r.f.S.ChosenInputType == 0 && r.meter.sent(0x06).isEmpty(); }},
    {"selector: typed CT ratio", [](Rig &r) { r.open(); typeInto(r.f.ComboBox9->lineEdit(), QStringLiteral("100-5")); }, Poll, QString(),
     [](Rig &r) { return r.f.S.SelectedParameter == 11 && r.f.S.ChosenRange == 0 && r.meter.sent(0x06).isEmpty(); }},
    {"selector: typed voltage", [](Rig &r) { r.open(); typeInto(r.f.ComboBox10->lineEdit(), QStringLiteral("660V")); }, Poll, QString(),
     [](Rig &r) { return r.f.S.SelectedParameter == 11 && r.f.S.ChosenRange == 0 && r.meter.sent(0x06).isEmpty(); }},
};
// clang-format on

}   // namespace

class TestBadInput : public QObject {
    Q_OBJECT
private slots:
    void everyInput();
    void foreignAnswers_data();
    void foreignAnswers();
};

void TestBadInput::everyInput()
{
    for (const Case &c : Cases) {
        Rig r;
        MessageCatcher boxes;
        c.input(r);
        const size_t before = r.meter.sent(0x06).size();
        switch (c.action) {
        case OpenPort:
            r.f.Button1->click();
            break;
        case Confirm:
            r.f.Button2->click();
            spin(450);
            break;
        case Poll:
            spin(450);
            break;
        case Nothing:
            break;
        }
        const QStringList expected = c.message.isNull() ? QStringList() : QStringList{c.message};
        QVERIFY2(boxes.texts == expected, c.name);
        if (c.action == Confirm)
            QVERIFY2(r.f.S.WritePending == 0 && r.meter.sent(0x06).size() == before, c.name);
        if (c.check)
            QVERIFY2(c.check(r), c.name);
        // Still running: the window answers and the timers tick.
        QVERIFY2(r.f.Timer1->isActive() && r.f.Timer2->isActive(), c.name);
    }
}

void TestBadInput::foreignAnswers_data()
{
    QTest::addColumn<int>("address");   // the answer's, to a poll of address 1
    QTest::addColumn<int>("function");
    QTest::addColumn<bool>("ours");
    QTest::newRow("this meter") << 1 << 3 << true;
    QTest::newRow("address 2") << 2 << 3 << false;
    QTest::newRow("function 4") << 1 << 4 << false;
    QTest::newRow("address 2, function 4") << 2 << 4 << false;
}

// A CRC-valid answer from another address, or with another function, is
// neither shown nor handed to the recording nor counted as a good frame.
void TestBadInput::foreignAnswers()
{
    QFETCH(int, address);
    QFETCH(int, function);
    QFETCH(bool, ours);
    Rig r;
    r.meter.regs = plausibleMeter();
    r.meter.answerAddress = address;
    r.meter.answerFunction = uint8_t(function);
    int handedOn = 0;
    QObject::connect(&r.f, &TForm1::answered, [&] { ++handedOn; });
    r.f.ComboBox1->setEditText(r.pty.path());
    r.f.Button1->click();
    r.f.Button3->click();
    QVERIFY(waitUntil([&] { return r.meter.sent(0x03).size() >= 5; }, 5000));
    spin(300);   // the last answer's 100 ms gap
    QVERIFY(pollAddressed(r, 1));
    if (ours) {
        QCOMPARE(r.f.Memo1->text(), QStringLiteral("12.3"));
        QCOMPARE(r.f.Memo2->text(), QStringLiteral("80"));
        QCOMPARE(r.f.S.LinkGood, 1);
        QVERIFY(handedOn >= 3);
        QVERIFY(r.f.S.SilenceTicks <= 2);
    } else {
        QCOMPARE(r.f.Memo1->text(), QStringLiteral("0"));
        QCOMPARE(r.f.Memo2->text(), QStringLiteral("0"));
        QCOMPARE(r.f.S.LinkGood, 0);
        QCOMPARE(handedOn, 0);
        QVERIFY(r.f.S.SilenceTicks >= 2);   // the watchdog counts on
    }
}

QTEST_MAIN(TestBadInput)
#include "test_bad_input.moc"
