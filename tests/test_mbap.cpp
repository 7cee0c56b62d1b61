// Modbus TCP framing and the names of network ports, without a network.
#include "protocol/mbap.h"
#include "tests/support/meter_registers.h"

#include <QtTest>

using namespace acm;

// QFETCH and addColumn carry values in a QVariant, which needs these enums known as metatypes. The
// macro has to stand outside any namespace and ahead of the tables that use the types, with the
// name fully qualified.
Q_DECLARE_METATYPE(acm::MbapVerdict)
Q_DECLARE_METATYPE(acm::PortName::Kind)

namespace {

// No copy is made: the result points into the array and is good only as long as that array is
// neither changed nor destroyed.
const uint8_t *u8(const QByteArray &b)
{
    return reinterpret_cast<const uint8_t *>(b.constData());
}

// A Modbus TCP frame: transaction 0x1234 unless given, protocol 0, the
// length counted from the unit id and PDU.
QByteArray mbap(const QByteArray &unitAndPdu, uint16_t transaction = 0x1234, uint16_t protocol = 0,
                int length = -1)
{
    // A negative length means the true one. A given length is written as it is, even when it
    // disagrees with the bytes that follow, which is how rows build headers that lie.
    const int n = length < 0 ? int(unitAndPdu.size()) : length;
    QByteArray f;
    // The header's three fields go high byte first, unlike the RTU CRC: 0x1234 becomes 12 34.
    f.append(char(transaction >> 8)).append(char(transaction & 0xFF));
    f.append(char(protocol >> 8)).append(char(protocol & 0xFF));
    f.append(char(n >> 8)).append(char(n & 0xFF));
    return f + unitAndPdu;
}

// The PDU of a whole poll answer from the meter at unit 1.
QByteArray pollAnswerBody()
{
    // Modbus TCP carries no CRC, so its two bytes are dropped: 57 bytes become 55, still starting
    // with the unit id.
    const QByteArray rtu = answerFrame(plausibleMeter(), 1);
    return rtu.left(rtu.size() - 2);
}

}   // namespace

// The slots ending in _data fill the tables for their namesakes; answerBackToRtu has no table and
// runs once, as one path through several functions.
class TestMbap : public QObject {
    Q_OBJECT
private slots:
    void requestFromRtu_data();
    void requestFromRtu();
    void frameLength_data();
    void frameLength();
    void answers_data();
    void answers();
    void answerBackToRtu();
    void portNames_data();
    void portNames();
    void portNameErrors_data();
    void portNameErrors();
};

// The 8 bytes of an RTU request lose their CRC and gain a 6-byte header, which makes 12. The
// length field reads 6, as it counts the unit id and what follows it but not the header's fields
// before it.
void TestMbap::requestFromRtu_data()
{
    QTest::addColumn<QByteArray>("rtu");
    QTest::addColumn<int>("transaction");
    QTest::addColumn<QByteArray>("expected");   // empty: refused
    QTest::newRow("poll, address 1")
        << bytesOf(pollRequest(1)) << 1 << hex("00 01 00 00 00 06 01 03 00 00 00 1A");
    QTest::newRow("poll, address 247, id wraps high")
        << bytesOf(pollRequest(247)) << 0xFFFF << hex("FF FF 00 00 00 06 F7 03 00 00 00 1A");
    QTest::newRow("write, address 2") << bytesOf(writeRequest(2, 1, 0x86, 0x9F)) << 0x0102
                                      << hex("01 02 00 00 00 06 02 06 00 01 86 9F");
    // Byte 7 is the last of the CRC, so the request itself is intact. It must still be refused:
    // the frame sent on has no CRC, and nothing behind this point could notice the damage.
    QByteArray badCrc = bytesOf(pollRequest(1));
    badCrc[7] = char(badCrc[7] ^ 1);
    QTest::newRow("bad CRC is not sent") << badCrc << 1 << QByteArray();
    QTest::newRow("too short to be a frame") << hex("01 03 C4") << 1 << QByteArray();
}

