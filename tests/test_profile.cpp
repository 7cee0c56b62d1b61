// Settings profiles without a meter: good files read to the raw values
// apply would write, bad ones refused whole with the file, line and fault;
// the meters each profile is for; and backup's document read back as the
// profile of the meter it came from.
#include "cli/profile.h"
#include "protocol/frame.h"
#include "tests/support/meter_registers.h"

#include <QtTest>

namespace {

// A file's profiles as one text: "line L address A: key=raw ...", the
// values in the order apply writes them; rounding said after a '~'.
QString described(const ProfileFile &f)
{
    // A refused file is described by its error text alone, so a row that expected profiles shows
    // the refusal in the failed comparison instead of an empty string.
    if (!f.error.isEmpty())
        return f.error;
    QStringList out;
    for (const Profile &p : f.profiles) {
        QStringList values;
        for (const ProfileValue &v : p.values)
            values << QStringLiteral("%1=%2%3").arg(v.key).arg(v.raw).arg(
                v.rounded.isEmpty() ? QString() : QStringLiteral("~"));
        out << QStringLiteral("line %1 address %2: %3")
                   .arg(p.line)
                   .arg(p.address)
                   .arg(values.join(QLatin1Char(' ')));
    }
    return out.join(QLatin1Char('\n'));
}

}   // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, which fills the rows. Renaming one of a pair without the other breaks that link.
class TestProfile : public QObject {
    Q_OBJECT
private slots:
    void goodFiles_data();
    void goodFiles();
    void badFiles_data();
    void badFiles();
    void roundingSaid();
    void metersOfAFile_data();
    void metersOfAFile();
    void backupReadsBack_data();
    void backupReadsBack();
};

// clang-format off
void TestProfile::goodFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("profiles");
    // The keys stand in reverse here, so the expected order cannot come from the file. The time is
    // accepted and yields no value. Range 100-5 becomes 3, its position on the CT list counted
    // from 0, and the scale differs by setting: AL-HI 80 becomes 800 in tenths, t.sanp 0.5 becomes
    // 50 in hundredths.
    QTest::newRow("a backup line, every key in apply's order")
        << QByteArray(R"({"time":"2026-01-01T00:00:00.000Z","t.erit":30,"dp":1,"da-hi":100,"da-lo":0,"t.sanp":0.5,"t.aug":8,"lo.del":1,"lo.off":1,"AL-lo":10,"HI.del":1,"HI.off":-1,"AL-HI":80,"range":"100-5","input":"AC_A","address":1})")
        << "line 1 address 1: input=0 range=3 AL-HI=800 HI.off=-10 HI.del=10 AL-lo=100 lo.off=10 lo.del=10 t.aug=8 t.sanp=50 da-lo=0 da-hi=1000 dp=1 t.erit=30";
    // Address 0 stands for a profile that names no meter. Settings missing from the file get no
    // value, so a partial profile stays partial.
    QTest::newRow("a few settings, no address")
        << QByteArray(R"({"AL-HI":85.5,"t.sanp":0.25})") << "line 1 address 0: AL-HI=855 t.sanp=25";
    // Input and range values match in any case, though setting names do not. 480V is position 4 on
    // the voltage list, counted from 0.
    QTest::newRow("a voltage range, names in any case")
        << QByteArray(R"({"address":7,"input":"ac_v","range":"480v"})") << "line 1 address 7: input=1 range=4";
    // An input type may stand without a range, while a range without its input type is refused.
    QTest::newRow("the input type alone")
        << QByteArray(R"({"address":7,"input":"AC_V"})") << "line 1 address 7: input=1";
    QTest::newRow("numbers as JSON writes them")
        << QByteArray("\n" R"({"address":2,"AL-HI":8e1,"HI.off":-0.5,"t.sanp":5E-1,"da-hi":-1999.9,"AL-lo":9999.9})")
        << "line 2 address 2: AL-HI=800 HI.off=-5 AL-lo=99999 t.sanp=50 da-hi=-19999";
    // 85.55 scales to 855.5 and goes to the even 856, 80.05 to 800.5 and the even 800. A binary
    // double holds neither number exactly, so the tie can be seen reliably only in the decimal
    // digits.
    QTest::newRow("rounded half to even, from the decimal the file wrote")
        << QByteArray(R"({"address":1,"AL-HI":85.55,"AL-lo":80.05,"t.aug":2.5})")
        << "line 1 address 1: AL-HI=856~ AL-lo=800~ t.aug=2~";
    QTest::newRow("JSON lines, blank lines between")
        << QByteArray("\n{\"address\":1,\"dp\":0}\r\n\n{\"address\":2,\"dp\":1}\n")
        << "line 2 address 1: dp=0\nline 4 address 2: dp=1";
    // An object spread over lines is reported at its opening brace. Range 2000-5 is the last of
    // sixteen CT ratios, hence 15.
    QTest::newRow("one profile laid out over lines")
        << QByteArray("\n{\n  \"address\": 4,\n  \"input\": \"AC_A\",\n  \"range\": \"2000-5\"\n}\n")
        << "line 2 address 4: input=0 range=15";
}
// clang-format on

