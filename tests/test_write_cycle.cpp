// The write cycle on its own: no window, no port, no timers. Each case
// starts from a record in one phase, hands the cycle one chunk and looks at
// the phase and the request it sends next.
#include "app/operating_state.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "protocol/write_cycle.h"
#include "tests/support/meter_registers.h"

#include <QtTest>

#include <cstring>

using namespace acm;

namespace {

// "T.RUG" 5, and "AL-HL" 99999 in its two halves, at address 1.
const char *const SingleRequest = "01 06 00 08 00 05 C8 0B";
// The value 99999 is 0x0001869F, so the high word 00 01 goes to register 0 and the low word 86 9F
// to register 1.
const char *const HighRequest = "01 06 00 00 00 01 48 0A";
const char *const LowRequest = "01 06 00 01 86 9F FA 02";

// Sets the fields directly instead of going through begin(), so a case can start mid-write without
// relying on the code under test. A name other than idle, single or low falls through to the high
// word phase, so a misspelt phase does not fail here.
WriteRecord recordIn(const QString &phase)
{
    WriteRecord r;
    if (phase == QLatin1String("idle"))
        return r;
    r.WritePending = 1;
    if (phase == QLatin1String("single")) {
        r.WriteRegister = RegAveraging;
        // WriteValue holds the value high byte first. A one-word write uses bytes 0 and 1, so 5 is
        // stored as 00 05.
        r.WriteValue[1] = 5;
        return r;
    }
    r.WriteRegister = RegHighAlarm;
    const uint8_t value[4] = {0x00, 0x01, 0x86, 0x9F};
    std::memcpy(r.WriteValue, value, 4);
    r.SplitWrite = 1;
    // This flag is the sole difference between the two halves of a split write: 0 means the high
    // word is still in flight, 1 means the low word is.
    r.HighHalfAcked = phase == QLatin1String("low") ? 1 : 0;
    return r;
}

// A one-word write has no phase of its own. It waits in HighWord, which is why the "single" rows
// below expect "high" while their write is unfinished.
QString phaseName(WritePhase p)
{
    switch (p) {
    case WritePhase::Idle:
        return QStringLiteral("idle");
    case WritePhase::HighWord:
        return QStringLiteral("high");
    case WritePhase::LowWord:
        return QStringLiteral("low");
    }
    return {};
}

}   // namespace

// QtTest keeps each column as a QVariant, so the enum must be a known metatype before addColumn
// and QFETCH use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(acm::EchoResult)

class TestWriteCycle : public QObject {
    Q_OBJECT
private slots:
    void requestsAreTheWireFrames();
    void chunks_data();
    void chunks();
    void begin_data();
    void begin();
    void confirmDuringLowWordRestarts();
    void rowWithoutWriteStartsNothing();
    void abandonFromEveryPhase();
    void onTheWindowsRecordOnlyItsFieldsChange();
};

void TestWriteCycle::requestsAreTheWireFrames()
{
    QCOMPARE(bytesOf(writeRequest(1, RegAveraging, 0, 5)), hex(SingleRequest));
    WriteRecord r = recordIn(QStringLiteral("high"));
    const WriteCycle cycle(r);
    const std::vector<Frame> all = cycle.requests(1);
    // Checked before the indexing below: a failed QCOMPARE leaves the test, so all[1] is not
    // reached on a shorter list.
    QCOMPARE(all.size(), size_t(2));
    QCOMPARE(bytesOf(all[0]), hex(HighRequest));
    QCOMPARE(bytesOf(all[1]), hex(LowRequest));
}

// clang-format off
void TestWriteCycle::chunks_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<acm::EchoResult>("result");
    QTest::addColumn<QString>("phaseAfter");
    // Left empty where the write ends idle; chunks() then checks the cleared flags instead of
    // asking for a request.
    QTest::addColumn<QByteArray>("sendsNext");   // the request in flight afterwards
    const QByteArray single = hex(SingleRequest), high = hex(HighRequest), low = hex(LowRequest);
    const QByteArray exception = hex("01 86 04 43 A3");
    const auto no = EchoResult::NotEcho;
    QTest::newRow("idle: an echo is nothing") << "idle" << high << no << "idle" << QByteArray();
    QTest::newRow("single: its echo completes") << "single" << single << EchoResult::Complete << "idle" << QByteArray();
    // Bytes after a full eight-byte echo do not spoil the match.
    QTest::newRow("single: echo with noise behind") << "single" << single + hex("FF 00") << EchoResult::Complete << "idle" << QByteArray();
    // Just the last checksum byte differs, 0A for 0B; the address, register and value all match.
    QTest::newRow("single: bad CRC") << "single" << hex("01 06 00 08 00 05 C8 0A") << no << "high" << single;
    QTest::newRow("single: other address") << "single" << bytesOf(writeRequest(2, RegAveraging, 0, 5)) << no << "high" << single;
    QTest::newRow("single: other value") << "single" << bytesOf(writeRequest(1, RegAveraging, 0, 6)) << no << "high" << single;
    QTest::newRow("single: exception answer") << "single" << exception << no << "high" << single;
    // Three bytes with the function code in the right place: the length has to be settled before
    // the later fields are compared.
    QTest::newRow("single: noise with 06 second") << "single" << hex("00 06 13") << no << "high" << single;
    QTest::newRow("single: seven bytes of the echo") << "single" << single.left(7) << no << "high" << single;
    QTest::newRow("high: its echo sends the low word") << "high" << high << EchoResult::HighWordDone << "low" << low;
    // A well-formed frame, but for register 1 while register 0 is awaited. Taking it would skip
    // the wait for the high word's own echo.
    QTest::newRow("high: the low word's echo first") << "high" << low << no << "high" << high;
    QTest::newRow("high: a poll answer") << "high" << hex("01 03 02 00 05 78 47") << no << "high" << high;
    QTest::newRow("low: its echo completes") << "low" << low << EchoResult::Complete << "idle" << QByteArray();
    // A repeat of the echo already counted must neither finish the write nor move it back to the
    // high word.
    QTest::newRow("low: a late echo of the high word") << "low" << high << no << "low" << low;
    QTest::newRow("low: exception answer") << "low" << exception << no << "low" << low;
}
// clang-format on