void TestMbap::requestFromRtu()
{
    QFETCH(QByteArray, rtu);
    QFETCH(int, transaction);
    QFETCH(QByteArray, expected);
    const auto f = mbapFromRtu(uint16_t(transaction), u8(rtu), size_t(rtu.size()));
    if (expected.isEmpty()) {
        QVERIFY(!f);
        return;
    }
    // QVERIFY leaves the test when it fails, so the result is never dereferenced while empty.
    QVERIFY(f);
    QCOMPARE(hexOf(bytesOf(*f)), hexOf(expected));
}

// There are three kinds of result: 0 asks for more bytes, a positive number is the size of the
// whole frame, and -1 says that no further bytes can make this a frame. A reader has to tell 0
// from -1, or it would wait forever on a broken stream.
void TestMbap::frameLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");
    QTest::newRow("header not yet whole") << hex("00 01 00 00 00") << 0;
    QTest::newRow("echo of a write") << mbap(hex("01 06 00 01 86 9F")) << 12;
    // Only 8 bytes are here, but the header promises 6 + 53 = 59. The length is known before the
    // frame is complete, so a caller still has to compare it with what it holds.
    QTest::newRow("length counts beyond the bytes here") << mbap(hex("01 03"), 1, 0, 53) << 59;
    QTest::newRow("protocol id 1") << mbap(hex("01 06 00 01 86 9F"), 1, 1) << -1;
    // The length counts the unit id, so 1 leaves no room for a function code.
    QTest::newRow("length 1: no function") << mbap(hex("01"), 1, 0, 1) << -1;
    // 6 + 254 = 260 is the largest Modbus TCP frame; the next row is one byte past it.
    QTest::newRow("length 254: 260 bytes in all") << mbap(hex("01 03"), 1, 0, 254) << 260;
    QTest::newRow("length 255: 261 bytes") << mbap(hex("01 03"), 1, 0, 255) << -1;
    QTest::newRow("length 0xFFFF") << mbap(hex("01 03"), 1, 0, 0xFFFF) << -1;
}

void TestMbap::frameLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    QCOMPARE(mbapFrameLength(u8(bytes), size_t(bytes.size())), long(length));
}

// Every row is judged as the answer to transaction 0x1234 at unit 1, the defaults of mbap() and of
// the poll body, so a row names only what it gets wrong.
void TestMbap::answers_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<MbapVerdict>("verdict");
    const QByteArray body = pollAnswerBody();
    QTest::newRow("poll answer") << mbap(body) << MbapVerdict::Good;
    QTest::newRow("write echo") << mbap(hex("01 06 00 01 86 9F")) << MbapVerdict::Good;
    QTest::newRow("exception, passed on for the window to refuse")
        << mbap(hex("01 83 02")) << MbapVerdict::Good;
    // One below the awaited transaction, as a late answer to the request before would be; its
    // contents are faultless.
    QTest::newRow("stale transaction") << mbap(body, 0x1233) << MbapVerdict::StaleTransaction;
    // QByteArray(1, 2) is one byte of value 2, put in place of the unit id.
    QTest::newRow("another unit") << mbap(QByteArray(1, 2) + body.mid(1)) << MbapVerdict::WrongUnit;
    QTest::newRow("protocol id 1") << mbap(body, 0x1234, 1) << MbapVerdict::NotModbus;
    // The field says 54 while 55 bytes follow, so header and frame disagree before the PDU is
    // looked at.
    QTest::newRow("length field one short")
        << mbap(body, 0x1234, 0, int(body.size()) - 1) << MbapVerdict::BadLength;
    // Here the length field is right for the 40 bytes sent, but the byte count inside still
    // promises 52 data bytes. Only the check of the PDU can find that.
    QTest::newRow("answer cut, length tells the cut")
        << mbap(body.left(40)) << MbapVerdict::LyingPdu;
    // The third byte is the byte count; 50 replaces 52 while all the data stays.
    QTest::newRow("byte count 50 in a 52-byte answer")
        << mbap(body.left(2) + char(50) + body.mid(3)) << MbapVerdict::LyingPdu;
    QTest::newRow("echo with a byte more")
        << mbap(hex("01 06 00 01 86 9F 00")) << MbapVerdict::LyingPdu;
    QTest::newRow("exception with a byte more")
        << mbap(hex("01 83 02 00")) << MbapVerdict::LyingPdu;
    // 6 + 2 + 253 = 261, one more than the largest frame.
    QTest::newRow("261 bytes") << mbap(hex("01 10") + QByteArray(253, '\0'))
                               << MbapVerdict::TooLong;
    // One unit byte and no function: 7 bytes whose length field of 1 is true but too small for an
    // answer.
    QTest::newRow("header only") << mbap(QByteArray(1, 1)) << MbapVerdict::BadLength;
}