void TestProfile::goodFiles()
{
    QFETCH(QByteArray, text);
    // Strict is off, or the rows that expect a '~' would be refused instead of rounded.
    QTEST(described(readProfiles(QStringLiteral("p.jsonl"), text, false)), "profiles");
}

// clang-format off
void TestProfile::badFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << QByteArray("\n\n") << false << "p.jsonl:1: no profile in the file";
    // The column counts from 1 and lands on the closing brace after the stray comma, the 21st
    // character. The good first line does not save the file.
    QTest::newRow("not JSON, on its line and column")
        << QByteArray("{\"address\":1,\"dp\":1}\n{\"address\":2,\"dp\":1,}\n") << false
        << "p.jsonl:2:21: not JSON: object is missing after a comma";
    QTest::newRow("not JSON over lines")
        << QByteArray("{\n  \"address\": 1,\n  \"dp\" 1\n}\n") << false
        << "p.jsonl:3:8: not JSON: missing name separator";
    QTest::newRow("an array") << QByteArray("[1,2]") << false
        << "p.jsonl:1: a profile is a JSON object {...}, not an array";
    QTest::newRow("unknown name") << QByteArray(R"({"address":1,"AL-XX":1})") << false
        << "p.jsonl:1: unknown name 'AL-XX'; a profile holds address, input, range, AL-HI, HI.off, HI.del, AL-lo, lo.off, lo.del, t.aug, t.sanp, da-lo, da-hi, dp, t.erit";
    // The window and the records spell this setting differently, so the refusal gives the spelling
    // a profile takes.
    QTest::newRow("the window's selector name") << QByteArray(R"({"address":1,"AL-HL":80})") << false
        << "p.jsonl:1: unknown name 'AL-HL': a profile names it 'AL-HI', as the records do";
    QTest::newRow("a mnemonic in another case") << QByteArray(R"({"address":1,"T.ERIT":30})") << false
        << "p.jsonl:1: unknown name 'T.ERIT': a profile names it 't.erit', as the records do";
    // The status word and the measured value get messages of their own, since both names are known
    // but neither can be set.
    QTest::newRow("ON/OF") << QByteArray(R"({"address":1,"ON/OF":0})") << false
        << "p.jsonl:1: ON/OF is the meter's status word, not a setting";
    QTest::newRow("the measured value") << QByteArray(R"({"address":1,"value":12.3})") << false
        << "p.jsonl:1: 'value' is a measurement, not a setting";
    // A file's value past the limit is refused, whereas text typed for the same setting is clamped
    // by entryValue.
    QTest::newRow("above the limit") << QByteArray(R"({"address":1,"AL-HI":99999})") << false
        << "p.jsonl:1: AL-HI 99999 is above the limit 9999.9";
    // One raw step outside is enough: -0.1 is raw -1, and the lowest allowed is 0.
    QTest::newRow("below the limit") << QByteArray(R"({"address":1,"lo.del":-0.1})") << false
        << "p.jsonl:1: lo.del -0.1 is below the limit 0";
    QTest::newRow("a tenth past the limit") << QByteArray(R"({"address":1,"HI.off":0.1})") << false
        << "p.jsonl:1: HI.off 0.1 is above the limit 0";
    // Rounded to tenths this is 0, which is within the limit, so the fault reported is the
    // resolution and not the limit. The message repeats the number in plain decimals, without an
    // exponent.
    QTest::newRow("strict: a millionth, rounded to the limit") << QByteArray(R"({"address":1,"HI.off":0.000001})") << true
        << "p.jsonl:1: HI.off 0.000001 is finer than the resolution 0.1; with --strict nothing is written";
    QTest::newRow("a number in quotes") << QByteArray(R"({"address":1,"AL-HI":"80"})") << false
        << "p.jsonl:1: AL-HI wants a number, not \"80\"";
    // A null is a fault, not the same as leaving the key out.
    QTest::newRow("null") << QByteArray(R"({"address":1,"dp":null})") << false
        << "p.jsonl:1: dp wants a number, not null";
    // A range found on the other input type's list gets a message saying so, apart from the one
    // for a range on neither list.
    QTest::newRow("a CT ratio on a voltage profile") << QByteArray(R"({"address":1,"input":"AC_V","range":"100-5"})") << false
        << "p.jsonl:1: range \"100-5\" is a CT ratio, and a profile of input AC_V takes a voltage range: 5V, 50V, 125V, 260V, 480V, 660V";
    QTest::newRow("a voltage range on a current profile") << QByteArray(R"({"address":1,"input":"AC_A","range":"5V"})") << false
        << "p.jsonl:1: range \"5V\" is a voltage range, and a profile of input AC_A takes a CT ratio: 5-5, 30-5, 50-5, 100-5, 200-5, 250-5, 300-5, 400-5, 500-5, 600-5, 750-5, 800-5, 1000-5, 1200-5, 1500-5, 2000-5";
    QTest::newRow("a range on no list") << QByteArray(R"({"address":1,"input":"AC_A","range":"7-5"})") << false
        << "p.jsonl:1: range \"7-5\" is not on the list of input AC_A: 5-5, 30-5, 50-5, 100-5, 200-5, 250-5, 300-5, 400-5, 500-5, 600-5, 750-5, 800-5, 1000-5, 1200-5, 1500-5, 2000-5";
    // Position 3 means 100-5 on the CT list and 260V on the voltage list, so the raw value is
    // ambiguous until the type is known.
    QTest::newRow("a range without its input type") << QByteArray(R"({"address":1,"range":"100-5"})") << false
        << "p.jsonl:1: range \"100-5\" wants the input type beside it (\"input\":\"AC_A\" or \"AC_V\"): a CT ratio and a voltage range are positions on two lists";
    QTest::newRow("an unknown input type") << QByteArray(R"({"address":1,"input":"DC_V"})") << false
        << "p.jsonl:1: input wants AC_A or AC_V, not \"DC_V\"";
    // Zero must be refused when written out, because a parsed profile uses address 0 to mean that
    // none was given.
    QTest::newRow("address 0") << QByteArray(R"({"address":0,"dp":1})") << false
        << "p.jsonl:1: address wants a meter address from 1 to 247, not 0";
    QTest::newRow("address 248") << QByteArray(R"({"address":248,"dp":1})") << false
        << "p.jsonl:1: address wants a meter address from 1 to 247, not 248";
    // A fraction is refused rather than cut to 1, which would send the settings to another meter.
    QTest::newRow("address 1.5") << QByteArray(R"({"address":1.5,"dp":1})") << false
        << "p.jsonl:1: address wants a meter address from 1 to 247, not 1.5";
    QTest::newRow("address in quotes") << QByteArray(R"({"address":"1","dp":1})") << false
        << "p.jsonl:1: address wants a meter address from 1 to 247, not \"1\"";
    QTest::newRow("a meter that did not answer its backup")
        << QByteArray("{\"address\":1,\"dp\":1}\n{\"time\":\"2026-01-01T00:00:00.000Z\",\"address\":2,\"event\":\"no-answer\"}\n") << false
        << "p.jsonl:2: a no-answer record (meter 2 did not answer its backup), not a profile";
    // The event key decides, even though AL-HI 80 would be a valid setting.
    QTest::newRow("a reading, not a profile") << QByteArray(R"({"address":1,"event":"reading","AL-HI":80})") << false
        << "p.jsonl:1: a record of event \"reading\", not a profile: backup writes profiles";
    // Two profiles for one meter would leave the result to their order, so the second is refused
    // and the message points back to the first.
    QTest::newRow("a meter twice") << QByteArray("{\"address\":3,\"dp\":1}\n\n{\"address\":3,\"dp\":0}\n") << false
        << "p.jsonl:3: a second profile of meter 3 (the first is on line 1)";
    // The address may be left out only when the file holds a single profile.
    QTest::newRow("one of several without an address") << QByteArray("{\"address\":3,\"dp\":1}\n{\"dp\":0}\n") << false
        << "p.jsonl:2: the profile names no address; in a file of several each names its meter";
    // Neither time nor address counts as a setting. The time text "x" raises no complaint of its
    // own.
    QTest::newRow("no settings") << QByteArray(R"({"time":"x","address":1})") << false
        << "p.jsonl:1: no settings in the profile; it may hold address, input, range, AL-HI, HI.off, HI.del, AL-lo, lo.off, lo.del, t.aug, t.sanp, da-lo, da-hi, dp, t.erit";
    QTest::newRow("strict: finer than the resolution") << QByteArray(R"({"address":1,"AL-HI":80.05})") << true
        << "p.jsonl:1: AL-HI 80.05 is finer than the resolution 0.1; with --strict nothing is written";
    // The comparison with the resolution has no tolerance: a digit ten places down still counts as
    // finer than a step of 1.
    QTest::newRow("strict: a digit far past the resolution") << QByteArray(R"({"address":1,"t.erit":30.0000000001})") << true
        << "p.jsonl:1: t.erit 30.0000000001 is finer than the resolution 1; with --strict nothing is written";
}
// clang-format on

