// The decoder, and a reading as a record: each answer's decoded values and
// texts, the real window placing those texts in its fields, and the
// record's CSV and JSON forms.
#include "app/form1.h"
#include "app/read_back.h"
#include "app/recorder.h"
#include "protocol/reading.h"
#include "tests/support/meter_registers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QtTest>

using namespace acm;

// Checks decodeAnswer() and the record built on it without a meter or a serial line: answerFrame()
// turns a set of registers into answer bytes, and the tests compare what comes out with
// written-out texts. decodeAnswer() also gives the same bytes to a real TForm1, so the decoder and
// the window have to agree with each other as well as with the table. The later tests take a
// Record from plausibleRecord() and compare its CSV row and JSON object in full, and the last one
// sends rows through a Recorder into a temporary file. Register sets start from plausibleMeter(),
// so a row names only the registers it changes.
Q_DECLARE_METATYPE(RegisterValues)

namespace {

// The pointer is into b's own storage, good only while b lives unchanged. A temporary passed here
// lasts to the end of the full expression, which covers the decodeAnswer() call that reads it.
const uint8_t *bytes(const QByteArray &b)
{
    return reinterpret_cast<const uint8_t *>(b.constData());
}

// The record of a reading from plausibleMeter(), at a fixed time.
Record plausibleRecord(char separator = '.')
{
    Record r;
    r.time = "2024-05-01T12:34:56.789Z";
    r.address = 1;
    // The event is left at its default, which csvRows() and jsonObject() expect to come out as
    // "reading".
    r.reading = acm::decodeAnswer(bytes(answerFrame(plausibleMeter())), separator);
    return r;
}

}   // namespace

// Qt Test runs the private slots in order of declaration. A slot ending in _data is no test
// itself: it fills the table for the slot of the same name, which then runs once per row.
class TestReading : public QObject {
    Q_OBJECT
private slots:
    void decodeAnswer_data();
    void decodeAnswer();
    void rangeText_data();
    void rangeText();
    void decimalText_data();
    void decimalText();
    void utcTime_data();
    void utcTime();
    void csvField_data();
    void csvField();
    void csvRows();
    void commaLocaleShownText();
    void jsonObject();
    void recorderWritesCutShortRow();
};