void TestMbap::answers()
{
    QFETCH(QByteArray, frame);
    QFETCH(MbapVerdict, verdict);
    QCOMPARE(checkMbapAnswer(u8(frame), size_t(frame.size()), 0x1234, 1), verdict);
}

void TestMbap::answerBackToRtu()
{
    // The window's own checks hold unchanged on what the gateway answered.
    const QByteArray answer = mbap(pollAnswerBody());
    // The conversion drops the 6-byte header and works out a new CRC, so the result has to equal
    // the meter's own RTU answer byte for byte, all 57 of them.
    const Frame rtu = rtuFromMbap(u8(answer), size_t(answer.size()));
    QCOMPARE(hexOf(bytesOf(rtu)), hexOf(answerFrame(plausibleMeter(), 1)));
    QVERIFY(isPollAnswerFrom(rtu.data(), rtu.size(), 1));

    const Frame write = writeRequest(1, 1, 0x86, 0x9F);
    const QByteArray echo = mbap(hex("01 06 00 01 86 9F"));
    const Frame echoRtu = rtuFromMbap(u8(echo), size_t(echo.size()));
    QVERIFY(isEchoOf(echoRtu.data(), echoRtu.size(), write));

    const QByteArray exception = mbap(hex("01 83 02"));
    const Frame exceptionRtu = rtuFromMbap(u8(exception), size_t(exception.size()));
    // The last two arguments are the unit and the function asked. The answer's function is 0x83,
    // which is 3 with the high bit set, and the byte after it is the code, 2.
    QCOMPARE(exceptionCode(exceptionRtu.data(), exceptionRtu.size(), 1, 3), 2);
    // An exception must not pass for a write's confirmation.
    QVERIFY(!isEchoOf(exceptionRtu.data(), exceptionRtu.size(), write));
}