// The first fault, and no profile at all: nothing of a bad file is used.
void TestProfile::badFiles()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, strict);
    const ProfileFile f = readProfiles(QStringLiteral("p.jsonl"), text, strict);
    QTEST(f.error, "error");
    // Several rows have a good profile ahead of the fault, so this fails if the profiles read so
    // far are left in the result.
    QVERIFY(f.profiles.empty());
}

// A value the resolution rounds is kept rounded, and says so; --strict is
// the only difference between a good file and a refused one.
void TestProfile::roundingSaid()
{
    // 80.05 falls between two tenths and is rounded, while 45 fits the resolution of 1 and must
    // carry no note.
    const QByteArray text = R"({"address":1,"AL-HI":80.05,"t.erit":45})";
    const ProfileFile f = readProfiles(QStringLiteral("p.jsonl"), text, false);
    QCOMPARE(f.error, QString());
    QCOMPARE(f.profiles.size(), size_t(1));
    const std::vector<ProfileValue> &v = f.profiles[0].values;
    QCOMPARE(v.size(), size_t(2));
    QCOMPARE(v[0].rounded, QStringLiteral("AL-HI 80.05 is finer than the resolution 0.1"));
    QCOMPARE(v[1].rounded, QString());
    QVERIFY(!readProfiles(QStringLiteral("p.jsonl"), text, true).error.isEmpty());
}