// clang-format off
void TestReading::decodeAnswer_data()
{
    // RegisterValues can be a column only because it is declared as a metatype above. Each row's
    // values must follow the columns in order and type.
    QTest::addColumn<RegisterValues>("regs");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("value");   // the number, with "."
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("alarm");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("condition");

    RegisterValues r = plausibleMeter();
    QTest::newRow("plausible") << r << "C" << "12.3" << "12.3" << "A" << "AC_A" << "100-5" << "none" << 75 << "normal";
    QTest::newRow("comma locale") << r << "de_DE" << "12,3" << "12.3" << "A" << "AC_A" << "100-5" << "none" << 75 << "normal";

    r = plausibleMeter();
    // Code 3 replaces the shown text and makes the condition "fault", but the value stays 12.3 and
    // no alarm is named. Codes 1 and 2 below name an alarm and leave the shown text alone.
    r[RegAlarm] = 3;
    QTest::newRow("meter fault") << r << "C" << "Acder" << "12.3" << "A" << "AC_A" << "100-5" << "none" << 75 << "fault";
    r[RegAlarm] = 1;
    QTest::newRow("low alarm") << r << "C" << "12.3" << "12.3" << "A" << "AC_A" << "100-5" << "low" << 75 << "normal";
    r[RegAlarm] = 2;
    QTest::newRow("high alarm") << r << "C" << "12.3" << "12.3" << "A" << "AC_A" << "100-5" << "high" << 75 << "normal";

    r = plausibleMeter();
    // With decimal point 0 the raw number is the value, so 100000 is not 10000.0. Out of range,
    // only the shown text gives way to a word; the value keeps the number. The next row still has
    // this decimal point.
    r[RegDecimalPoint] = 0;
    setS32(r, RegMeasured, 100000);
    QTest::newRow("above the display") << r << "C" << "Disph" << "100000" << "A" << "AC_A" << "100-5" << "none" << 75 << "over-range";
    setS32(r, RegMeasured, -20000);
    QTest::newRow("below the display") << r << "C" << "Displ" << "-20000" << "A" << "AC_A" << "100-5" << "none" << 75 << "under-range";
    r[RegDecimalPoint] = 2;   // only 1 scales
    setS32(r, RegMeasured, 123);
    QTest::newRow("dp 2 is whole") << r << "C" << "123" << "123" << "A" << "AC_A" << "100-5" << "none" << 75 << "normal";

    r = plausibleMeter();
    // Input type 1 changes the unit, the input name and the list that the range indexes: 2 is
    // "125V" here, not a current transformer ratio.
    r[RegInputType] = 1;
    r[RegRange] = 2;
    r[RegTransmitter] = 250;
    QTest::newRow("voltage, bar full") << r << "C" << "12.3" << "12.3" << "V" << "AC_V" << "125V" << "none" << 100 << "normal";
    // The voltage list ends at 5, so 6 gives an empty range text while the rest of the reading
    // still decodes. The bar stays at 100 because the transmitter register is still 250.
    r[RegRange] = 6;
    QTest::newRow("voltage off its list") << r << "C" << "12.3" << "12.3" << "V" << "AC_V" << "" << "none" << 100 << "normal";

    r = plausibleMeter();
    setS32(r, RegHighAlarm, -10);
    // Only the low byte counts: 0x9D is 157, and 157 - 256 = -99. The 0x12 above it must not leak
    // into the setting.
    r[RegHighOff] = 0x129D;   // low byte -99
    r[RegSampling] = 5;
    // -5 tenths has a whole part of 0, so the minus sign has to be kept apart from it to give
    // "-0.5".
    setS32(r, RegMeasured, -5);
    r[RegRange] = 15;
    r[RegTransmitter] = 0;
    QTest::newRow("negatives, small") << r << "C" << "-0.5" << "-0.5" << "A" << "AC_A" << "2000-5" << "none" << 0 << "normal";
}
// clang-format on

// What the decoder makes of each answer, and the window placing exactly
// those texts: its value field, unit label, input type, range text, alarm
// lamps, bar and every setting's read-back.
void TestReading::decodeAnswer()
{
    QFETCH(RegisterValues, regs);
    QFETCH(QString, locale);
    // Kept in a variable because bytes() points into it and it is read twice, by the window and by
    // the decoder.
    const QByteArray answer = answerFrame(regs);

    // The window and decimalSeparator() both need the row's locale in place, so it is set before
    // the form is built. It is put back before the first check, because a failing check returns at
    // once and would leave de_DE to the tests that follow.
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    TForm1 f;
    f.Comm1ReceiveData(nullptr, bytes(answer), quint16(answer.size()));
    f.Timer2Timer();   // range text and alarm lamps
    const char sep = TForm1::decimalSeparator().toLatin1();
    QLocale::setDefault(before);
    const Reading r = acm::decodeAnswer(bytes(answer), sep);

    // Each text is held against the table and then against the window, so a mistake that both
    // sides share still fails.
    QTEST(QString::fromStdString(r.shown), "shown");
    QCOMPARE(QString::fromStdString(r.shown), f.Memo1->text());
    QTEST(QString::fromStdString(acm::decimalText(r.valueRaw, r.valueScale)), "value");
    QTEST(QString::fromLatin1(r.unit), "unit");
    QCOMPARE(QString::fromLatin1(r.unit), f.Label27->text());
    QTEST(QString::fromLatin1(r.input), "input");
    QCOMPARE(QString::fromLatin1(r.input), f.Memo16->text());
    QTEST(QString::fromLatin1(r.range), "range");
    // An off-list range is an empty string, not null, and is not compared with the window. Input
    // type 0 shows its range in Memo13, any other in Memo14.
    if (*r.range)
        QCOMPARE(QString::fromLatin1(r.range),
                 regs[RegInputType] == 0 ? f.Memo13->text() : f.Memo14->text());
    QTEST(QString::fromLatin1(r.alarm), "alarm");
    // Both lamps are checked in every row, so "none" requires both to be dark.
    QCOMPARE(f.LowAlarmLamp.isLit(), QByteArray(r.alarm) == "low");
    QCOMPARE(f.HighAlarmLamp.isLit(), QByteArray(r.alarm) == "high");
    QTEST(r.bar, "bar");
    QTEST(QString::fromLatin1(acm::conditionName(r.condition)), "condition");
    QCOMPARE(r.bar, f.ProgressBar1->value());
    QCOMPARE(r.address, 1);

    // Every setting's number is its read-back field's, read with the
    // window's separator (all fit the field's 7 characters here).
    for (int k = 0; k < SettingCount; ++k) {
        const RegisterRow &row = *settingRows()[k];
        // The cast is unchecked: the control named for a setting has to be a QLineEdit. The check
        // below catches only a name that finds nothing.
        const auto *field =
            static_cast<QLineEdit *>(f.control(QLatin1String(readBackControl(row.mnemonic))));
        QVERIFY2(field, row.mnemonic);
        // decimalText() writes "."; under de_DE the field reads "0,5" where it gives "0.5".
        const QString number =
            QString::fromStdString(acm::decimalText(r.settings[k], row.scale)).replace('.', sep);
        QCOMPARE(number, field->text());
        QCOMPARE(QString::fromStdString(settingText(k, r.settings[k], sep)), field->text());
    }
}

