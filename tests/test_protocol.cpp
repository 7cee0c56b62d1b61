// Frames, CRC, text conversions and the register map, without a window.
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "tests/support/meter_registers.h"

#include <QtTest>

#include <random>

using namespace acm;

Q_DECLARE_METATYPE(std::string)

// Bit by bit, as the Modbus line description defines it: an independent
// reference for the table method.
static uint16_t crcBitwise(const QByteArray &b)
{
    // The register starts with all bits set, so leading zero bytes still change the result.
    uint16_t c = 0xFFFF;
    for (char ch : b) {
        // The cast keeps a byte such as 0x86 from being sign-extended where char is signed, which
        // would also flip the high half of the register.
        c ^= static_cast<uint8_t>(ch);
        // Bits leave from the low end, so the polynomial appears in its reflected form 0xA001. It
        // is applied when the bit shifted out is 1.
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
}

// Most tests here are tables: a slot ending in _data adds the rows, and the slot it is named after
// runs once for each row.
class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void crcMatchesBitwiseReference();
    void requests_data();
    void requests();
    void integerFromText_data();
    void integerFromText();
    void wholeNumber_data();
    void wholeNumber();
    void hexTextToBytes_data();
    void hexTextToBytes();
    void hexTextRoundTrip();
    void pollAnswerCheck_data();
    void pollAnswerCheck();
    void echoCheck_data();
    void echoCheck();
    void sharedLineChecks_data();
    void sharedLineChecks();
    void readRules_data();
    void readRules();
    void displayText_data();
    void displayText();
    void measuredText_data();
    void measuredText();
    void bar_data();
    void bar();
    void entry_data();
    void entry();
    void everyCodeHasOneRow();
};

void TestProtocol::crcMatchesBitwiseReference()
{
    // One entry of each table is pinned by value, so swapped tables are caught before the random
    // frames run.
    QCOMPARE(CrcHighTable[7], uint8_t(0x41));
    QCOMPARE(CrcLowTable[7], uint8_t(0xC2));
    // The fixed seed gives the same byte strings on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        // Lengths run from 1 to 60 bytes, which covers the 55 bytes a poll answer's CRC is taken
        // over.
        QByteArray b(1 + rng() % 60, '\0');
        for (char &c : b)
            c = static_cast<char>(rng());
        const Crc c = crc(reinterpret_cast<const uint8_t *>(b.constData()), b.size());
        const uint16_t r = crcBitwise(b);
        // The first member is the low byte and the second the high byte, the order in which they
        // go on the line.
        QCOMPARE(c.first, uint8_t(r & 0xFF));
        QCOMPARE(c.second, uint8_t(r >> 8));
    }
}

// clang-format off
void TestProtocol::requests_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");
    // Function 03 reads from register 0, and the count 00 1A is 26 registers. The CRC 0x01C4 goes
    // out low byte first, as C4 01.
    QTest::newRow("poll address 1") << bytesOf(pollRequest(1)) << hex("01 03 00 00 00 1A C4 01");
    // The request builder does not refuse address 0; it builds the frame with a matching CRC.
    QTest::newRow("poll address 0") << bytesOf(pollRequest(0)) << hex("00 03 00 00 00 1A C5 D0");
    // AL-HL takes two registers, so it is written in two frames, high word first. The words 0001
    // and 869F make 99999, which is 9999.9 in tenths.
    QTest::newRow("AL-HL high word") << bytesOf(writeRequest(1, 0, 0x00, 0x01)) << hex("01 06 00 00 00 01 48 0A");
    QTest::newRow("AL-HL low word") << bytesOf(writeRequest(1, 1, 0x86, 0x9F)) << hex("01 06 00 01 86 9F FA 02");
    // -5 in tenths is -50, and its 16-bit two's complement is FFCE.
    QTest::newRow("HI.OFF -5") << bytesOf(writeRequest(1, 2, 0xFF, 0xCE)) << hex("01 06 00 02 FF CE E8 6E");
}
// clang-format on

void TestProtocol::requests()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    // Comparing as hex text makes a failure show the frames as readable bytes.
    QCOMPARE(frame.toHex(' '), expected.toHex(' '));
}