// clang-format off
void TestProfile::metersOfAFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("addresses");   // as --address; empty when not given
    QTest::addColumn<QString>("meters");      // "meter:line of its profile", or the error
    const QByteArray three = "{\"address\":1,\"dp\":1}\n{\"address\":2,\"dp\":1}\n{\"address\":3,\"dp\":1}\n";
    QTest::newRow("each profile's own meter") << three << "" << "1:1 2:2 3:3";
    // With meters named, a lone profile goes to all of them and its own address 9 is ignored. The
    // range 1-3 includes both ends.
    QTest::newRow("one profile for every meter named") << QByteArray(R"({"address":9,"dp":1})") << "1-3,7" << "1:1 2:1 3:1 7:1";
    QTest::newRow("one profile without an address, meters named") << QByteArray(R"({"dp":1})") << "4,5" << "4:1 5:1";
    // The result follows the order of the named meters, not that of the file.
    QTest::newRow("several profiles, meters named") << three << "3,1" << "3:3 1:1";
    // Meter 2 has a profile, yet one missing meter refuses the whole assignment.
    QTest::newRow("several profiles, a meter they lack") << three << "2,4"
        << "p.jsonl has no profile of meter 4 (it has meters 1, 2, 3); a file of one profile applies to every meter --address names";
    QTest::newRow("no address anywhere") << QByteArray("\n{\"dp\":1}") << ""
        << "p.jsonl:2: the profile names no address: give the meters it is for with --address";
}
// clang-format on