// The kind is checked in every row, the host and port only in good ones, so their values in
// refused rows are mere fillers. A refused name still gets a kind: with an unknown scheme it is
// ModbusTcp, not Serial.
void TestMbap::portNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<PortName::Kind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("good");
    const auto S = PortName::Serial, T = PortName::ModbusTcp, R = PortName::RtuOverTcp;
    QTest::newRow("COM1") << "COM1" << S << "" << 0 << true;
    QTest::newRow("serial path") << "/dev/ttyUSB0" << S << "" << 0 << true;
    QTest::newRow("tcp, port 502 by default") << "tcp://gw.plant" << T << "gw.plant" << 502 << true;
    QTest::newRow("tcp IPv4 with port")
        << "tcp://127.0.0.1:5020" << T << "127.0.0.1" << 5020 << true;
    // The brackets only keep the address's colons apart from the port's, so they are not part of
    // the host.
    QTest::newRow("tcp IPv6") << "tcp://[::1]:1502" << T << "::1" << 1502 << true;
    QTest::newRow("tcp IPv6, default port") << "tcp://[fe80::1]" << T << "fe80::1" << 502 << true;
    // The zone stays in the host, since a link-local address alone does not say which interface to
    // use.
    QTest::newRow("IPv6 link-local with its zone")
        << "tcp://[fe80::1%eth0]:1502" << T << "fe80::1%eth0" << 1502 << true;
    QTest::newRow("IPv6 zone by number")
        << "rtu+tcp://[fe80::2%3]:4001" << R << "fe80::2%3" << 4001 << true;
    QTest::newRow("IPv6 zone empty") << "tcp://[fe80::1%]:1502" << T << "" << 0 << false;
    // The zone has 16 characters; a Linux interface name holds at most 15.
    QTest::newRow("IPv6 zone past an interface name's length")
        << "tcp://[fe80::1%abcdefghijklmnop]:1502" << T << "" << 0 << false;
    QTest::newRow("IPv6 zone with a blank")
        << "tcp://[fe80::1%et h0]:1502" << T << "" << 0 << false;
    QTest::newRow("rtu+tcp") << "rtu+tcp://serial-server:4001" << R << "serial-server" << 4001
                             << true;
    QTest::newRow("port 65535") << "tcp://h:65535" << T << "h" << 65535 << true;
    QTest::newRow("no host") << "tcp://:502" << T << "" << 0 << false;
    QTest::newRow("nothing at all") << "tcp://" << T << "" << 0 << false;
    QTest::newRow("port 0") << "tcp://h:0" << T << "" << 0 << false;
    QTest::newRow("port 65536") << "tcp://h:65536" << T << "" << 0 << false;
    QTest::newRow("port empty") << "tcp://h:" << T << "" << 0 << false;
    // Many number parsers take a leading plus sign, so the digits need a check of their own.
    QTest::newRow("port with a sign") << "tcp://h:+502" << T << "" << 0 << false;
    QTest::newRow("port not a number") << "tcp://h:modbus" << T << "" << 0 << false;
    // Only tcp has a default port, 502; for RTU over TCP the port has to be given.
    QTest::newRow("rtu+tcp without a port") << "rtu+tcp://h" << R << "" << 0 << false;
    QTest::newRow("unknown scheme") << "udp://h:502" << T << "" << 0 << false;
    QTest::newRow("scheme in capitals") << "TCP://h" << T << "" << 0 << false;
    QTest::newRow("IPv6 without brackets") << "tcp://::1:502" << T << "" << 0 << false;
    QTest::newRow("IPv6 not closed") << "tcp://[::1:502" << T << "" << 0 << false;
    QTest::newRow("a path after the port") << "tcp://h:502/x" << T << "" << 0 << false;
    QTest::newRow("blank in the host") << "tcp://my host" << T << "" << 0 << false;
}

// The texts are fragments to be found in the error, not whole messages, so the wording around them
// may change without breaking a row.
void TestMbap::portNameErrors_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says");
    QTest::newRow("IPv6 without brackets") << "tcp://::1:502"
                                           << "an IPv6 address goes in brackets: tcp://[::1]:502";
    QTest::newRow("IPv6 without brackets or port")
        << "rtu+tcp://fe80::1"
        << "an IPv6 address goes in brackets: rtu+tcp://[::1]:502";
    // Two colons alone do not make an IPv6 address: this name must be told about its port, and
    // advice on brackets would mislead.
    QTest::newRow("two ports, no IPv6") << "tcp://h:502:3"
                                        << "port";
    QTest::newRow("no host") << "tcp://:502"
                             << "no host given";
}

// What a malformed name is told, for the line on stderr or in the log.
void TestMbap::portNameErrors()
{
    QFETCH(QString, name);
    QFETCH(QString, says);
    const PortName p = parsePortName(name.toStdString());
    QVERIFY2(QString::fromStdString(p.error).contains(says), p.error.c_str());
    // This works the other way round too: a row that does not expect the advice on brackets fails
    // if the error gives it.
    QVERIFY(!QString::fromStdString(p.error).contains(QLatin1String("brackets")) ||
            says.contains(QLatin1String("brackets")));
}

void TestMbap::portNames()
{
    QFETCH(QString, name);
    QFETCH(PortName::Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, good);
    const PortName p = parsePortName(name.toStdString());
    QCOMPARE(p.kind, kind);
    // An empty error is the sign of success, so a parser that refuses a name has to fill it in.
    QCOMPARE(p.error.empty(), good);
    if (good) {
        QCOMPARE(QString::fromStdString(p.host), host);
        QCOMPARE(int(p.port), port);
    }
}

// Names are only parsed, never looked up or connected to, so the tests run without an application
// object.
QTEST_APPLESS_MAIN(TestMbap)
#include "test_mbap.moc"