void TestWriteCycle::chunks()
{
    QFETCH(QString, phase);
    QFETCH(QByteArray, chunk);
    QFETCH(acm::EchoResult, result);
    QFETCH(QString, phaseAfter);
    QFETCH(QByteArray, sendsNext);
    WriteRecord r = recordIn(phase);
    WriteCycle cycle(r);
    // The cycle works on r itself, so the flags checked below are the ones this call changed.
    QCOMPARE(cycle.receive(reinterpret_cast<const uint8_t *>(chunk.constData()), chunk.size(), 1),
             result);
    QCOMPARE(phaseName(cycle.phase()), phaseAfter);
    if (phaseAfter == QLatin1String("idle")) {
        QCOMPARE(r.WritePending, 0);
        QCOMPARE(r.SplitWrite, 0);
        QCOMPARE(r.HighHalfAcked, 0);
    } else {
        QCOMPARE(bytesOf(cycle.request(1)), sendsNext);
    }
}

// clang-format off
void TestWriteCycle::begin_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("value");   // clamped and scaled
    QTest::addColumn<QStringList>("wire");
    QTest::newRow("AL-HL, two words, high first") << 0 << 99999
        << QStringList{HighRequest, LowRequest};
    // Negative values go out in two's complement: -19999 is 0xFFFFB1E1, split into FF FF and B1
    // E1.
    QTest::newRow("AL-LO negative") << 3 << -19999
        << QStringList{"01 06 00 04 FF FF C9 BB", "01 06 00 05 B1 E1 2D D3"};
    // In one word, -50 is 65536 - 50 = 65486, or FF CE.
    QTest::newRow("HI.OFF negative, one word") << 1 << -50 << QStringList{"01 06 00 02 FF CE E8 6E"};
    QTest::newRow("T.RUG") << 6 << 5 << QStringList{SingleRequest};
    QTest::newRow("range from a list position") << CodeRange << 5 << QStringList{"01 06 00 10 00 05 48 0C"};
    QTest::newRow("input type") << CodeInputType << 1 << QStringList{"01 06 00 11 00 01 18 0F"};
}
// clang-format on

void TestWriteCycle::begin()
{
    QFETCH(int, code);
    QFETCH(int, value);
    QFETCH(QStringList, wire);
    WriteRecord r;
    WriteCycle cycle(r);
    QVERIFY(cycle.begin(*rowForCode(code), value));
    // Holds for one-word writes too; SplitWrite is what tells them apart.
    QCOMPARE(cycle.phase(), WritePhase::HighWord);
    QCOMPARE(r.WritePending, 1);
    QCOMPARE(r.HighHalfAcked, 0);
    QCOMPARE(r.SplitWrite, wire.size() == 2 ? 1 : 0);
    QCOMPARE(r.WriteRegister, rowForCode(code)->reg);
    // The meter echoes each request in turn: every word goes out in order,
    // and the last echo completes the write.
    for (int k = 0; k < wire.size(); ++k) {
        // Taken before receive(), which moves the cycle on; the same bytes then serve as the
        // meter's echo.
        const Frame request = cycle.request(1);
        QCOMPARE(bytesOf(request), hex(qPrintable(wire[k])));
        // The full list does not shrink as words are acknowledged: on the second pass the high
        // word is done, yet index 1 must still be the low word.
        QCOMPARE(bytesOf(cycle.requests(1)[k]), hex(qPrintable(wire[k])));
        const EchoResult result = cycle.receive(request.data(), request.size(), 1);
        // With two words the results are HighWordDone, then Complete; with one word the first echo
        // already gives Complete.
        QCOMPARE(result, k + 1 < wire.size() ? EchoResult::HighWordDone : EchoResult::Complete);
    }
    QCOMPARE(cycle.phase(), WritePhase::Idle);
}