void TestProfile::metersOfAFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, addresses);
    const ProfileFile f = readProfiles(QStringLiteral("p.jsonl"), text, false);
    QCOMPARE(f.error, QString());
    // The list holds meter 1 even when no addresses are given; the flag passed to assignProfiles,
    // not the list, tells whether they were. The first row shows it: three meters come out
    // although one is named.
    QList<uint8_t> named{1};
    for (const QString &part : addresses.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (named == QList<uint8_t>{1})
            named.clear();
        // A single number has the same first and last end, so the loop below runs once for it.
        const QStringList ends = part.split(QLatin1Char('-'));
        for (int a = ends.first().toInt(); a <= ends.last().toInt(); ++a)
            named << uint8_t(a);
    }
    std::vector<MeterProfile> out;
    const QString error =
        assignProfiles(f, QStringLiteral("p.jsonl"), named, !addresses.isEmpty(), &out);
    QStringList got;
    for (const MeterProfile &m : out)
        got << QStringLiteral("%1:%2").arg(m.address).arg(m.profile->line);
    QTEST(error.isEmpty() ? got.join(QLatin1Char(' ')) : error, "meters");
}

void TestProfile::backupReadsBack_data()
{
    QTest::addColumn<bool>("voltage");
    QTest::newRow("a current meter") << false;
    QTest::newRow("a voltage meter") << true;
}

// What backup writes for a meter is the profile of that meter: every value
// read back equals the register's, and so diff finds nothing.
void TestProfile::backupReadsBack()
{
    QFETCH(bool, voltage);
    RegisterValues regs = plausibleMeter();
    // This is the lowest raw value AL-HI takes, written as -1999.9, so sign and decimal place are
    // both tried at the edge.
    setS32(regs, acm::RegHighAlarm, -19999);
    // Seven hundredths must be written 0.07; a lost zero would read back as 70.
    regs[acm::RegSampling] = 7;
    regs[acm::RegReturnTime] = 60;
    if (voltage) {
        // Type 1 is AC_V, and position 5 on its list is 660V, the last one. Both registers change
        // together because the range has no meaning without the type.
        regs[acm::RegInputType] = 1;
        regs[acm::RegRange] = 5;
    }
    const QByteArray answer = answerFrame(regs, 12);
    // The pointer looks into the bytes of answer, which must stay alive and unchanged until the
    // last comparison below.
    const auto *a = reinterpret_cast<const uint8_t *>(answer.constData());
    const std::string doc = profileDocument("2026-01-01T00:00:00.000Z", 12, a);
    QVERIFY2(doc.find(voltage ? "\"range\":\"660V\"" : "\"range\":\"100-5\"") != std::string::npos,
             doc.c_str());
    QVERIFY2(doc.find("\"AL-HI\":-1999.9,") != std::string::npos, doc.c_str());
    QVERIFY2(doc.find("\"t.sanp\":0.07,") != std::string::npos, doc.c_str());
    // Either name would make readProfiles refuse the document, so a backup holding one could not
    // be applied.
    QVERIFY2(doc.find("ON/OF") == std::string::npos && doc.find("\"value\"") == std::string::npos,
             doc.c_str());
    // Strict is on, so a value written with more digits than its resolution fails here instead of
    // being rounded back unnoticed.
    const ProfileFile f =
        readProfiles(QStringLiteral("p.jsonl"), QByteArray::fromStdString(doc), true);
    QCOMPARE(f.error, QString());
    QCOMPARE(f.profiles.size(), size_t(1));
    const Profile &p = f.profiles[0];
    QCOMPARE(p.address, 12);
    // Equal sizes mean that no setting was left out, and they keep the index into profileRows
    // within bounds in the loop.
    QCOMPARE(p.values.size(), profileRows().size());
    for (size_t k = 0; k < p.values.size(); ++k) {
        QCOMPARE(p.values[k].row, profileRows()[k]);
        // The expected value is taken from the same frame the document was made from, so the
        // numbers need not be repeated here.
        QCOMPARE(p.values[k].raw, meterValue(*p.values[k].row, a));
        QVERIFY(p.values[k].rounded.isEmpty());
    }
}

// This main creates a core application without a GUI, so the test runs where there is no display.
QTEST_GUILESS_MAIN(TestProfile)
#include "test_profile.moc"