void TestReading::rangeText_data()
{
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("range");
    QTest::addColumn<QString>("text");   // empty: off the list
    QTest::newRow("CT first") << 0 << 0 << "5-5";
    QTest::newRow("CT 3") << 0 << 3 << "100-5";
    QTest::newRow("CT last") << 0 << 15 << "2000-5";
    // The list runs from 0 to 15, so 16 is the first index past it.
    QTest::newRow("CT off the list") << 0 << 16 << "";
    QTest::newRow("volt 2") << 1 << 2 << "125V";
    QTest::newRow("volt last") << 1 << 5 << "660V";
    QTest::newRow("volt off the list") << 1 << 6 << "";
    QTest::newRow("any other input is voltage") << 7 << 0 << "5V";
}

void TestReading::rangeText()
{
    QFETCH(int, input);
    QFETCH(int, range);
    const char *text = acm::rangeText(input, range);
    // Off the list rangeText() may return null, which is turned into an empty text to match the
    // table.
    QTEST(QString::fromLatin1(text ? text : ""), "text");
}

void TestReading::decimalText_data()
{
    QTest::addColumn<qint64>("raw");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("text");
    QTest::newRow("tenths") << qint64(123) << 10 << "12.3";
    // Trailing zeros go, and the point with them: 800 tenths is "80", not "80.0".
    QTest::newRow("whole tenths") << qint64(800) << 10 << "80";
    QTest::newRow("below one") << qint64(5) << 10 << "0.5";
    QTest::newRow("negative below one") << qint64(-5) << 10 << "-0.5";
    QTest::newRow("hundredths, trailing zero") << qint64(50) << 100 << "0.5";
    // The fraction keeps its leading zero: 5 hundredths is "0.05", and must not turn into "0.5".
    QTest::newRow("hundredths") << qint64(5) << 100 << "0.05";
    QTest::newRow("zero") << qint64(0) << 10 << "0";
    QTest::newRow("unscaled") << qint64(-20000) << 1 << "-20000";
    // The magnitude, 2147483648, does not fit a signed 32-bit number, so negating the raw value in
    // 32 bits would overflow.
    QTest::newRow("s32 lowest") << qint64(INT32_MIN) << 10 << "-214748364.8";
    QTest::newRow("s32 highest") << qint64(INT32_MAX) << 10 << "214748364.7";
}

void TestReading::decimalText()
{
    QFETCH(qint64, raw);
    QFETCH(int, scale);
    QTEST(QString::fromStdString(acm::decimalText(raw, scale)), "text");
}

void TestReading::utcTime_data()
{
    QTest::addColumn<qint64>("ms");   // since 1970 UTC
    QTest::addColumn<QString>("text");
    QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
    QTest::newRow("milliseconds kept") << qint64(1714566896789) << "2024-05-01T12:34:56.789Z";
    QTest::newRow("leap day") << qint64(1709208000001) << "2024-02-29T12:00:00.001Z";
    // The second has to be rounded down, not towards zero: -1 ms is second -1 plus 999 ms.
    QTest::newRow("before 1970") << qint64(-1) << "1969-12-31T23:59:59.999Z";
}