// clang-format off
void TestProtocol::integerFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("address");   // low 8 bits
    QTest::newRow("1") << "1" << 1 << 1;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("abc") << "abc" << 0 << 0;
    // The address keeps the low 8 bits of the number: 300 - 256 = 44.
    QTest::newRow("300") << "300" << 300 << 44;
    QTest::newRow("leading blanks") << "  12" << 12 << 12;
    QTest::newRow("digits then junk") << "12abc" << 12 << 12;
    // 9600 is 0x2580, so its low byte is 0x80, or 128.
    QTest::newRow("trailing blank") << "9600 " << 9600 << 128;
    QTest::newRow("negative") << "-1" << -1 << 255;
    // A minus counts only when nothing follows the digits: -1 stays negative, but with an x behind
    // it -12 reads as 12.
    QTest::newRow("sign only when whole") << "-12x" << 12 << 12;
    QTest::newRow("plus") << "+7" << 7 << 7;
    QTest::newRow("lone sign") << "-" << 0 << 0;
    // Digits must follow the sign directly; the blank stops the reading before the 5.
    QTest::newRow("blank after sign") << "- 5" << 0 << 0;
    // This is 2 to the 32nd plus 1, and wrapping to 32 bits leaves 1.
    QTest::newRow("huge keeps low bits") << "4294967297" << 1 << 1;
}
// clang-format on

void TestProtocol::integerFromText()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(int, address);
    const int32_t v = acm::integerFromText(text.toStdString());
    QCOMPARE(v, value);
    QCOMPARE(v & 0xFF, address);
}

// Command-line numbers are stricter than a control's text: what is not
// wholly a number in range is refused, not read as its leading digits.
// clang-format off
void TestProtocol::wholeNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("lowest");
    QTest::addColumn<qint64>("highest");
    // Since -1 marks a refusal, no row may expect -1 as an accepted number.
    QTest::addColumn<qint64>("value");   // -1: refused
    QTest::newRow("in range") << "9600" << qint64(1) << qint64(0x7FFFFFFF) << qint64(9600);
    QTest::newRow("lowest") << "1" << qint64(1) << qint64(247) << qint64(1);
    QTest::newRow("highest") << "247" << qint64(1) << qint64(247) << qint64(247);
    QTest::newRow("above") << "248" << qint64(1) << qint64(247) << qint64(-1);
    QTest::newRow("below") << "0" << qint64(1) << qint64(247) << qint64(-1);
    QTest::newRow("zero allowed") << "0" << qint64(0) << qint64(10) << qint64(0);
    QTest::newRow("empty") << "" << qint64(0) << qint64(10) << qint64(-1);
    QTest::newRow("sign") << "+5" << qint64(0) << qint64(10) << qint64(-1);
    // -5 lies within -10 to 10, so it is the sign itself that is refused, not the size.
    QTest::newRow("minus") << "-5" << qint64(-10) << qint64(10) << qint64(-1);
    QTest::newRow("blank") << " 5" << qint64(0) << qint64(10) << qint64(-1);
    QTest::newRow("digits then junk") << "12abc" << qint64(0) << qint64(100) << qint64(-1);
    // Wrapped to 32 bits this number would be 1 and pass the range 0 to 1. The refusal shows that
    // the full number is compared.
    QTest::newRow("ten digits") << "4294967297" << qint64(0) << qint64(1) << qint64(-1);
    // The number is below the highest allowed, so here the refusal comes from its length and not
    // from the range.
    QTest::newRow("eleven digits") << "99999999999" << qint64(0) << qint64(999999999999) << qint64(-1);
    QTest::newRow("leading zeros") << "0009600" << qint64(1) << qint64(0x7FFFFFFF) << qint64(9600);
    // This is a digit in Unicode but not one of 0 to 9 in ASCII, and its UTF-8 bytes must not be
    // taken for a number.
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("\u0661") << qint64(0) << qint64(10) << qint64(-1);
}
// clang-format on

void TestProtocol::wholeNumber()
{
    QFETCH(QString, text);
    QFETCH(qint64, lowest);
    QFETCH(qint64, highest);
    QFETCH(qint64, value);
    const std::optional<int64_t> n = acm::wholeNumber(text.toStdString(), lowest, highest);
    QCOMPARE(n.has_value() ? qint64(*n) : qint64(-1), value);
}