// A new write begun while an old one waits for its low word replaces it. The acknowledged flag has
// to be cleared, or the new write would start at its second half.
void TestWriteCycle::confirmDuringLowWordRestarts()
{
    WriteRecord r = recordIn(QStringLiteral("low"));
    WriteCycle cycle(r);
    QVERIFY(cycle.begin(*rowForCode(9), 10));   // DA-HI 1.0
    QCOMPARE(cycle.phase(), WritePhase::HighWord);
    // The value 10 is 0x0000000A in two words, so the first request carries 00 00.
    QCOMPARE(bytesOf(cycle.request(1)), bytesOf(writeRequest(1, RegOutputHigh, 0, 0)));
    // The old low word's echo, still on its way, is not this write's.
    const QByteArray late = hex(LowRequest);
    QCOMPARE(cycle.receive(reinterpret_cast<const uint8_t *>(late.constData()), late.size(), 1),
             EchoResult::NotEcho);
    QCOMPARE(cycle.phase(), WritePhase::HighWord);
}

// begin() must refuse such a row before it touches the record, so a write already under way
// survives. One snapshot therefore serves the whole loop.
void TestWriteCycle::rowWithoutWriteStartsNothing()
{
    WriteRecord r = recordIn(QStringLiteral("low"));
    const WriteRecord before = r;
    WriteCycle cycle(r);
    for (int k = 0; k < RegisterRowCount; ++k) {
        const RegisterRow &row = Registers[k];
        if (row.write != WriteRule::None)
            continue;
        QVERIFY(!cycle.begin(row, 1));
        QVERIFY(std::memcmp(&r, &before, sizeof r) == 0);
    }
}

// Abandoning clears the three flags that make up the phase and leaves the register and value as
// they were. On an idle record it changes nothing that matters.
void TestWriteCycle::abandonFromEveryPhase()
{
    for (const char *phase : {"idle", "single", "high", "low"}) {
        WriteRecord r = recordIn(QLatin1String(phase));
        const WriteRecord before = r;
        WriteCycle cycle(r);
        cycle.abandon();
        QCOMPARE(cycle.phase(), WritePhase::Idle);
        QCOMPARE(r.WritePending, 0);
        QCOMPARE(r.SplitWrite, 0);
        QCOMPARE(r.HighHalfAcked, 0);
        QCOMPARE(r.WriteRegister, before.WriteRegister);
        QVERIFY(std::memcmp(r.WriteValue, before.WriteValue, 4) == 0);
    }
}

// Bound to the window's operating state, the cycle sets its five write
// fields and no other byte of the record.
void TestWriteCycle::onTheWindowsRecordOnlyItsFieldsChange()
{
    OperatingState s;
    // A fill of 0x5A makes a stray write show up, even one that stores zero. The three flags are
    // then zeroed, since the fill would read as a write in progress.
    std::memset(static_cast<void *>(&s), 0x5A, sizeof s);
    s.WritePending = 0;
    s.SplitWrite = 0;
    s.HighHalfAcked = 0;
    OperatingState other;
    // Copied as raw bytes so that any padding matches as well, which the memcmp at the end depends
    // on.
    std::memcpy(static_cast<void *>(&other), &s, sizeof s);
    WriteCycle cycle(s);
    // As four bytes, -2 is FF FF FF FE, which gives the first and last bytes checked below.
    QVERIFY(cycle.begin(*rowForCode(0), -2));
    const Frame high = cycle.request(1);
    // Stopping after the high word leaves all three flags at 1, so each has visibly changed from
    // its starting 0.
    QCOMPARE(cycle.receive(high.data(), high.size(), 1), EchoResult::HighWordDone);
    QCOMPARE(s.WriteRegister, 0);
    QCOMPARE(s.WriteValue[0], 0xFF);
    QCOMPARE(s.WriteValue[3], 0xFE);
    QCOMPARE(s.SplitWrite, 1);
    QCOMPARE(s.HighHalfAcked, 1);
    QCOMPARE(s.WritePending, 1);
    // With the write fields carried over to the copy, whatever difference remains is a byte the
    // cycle should have left alone.
    other.WriteRegister = s.WriteRegister;
    std::memcpy(other.WriteValue, s.WriteValue, 4);
    other.SplitWrite = s.SplitWrite;
    other.HighHalfAcked = s.HighHalfAcked;
    other.WritePending = s.WritePending;
    QVERIFY(std::memcmp(&s, &other, sizeof s) == 0);
}

// Runs without an application object, so a case added here cannot count on an event loop. The
// include below brings in the moc output, needed because the Q_OBJECT class is defined in this
// source file.
QTEST_APPLESS_MAIN(TestWriteCycle)
#include "test_write_cycle.moc"