void TestReading::utcTime()
{
    QFETCH(qint64, ms);
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(ms)};
    QTEST(QString::fromStdString(acm::utcTime(t)), "text");
}

void TestReading::csvField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "12.3"
                           << "12.3";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("comma") << "12,3"
                           << "\"12,3\"";
    // Quotes inside a quoted field are doubled, so a"b becomes "a""b" with the outer pair.
    QTest::newRow("quote") << "a\"b"
                           << "\"a\"\"b\"";
    QTest::newRow("CR") << "a\rb"
                        << "\"a\rb\"";
    QTest::newRow("LF") << "a\nb"
                        << "\"a\nb\"";
    QTest::newRow("blank and slash stay") << "ON/OF x"
                                          << "ON/OF x";
}

void TestReading::csvField()
{
    QFETCH(QString, text);
    QTEST(QString::fromStdString(acm::csvField(text.toStdString())), "field");
}

void TestReading::csvRows()
{
    QCOMPARE(QString::fromStdString(csvHeader()),
             QStringLiteral("time,address,event,shown,value,unit,input,range,alarm,bar,"
                            "AL-HI,HI.off,HI.del,AL-lo,lo.off,lo.del,t.aug,t.sanp,da-lo,da-hi,"
                            "dp,t.erit,ON/OF,condition\r\n"));
    Record r = plausibleRecord();
    QCOMPARE(QString::fromStdString(csvRow(r)),
             QStringLiteral("2024-05-01T12:34:56.789Z,1,reading,12.3,12.3,A,AC_A,100-5,none,75,"
                            "80,-1,1,10,1,1,8,0.5,0,100,1,30,0,normal\r\n"));
    // An event fills the header's every column, the reading's left empty.
    const int columns = QString::fromStdString(csvHeader()).count(',') + 1;
    // Counting commas counts columns only while no field in the row is quoted. The header has 23
    // commas, so 24 columns.
    for (const RecordEvent e :
         {RecordEvent::LinkLost, RecordEvent::LinkBack, RecordEvent::NoAnswer}) {
        r.event = e;
        const QString row = QString::fromStdString(csvRow(r));
        QVERIFY(row.endsWith(QLatin1String("\r\n")));
        QCOMPARE(row.count(',') + 1, columns);
        QVERIFY(row.startsWith(
            QStringLiteral("2024-05-01T12:34:56.789Z,1,%1,,").arg(QLatin1String(eventName(e)))));
    }
    // A split write cut short: an old 100.0 and a new -5.0 leave -6453.6 in
    // the setting's column; unknown, the column stays empty.
    r.event = RecordEvent::WriteCutShort;
    r.setting = 0;
    r.heldKnown = true;
    // The new -5.0 is -50, words 0xFFFF and 0xFFCE; the old 100.0 is 1000, words 0x0000 and
    // 0x03E8. With only the high word written the meter holds 0xFFFF03E8, which is 1000 - 65536 =
    // -64536, or -6453.6 in tenths.
    r.held = heldAfter({RegHighAlarm, 0xFFFF, 0xFFCE}, 1000);
    QCOMPARE(QString::fromStdString(csvRow(r)),
             QStringLiteral(
                 "2024-05-01T12:34:56.789Z,1,write-cut-short,,,,,,,,-6453.6,,,,,,,,,,,,,\r\n"));
    // Where CSV leaves a column empty, JSON leaves the member out.
    QCOMPARE(QString::fromStdString(acm::jsonObject(r)),
             QStringLiteral("{\"time\":\"2024-05-01T12:34:56.789Z\",\"address\":1,"
                            "\"event\":\"write-cut-short\",\"AL-HI\":-6453.6}"));
    r.heldKnown = false;
    QCOMPARE(QString::fromStdString(csvRow(r)).count(',') + 1, columns);
    QVERIFY(QString::fromStdString(csvRow(r)).endsWith(QLatin1String(",,,,,,,,,,,,,\r\n")));
}