// clang-format off
void TestProtocol::hexTextToBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("0103") << "0103" << hex("01 03");
    // A digit with no second hex digit behind it makes a byte of its own, and the blank that ended
    // it is passed over.
    QTest::newRow("single digits apart") << "1 2" << hex("01 02");
    QTest::newRow("single digit") << "A" << hex("0A");
    QTest::newRow("lower case") << "ff0a" << hex("FF 0A");
    // Pairs are taken from the left, so the odd digit at the end becomes 03 and the first byte
    // stays 12.
    QTest::newRow("odd length") << "123" << hex("12 03");
    // The 0 finds an x where its partner should be, gives 00 and consumes the x; then 1F reads as
    // a pair. A hex prefix therefore adds a zero byte.
    QTest::newRow("a lone digit skips the next character") << "0x1F" << hex("00 1F");
    QTest::newRow("trailing junk") << "01zz" << hex("01");
    QTest::newRow("nothing") << "" << QByteArray();
    // A blank with no digit before it adds no byte.
    QTest::newRow("blank") << " " << QByteArray();
}
// clang-format on

void TestProtocol::hexTextToBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(bytesOf(fromHexText(text.toStdString())).toHex(' '), bytes.toHex(' '));
}

void TestProtocol::hexTextRoundTrip()
{
    const Frame f = pollRequest(1);
    // The text form is upper case without separators. The blank inside the literal is removed
    // before comparing.
    QCOMPARE(QString::fromStdString(toHexText(f)), QStringLiteral("010300000 01AC401").remove(' '));
    std::mt19937 rng(3);
    for (int n = 0; n < 500; ++n) {
        // Random fields put letters, zeros and high bytes in the frames, so a dropped leading zero
        // or a sign fault would break the round trip.
        Frame r = writeRequest(rng(), rng(), rng(), rng());
        QCOMPARE(fromHexText(toHexText(r)), r);
    }
}

// Builds a good poll answer of meter 1 in 57 bytes: 3 of header, 52 of data for 26 registers, 2 of
// CRC. Register 0 holds the argument, and the others hold their own index so that their contents
// differ.
static QByteArray answer(uint16_t reg0)
{
    Frame f{1, 3, 52};
    for (int r = 0; r < 26; ++r) {
        f.push_back(r == 0 ? reg0 >> 8 : 0);
        f.push_back(r == 0 ? reg0 & 0xFF : r);
    }
    // The CRC must be taken before its own two bytes are appended, while the frame is still 55
    // bytes long.
    const Crc c = crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return bytesOf(f);
}

// clang-format off
void TestProtocol::pollAnswerCheck_data()
{
    QTest::addColumn<QByteArray>("before");   // what the buffer held
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<bool>("good");
    const QByteArray a = answer(1234);
    QByteArray corrupt = a;
    // Byte 20 is the low byte of register 8, since the data starts at byte 3. One flipped bit with
    // the old CRC kept must be enough to fail.
    corrupt[20] = corrupt[20] ^ 0x01;
    QByteArray badCrc = a;
    // Byte 56 is the last of the frame, the high byte of the CRC.
    badCrc[56] = badCrc[56] ^ 0xFF;
    QTest::newRow("answer") << QByteArray() << a << true;
    // Bytes behind a complete answer do not spoil it here, unlike in isPollAnswerFrom, which wants
    // the exact length.
    QTest::newRow("answer with more behind") << QByteArray() << a + hex("00 00") << true;
    QTest::newRow("corrupted data") << QByteArray() << corrupt << false;
    QTest::newRow("corrupted CRC") << QByteArray() << badCrc << false;
    // One noise byte equal to the old address byte must not revive the old answer.
    QTest::newRow("short chunk over an old answer") << a << a.left(1) << false;
    // The buffer still holds a complete valid frame, because the last byte is left over from
    // before. Only the received length of 56 shows that the new answer is short.
    QTest::newRow("56 bytes over an old answer") << a << a.left(56) << false;
    QTest::newRow("exception answer") << a << hex("01 83 02 C0 F1") << false;
}
// clang-format on

void TestProtocol::pollAnswerCheck()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, chunk);
    QFETCH(bool, good);
    uint8_t buffer[256] = {};
    // The new chunk goes over the start of the old contents, so the bytes past its end remain, as
    // in a receive buffer that is used again without clearing.
    std::memcpy(buffer, before.constData(), before.size());
    std::memcpy(buffer, chunk.constData(), chunk.size());
    QCOMPARE(pollAnswerGood(buffer, sizeof buffer, chunk.size()), good);
}

// clang-format off
void TestProtocol::echoCheck_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<bool>("acknowledges");
    // This is the same frame the slot passes to isEchoOf as the request; the other rows are judged
    // against it.
    const QByteArray req = hex("01 06 00 00 00 01 48 0A");
    QTest::newRow("the echo") << req << true;
    QTest::newRow("echo with noise behind") << req + hex("FF") << true;
    // This frame is valid too, with a good CRC, but it answers the write of the low word. Taking
    // it for this echo would confirm the wrong register.
    QTest::newRow("other register") << hex("01 06 00 01 86 9F FA 02") << false;
    QTest::newRow("other value, valid CRC") << bytesOf(writeRequest(1, 0, 0, 2)) << false;
    QTest::newRow("other address, valid CRC") << bytesOf(writeRequest(2, 0, 0, 1)) << false;
    QTest::newRow("bad CRC") << hex("01 06 00 00 00 01 48 0B") << false;
    // Seven of the eight bytes match, and the last CRC byte is missing.
    QTest::newRow("short") << req.left(7) << false;
    // The function code alone proves nothing: 06 in second place of a two-byte chunk is not an
    // acknowledgement.
    QTest::newRow("noise with 06 second") << hex("00 06") << false;
    // An exception carries the function with its high bit set, so 06 comes back as 86 and the
    // write counts as not acknowledged.
    QTest::newRow("exception") << hex("01 86 04 43 A3") << false;
}
// clang-format on

void TestProtocol::echoCheck()
{
    QFETCH(QByteArray, chunk);
    QFETCH(bool, acknowledges);
    QCOMPARE(isEchoOf(reinterpret_cast<const uint8_t *>(chunk.constData()), chunk.size(),
                      writeRequest(1, 0, 0x00, 0x01)),
             acknowledges);
}

// clang-format off
void TestProtocol::sharedLineChecks_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<bool>("pollAnswerFrom1");
    QTest::addColumn<bool>("wholeFrame");
    // In both exception columns -1 means that the chunk is no exception from meter 1 to that
    // function.
    QTest::addColumn<int>("exceptionToRead");    // from meter 1, to function 03
    QTest::addColumn<int>("exceptionToWrite");   // ... to function 06
    // This local hides the answer() function above within the slot; the frame is built from the
    // support registers instead.
    const QByteArray answer = answerFrame(plausibleMeter());
    QByteArray badCrc = answer;
    badCrc[56] = char(badCrc[56] ^ 1);
    QByteArray badCount = answer;
    badCount[2] = 50;
    QTest::newRow("answer of 1") << answer << true << true << -1 << -1;
    // A good answer from another meter is a whole frame but not the one awaited, and this
    // difference is what the two checks are for.
    QTest::newRow("answer of 2") << answerFrame(plausibleMeter(), 2) << false << true << -1 << -1;
    QTest::newRow("answer, bad CRC") << badCrc << false << false << -1 << -1;
    // Cutting to 55 bytes drops the old CRC and withCrc adds a new one, so the frame is whole
    // again at 57 bytes. The byte count of 50 instead of 52 is then the one reason to refuse it.
    QTest::newRow("answer, byte count 50") << withCrc(badCount.left(55)) << false << true << -1 << -1;
    // One byte too many shifts the place where the CRC is looked for, so the chunk is neither a
    // whole frame nor a poll answer.
    QTest::newRow("answer and a byte") << answer + hex("FF") << false << false << -1 << -1;
    QTest::newRow("answer cut short") << answer.left(56) << false << false << -1 << -1;
    QTest::newRow("exception 02 to a read") << hex("01 83 02 C0 F1") << false << true << 2 << -1;
    // 86 is function 06 with the high bit set, so the code 4 is reported to the write and not to
    // the read.
    QTest::newRow("exception 04 to a write") << withCrc(hex("01 86 04")) << false << true << -1 << 4;
    // The frame is whole, but it is addressed from meter 2 and must not fail a request to meter 1.
    QTest::newRow("exception of meter 2") << withCrc(hex("02 83 02")) << false << true << -1 << -1;
    QTest::newRow("exception, bad CRC") << hex("01 83 02 C0 F2") << false << false << -1 << -1;
    QTest::newRow("echo of a write") << hex("01 06 00 00 00 01 48 0A") << false << true << -1 << -1;
    QTest::newRow("one byte") << hex("01") << false << false << -1 << -1;
}
// clang-format on