// Under a comma locale the shown text carries the comma, and is quoted; the
// number stays "12.3".
void TestReading::commaLocaleShownText()
{
    const Record r = plausibleRecord(',');
    QVERIFY(QString::fromStdString(csvRow(r)).startsWith(
        QLatin1String("2024-05-01T12:34:56.789Z,1,reading,\"12,3\",12.3,A,")));
    const QJsonObject o =
        QJsonDocument::fromJson(QByteArray::fromStdString(acm::jsonObject(r))).object();
    QCOMPARE(o.value(QLatin1String("shown")).toString(), QStringLiteral("12,3"));
    QCOMPARE(o.value(QLatin1String("value")).toDouble(), 12.3);
}

void TestReading::jsonObject()
{
    Record r = plausibleRecord();
    const std::string text = acm::jsonObject(r);
    // Compared as text because a parsed QJsonObject does not keep the order of its members.
    QCOMPARE(QString::fromStdString(text),
             QStringLiteral("{\"time\":\"2024-05-01T12:34:56.789Z\",\"address\":1,"
                            "\"event\":\"reading\",\"shown\":\"12.3\",\"value\":12.3,"
                            "\"unit\":\"A\",\"input\":\"AC_A\",\"range\":\"100-5\","
                            "\"alarm\":\"none\",\"bar\":75,\"AL-HI\":80,\"HI.off\":-1,"
                            "\"HI.del\":1,\"AL-lo\":10,\"lo.off\":1,\"lo.del\":1,\"t.aug\":8,"
                            "\"t.sanp\":0.5,\"da-lo\":0,\"da-hi\":100,\"dp\":1,\"t.erit\":30,"
                            "\"ON/OF\":0,\"condition\":\"normal\"}"));
    // Unlike csvRow(), jsonObject() adds no line end of its own.
    QVERIFY(text.find('\n') == std::string::npos);

    // A text that needs escaping stays valid JSON.
    r.reading.shown = "a\"b\\c\x01";
    QJsonParseError error;
    // JSON forbids a bare quote, backslash or control character in a string. Parsing it back
    // checks the content without fixing which form of escape is used.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(acm::jsonObject(r)), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(doc.object().value(QLatin1String("shown")).toString(), QStringLiteral("a\"b\\c\x01"));

    // The reading is still in r, but the event decides what is written, so none of it appears.
    r.event = RecordEvent::LinkLost;
    QCOMPARE(QString::fromStdString(acm::jsonObject(r)),
             QStringLiteral("{\"time\":\"2024-05-01T12:34:56.789Z\",\"address\":1,"
                            "\"event\":\"link-lost\"}"));
}

// The recorder's side of a split write cut short: a row after the reading,
// under the meter's address, the held value in the setting's column.
void TestReading::recorderWritesCutShortRow()
{
    // Declared before the recorder, so the directory is removed only after the recorder is gone.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("cut.csv"));
    QString why;
    std::unique_ptr<Recorder> recorder = Recorder::open(file, &why);
    QVERIFY2(recorder, qPrintable(why));
    // The answer goes first because the calls below pass no address: their rows take 7 from it.
    recorder->answer(acm::decodeAnswer(bytes(answerFrame(plausibleMeter(), 7)), '.'));
    recorder->writeCutShort(RegHighAlarm, -64536);
    recorder->writeCutShort(RegLowAlarm, std::nullopt);
    // The file is read only after finish(), when the rows must have reached it.
    recorder->finish();
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = f.readAll().split('\n');
    QCOMPARE(rows.size(), 5);   // header, reading, two cuts, and the empty rest
    // mid(24) skips the time, which is the real clock's here and cannot be foretold. The '\r'
    // remains because the split was on '\n' alone.
    QVERIFY2(rows[2].mid(24) == ",7,write-cut-short,,,,,,,,-6453.6,,,,,,,,,,,,,\r", rows[2]);
    QVERIFY2(rows[3].mid(24) == ",7,write-cut-short,,,,,,,,,,,,,,,,,,,,,\r", rows[3]);
}

// TForm1 needs a GUI application object, which this main creates before the tests run.
QTEST_MAIN(TestReading)
#include "test_reading.moc"