// A master sharing the line with other meters tells their frames apart.
void TestProtocol::sharedLineChecks()
{
    QFETCH(QByteArray, chunk);
    const auto *c = reinterpret_cast<const uint8_t *>(chunk.constData());
    const size_t n = size_t(chunk.size());
    QTEST(isPollAnswerFrom(c, n, 1), "pollAnswerFrom1");
    QTEST(isWholeFrame(c, n), "wholeFrame");
    // The same chunk is asked about both functions, so an exception to a read cannot pass for one
    // to a write.
    QTEST(exceptionCode(c, n, 1, 0x03), "exceptionToRead");
    QTEST(exceptionCode(c, n, 1, 0x06), "exceptionToWrite");
}

// clang-format off
void TestProtocol::readRules_data()
{
    QTest::addColumn<QByteArray>("regs");   // registers 0 and 1
    QTest::addColumn<int>("rule");
    QTest::addColumn<int>("value");
    // The high word comes first: FFFF FFF6 is -10 as a 32-bit two's complement number.
    QTest::newRow("s32 -10") << hex("FFFF FFF6") << int(ReadRule::S32) << -10;
    QTest::newRow("s32 99999") << hex("0001 869F") << int(ReadRule::S32) << 99999;
    // 9D is 157 unsigned, and 157 - 256 = -99. The 55 in the high byte must have no effect.
    QTest::newRow("s8 low 9D, high ignored") << hex("559D 0000") << int(ReadRule::S8Low) << -99;
    QTest::newRow("u8 low, high ignored") << hex("FF01 0000") << int(ReadRule::U8Low) << 1;
    // All 16 bits count and there is no sign, so FFFE is 65534 and not -2.
    QTest::newRow("u16") << hex("FFFE 0000") << int(ReadRule::U16) << 65534;
}
// clang-format on

void TestProtocol::readRules()
{
    QFETCH(QByteArray, regs);
    QFETCH(int, rule);
    QFETCH(int, value);
    // The header gives a byte count of 52 but just four data bytes follow. That is enough, because
    // register 0 is read and the widest rule takes two registers.
    QByteArray a = hex("01 03 34") + regs;
    QCOMPARE(readRegister(reinterpret_cast<const uint8_t *>(a.constData()), 0, ReadRule(rule)),
             value);
}

// clang-format off
void TestProtocol::displayText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<char>("sep");
    QTest::addColumn<QString>("text");
    QTest::newRow("12.3") << 12.3 << '.' << "12.3";
    QTest::newRow("-5") << -5.0 << '.' << "-5";
    QTest::newRow("0.5") << 0.5 << '.' << "0.5";
    QTest::newRow("-9.9") << -99 / 10.0 << '.' << "-9.9";
    QTest::newRow("-1") << -10 / 10.0 << '.' << "-1";
    QTest::newRow("zero") << 0.0 << '.' << "0";
    QTest::newRow("0.07") << 7 / 100.0 << '.' << "0.07";
    QTest::newRow("comma") << 12.3 << ',' << "12,3";
    // The text is cut after seven characters, not rounded, so the last two digits are lost.
    QTest::newRow("cut to 7") << 123456789.0 << '.' << "1234567";
    // The separator is the seventh character, and it stays although no digit follows it.
    QTest::newRow("trailing separator stays") << 123456.7 << '.' << "123456.";
    // The minus takes one of the seven characters, which leaves six digits.
    QTest::newRow("largest s32 / 10") << -214748364.8 << '.' << "-214748";
    // Written out, the value is 0.0000001, and the cut at seven characters drops the 1. An
    // exponent form would have given a misleading short text.
    QTest::newRow("no exponent") << 1e-7 << '.' << "0.00000";
    // The sum is slightly above 0.3 in binary. At 15 significant digits the excess disappears,
    // where 17 would show it.
    QTest::newRow("15 digits") << 0.1 + 0.2 << '.' << "0.3";
}
// clang-format on

void TestProtocol::displayText()
{
    QFETCH(double, value);
    QFETCH(char, sep);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(acm::displayText(value, sep)), text);
}

// clang-format off
void TestProtocol::measuredText_data()
{
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("dp");
    QTest::addColumn<int>("alarm");
    QTest::addColumn<QString>("text");
    QTest::newRow("dp 1 scales") << 123 << 1 << 0 << "12.3";
    QTest::newRow("dp 0") << 123 << 0 << 0 << "123";
    // A dp of 2 leaves the number as it is; it does not divide by 100.
    QTest::newRow("dp 2 does not scale") << 123 << 2 << 0 << "123";
    QTest::newRow("99999") << 99999 << 0 << 0 << "99999";
    QTest::newRow("above 99999") << 100000 << 0 << 0 << "Disph";
    QTest::newRow("-19999") << -19999 << 0 << 0 << "-19999";
    QTest::newRow("below -19999") << -20000 << 0 << 0 << "Displ";
    // The limit is checked after scaling and is inclusive: 999990 becomes 99999.0 and is still
    // shown, while one raw step more gives Disph.
    QTest::newRow("dp 1, 99999.0") << 999990 << 1 << 0 << "99999";
    QTest::newRow("dp 1, 99999.1") << 999991 << 1 << 0 << "Disph";
    QTest::newRow("dp 1, -19999.1") << -199991 << 1 << 0 << "Displ";
    QTest::newRow("alarm 3 wins") << 123 << 1 << 3 << "Acder";
    // Alarm 3 is decided before the range: this raw value alone would read Disph.
    QTest::newRow("alarm 3 over Disph") << 200000 << 0 << 3 << "Acder";
}
// clang-format on

void TestProtocol::measuredText()
{
    QFETCH(int, raw);
    QFETCH(int, dp);
    QFETCH(int, alarm);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(acm::measuredText(raw, dp, alarm, '.')), text);
}

// clang-format off
void TestProtocol::bar_data()
{
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("position");
    QTest::newRow("0") << 0 << 0;
    // The position is half the raw value with the remainder dropped: 41 gives 20.
    QTest::newRow("odd rounds down") << 41 << 20;
    QTest::newRow("150") << 150 << 75;
    QTest::newRow("200") << 200 << 100;
    // 201 halves to 100 by dropping the remainder; larger values are held at 100.
    QTest::newRow("201") << 201 << 100;
    QTest::newRow("65535") << 65535 << 100;
    // Multiplying the largest 32-bit number before dividing would overflow, so the result must be
    // reached without that.
    QTest::newRow("no overflow") << 0x7FFFFFFF << 100;
}
// clang-format on

void TestProtocol::bar()
{
    QFETCH(int, raw);
    QFETCH(int, position);
    QCOMPARE(barPosition(raw), position);
}

// clang-format off
void TestProtocol::entry_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("text");
    QTest::addColumn<char>("sep");
    QTest::addColumn<QVariant>("value");   // invalid: not a number
    const QVariant no;
    QTest::newRow("AL-HL in range") << "AL-HL" << "123.4" << '.' << QVariant(1234);
    // 10000 in tenths is 100000, above the highest raw value, so typed text is clamped to 99999
    // and not refused.
    QTest::newRow("AL-HL above") << "AL-HL" << "10000" << '.' << QVariant(99999);
    QTest::newRow("AL-HL below") << "AL-HL" << "-2000" << '.' << QVariant(-19999);
    QTest::newRow("HI.OFF -5") << "HI.OFF" << "-5" << '.' << QVariant(-50);
    // HI.OFF has 0 as its highest value, so a positive entry becomes 0.
    QTest::newRow("HI.OFF 3 clamps to 0") << "HI.OFF" << "3" << '.' << QVariant(0);
    QTest::newRow("T.SRNP 0.5") << "T.SRNP" << "0.5" << '.' << QVariant(50);
    // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4, while 2.51 is past the tie
    // and gives 3.
    QTest::newRow("T.RUG 2.5 to even") << "T.RUG" << "2.5" << '.' << QVariant(2);
    QTest::newRow("T.RUG 3.5 to even") << "T.RUG" << "3.5" << '.' << QVariant(4);
    QTest::newRow("T.RUG 2.51") << "T.RUG" << "2.51" << '.' << QVariant(3);
    QTest::newRow("exact decimal halves") << "HI.DEL" << "0.25" << '.' << QVariant(2);
    // 0.15 in tenths is 1.5, a tie that goes up to the even 2, whereas 0.25 above goes down to 2.
    QTest::newRow("1.15 is a half") << "LO.DEL" << "0.15" << '.' << QVariant(2);
    QTest::newRow("DP 7") << "DP" << "7" << '.' << QVariant(1);
    QTest::newRow("T.ERIT 75") << "T.ERIT" << "75" << '.' << QVariant(60);
    // A missing digit before the point is allowed. The result is 0 because 0.5 is a tie and 0 is
    // even.
    QTest::newRow("leading point") << "T.RUG" << ".5" << '.' << QVariant(0);
    QTest::newRow("trailing point") << "T.RUG" << "5." << '.' << QVariant(5);
    QTest::newRow("exponent") << "T.RUG" << "1e1" << '.' << QVariant(10);
    QTest::newRow("blanks") << "T.RUG" << " 7 " << '.' << QVariant(7);
    QTest::newRow("comma separator") << "T.SRNP" << "0,25" << ',' << QVariant(25);
    QTest::newRow("huge") << "AL-HL" << "99999999999999999999999" << '.' << QVariant(99999);
    QTest::newRow("huge negative") << "AL-HL" << "-99999999999999999999999" << '.' << QVariant(-19999);
    QTest::newRow("tiny") << "AL-HL" << "0.000000000000000000001" << '.' << QVariant(0);
    // The fraction pushes the digit 100002 places down and the exponent raises it by 1000000, so
    // the number is still huge and clamps to the top. Dropping the far digits before applying the
    // exponent would give 0.
    QTest::newRow("long fraction, large exponent")
        << "AL-HL" << QStringLiteral("0.") + QString(100001, '0') + QStringLiteral("1e1000000") << '.' << QVariant(99999);
    // The exponent itself does not fit a 32-bit integer; it must saturate, since a wrapped one
    // could turn a huge number into a small one.
    QTest::newRow("exponent past any length") << "AL-HL" << "1e99999999999999999999" << '.' << QVariant(99999);
    QTest::newRow("empty") << "T.RUG" << "" << '.' << no;
    QTest::newRow("lone minus") << "T.RUG" << "-" << '.' << no;
    QTest::newRow("lone point") << "T.RUG" << "." << '.' << no;
    QTest::newRow("two points") << "T.RUG" << "1.2.3" << '.' << no;
    // The point is accepted under a comma locale as well: 1.5 is read as one and a half and rounds
    // to the even 2. Read as a thousands mark it would give 15.
    QTest::newRow("point where comma is the separator") << "T.RUG" << "1.5" << ',' << QVariant(2);
    QTest::newRow("point under a comma locale") << "T.SRNP" << "0.5" << ',' << QVariant(50);
    QTest::newRow("comma under a comma locale") << "HI.DEL" << "1,5" << ',' << QVariant(15);
    // The reverse does not hold: a comma counts only where it is the separator.
    QTest::newRow("comma where the point is the separator") << "T.RUG" << "1,5" << '.' << no;
    // A point and a comma together are refused in either order, so neither is ever taken for a
    // grouping mark.
    QTest::newRow("point and comma") << "AL-HL" << "1.5,5" << ',' << no;
    QTest::newRow("comma and point") << "AL-HL" << "1,5.5" << ',' << no;
    QTest::newRow("two commas") << "AL-HL" << "1,2,3" << ',' << no;
    QTest::newRow("minus inside") << "T.RUG" << "1-2" << '.' << no;
    QTest::newRow("bare exponent") << "T.RUG" << "1e" << '.' << no;
    QTest::newRow("format text") << "T.RUG" << "%s%n" << '.' << no;
}
// clang-format on

void TestProtocol::entry()
{
    QFETCH(QString, selector);
    QFETCH(QString, text);
    QFETCH(char, sep);
    QFETCH(QVariant, value);
    const RegisterRow *row = rowForSelector(selector.toStdString());
    // An unknown selector gives a null row. QVERIFY leaves the slot at that point, before the row
    // is dereferenced below.
    QVERIFY(row);
    const auto v = entryValue(*row, text.toStdString(), sep);
    // Presence is compared first, so a refusal where a number was expected fails here, and the
    // value is read only when there is one.
    QCOMPARE(v.has_value(), value.isValid());
    if (v)
        QCOMPARE(*v, value.toInt());
}

void TestProtocol::everyCodeHasOneRow()
{
    for (int code = 0; code < CodeCount; ++code) {
        int rows = 0;
        // The comparison adds 1 for a match and 0 otherwise, so a code missing from the table and
        // a code listed twice both fail the check for exactly one.
        for (int k = 0; k < RegisterRowCount; ++k)
            rows += Registers[k].code == code;
        QCOMPARE(rows, 1);
    }
}

// No application object is created for these tests, so code under test here must not depend on
// one, such as on an event loop.
QTEST_APPLESS_MAIN(TestProtocol)
#include "test_protocol.moc"
