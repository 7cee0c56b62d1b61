// The rules a master of the line lives by, each a table of cases: the
// requests it builds, how long an answer is, what a chunk is to the
// request in flight, the link tracker's changes and the say-once rule.
#include "protocol/frame.h"
#include "protocol/link_tracker.h"
#include "protocol/modbus_rules.h"
#include "protocol/said_once.h"
#include "tests/support/meter_registers.h"

#include <QtTest>

using namespace acm;

namespace {

// A frame from hex without its CRC, with a good CRC appended.
QByteArray framed(const char *hexWithoutCrc)
{
    // The CRC is worked out over the bytes before it and appended with c.first sent first, so a
    // row can hold deliberately odd contents and still pass the CRC check. What is then judged is
    // the contents, not the checksum.
    QByteArray f = QByteArray::fromHex(hexWithoutCrc);
    const Crc c = crc(reinterpret_cast<const uint8_t *>(f.constData()), size_t(f.size()));
    return f + char(c.first) + char(c.second);
}

// The pointer borrows the array's own bytes: it holds only while that array lives unchanged, so a
// temporary may be passed only within the one call that uses it.
const uint8_t *u8(const QByteArray &b)
{
    return reinterpret_cast<const uint8_t *>(b.constData());
}

}   // namespace

// Qt Test pairs each slot with the one of the same name ending in _data, and runs the test once
// per row of that table. The class holds no state, so rows and tests do not depend on each other.
class TestMasterRules : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void expectedLength_data();
    void expectedLength();
    void frameLength_data();
    void frameLength();
    void exceptionNames_data();
    void exceptionNames();
    void judge_data();
    void judge();
    void linkTracker_data();
    void linkTracker();
    void saidOnce_data();
    void saidOnce();
};

// Only the first row spells out the CRC bytes as literals. The others set one builder against
// another, or against framed(), and so lean on that shared CRC code.
void TestMasterRules::requests_data()
{
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("read 26 from 0") << bytesOf(readRequest(1, 0, 26))
                                    << QByteArray::fromHex("0103000000"
                                                           "1AC401");
    QTest::newRow("read, the poll's bytes")
        << bytesOf(readRequest(1, 0, 26)) << bytesOf(pollRequest(1));
    // writeRequest takes the value as two bytes, high then low, while writeSingleRequest takes one
    // word: 45 is 0x002D, hence 0, 45.
    QTest::newRow("write single, the window's write")
        << bytesOf(writeSingleRequest(7, 20, 45)) << bytesOf(writeRequest(7, 20, 0, 45));
    // 0xFFFB is -5 as a signed 16-bit word; it has to reach the wire unchanged, as FF FB.
    QTest::newRow("write single, a negative word")
        << bytesOf(writeSingleRequest(1, 2, 0xFFFB)) << framed("01060002FFFB");
    // Two registers from 0: the count is 0002, the byte count 04, then the words in the order
    // given. With the high word first, 0x00011175 is 70005.
    QTest::newRow("write multiple, a 32-bit setting")
        << bytesOf(writeMultipleRequest(1, 0, {0x0001, 0x1175}))
        << framed("011000000002040001"
                  "1175");
}

void TestMasterRules::requests()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);
    QCOMPARE(built.toHex(' '), expected.toHex(' '));
    // Equality alone would pass if both builders shared a mistake, so the built frame is also
    // checked as a whole frame by itself.
    QVERIFY(isWholeFrame(u8(built), size_t(built.size())));
}

// A register answer takes 5 bytes besides its data (address, function, byte count, two of CRC) and
// 2 per register: 125 registers give 255, 2 give 9. A result of 0 means that no length can be
// foretold, so a caller must not take it for an empty answer.
void TestMasterRules::expectedLength_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("length");
    QTest::newRow("the poll") << bytesOf(pollRequest(1)) << AnswerLength;
    QTest::newRow("read of 125") << bytesOf(readRequest(1, 0, 125)) << 255;
    // 126 registers would need 257 bytes, more than the 256 a Modbus RTU frame may have.
    QTest::newRow("read of 126: none such") << bytesOf(readRequest(1, 0, 126)) << 0;
    QTest::newRow("read of 0: none such") << bytesOf(readRequest(1, 0, 0)) << 0;
    QTest::newRow("input registers") << framed("010400000002") << 9;
    QTest::newRow("write single: its echo") << bytesOf(writeSingleRequest(1, 3, 1)) << 8;
    QTest::newRow("write multiple") << bytesOf(writeMultipleRequest(1, 0, {1, 2})) << 8;
    QTest::newRow("coils: not known") << framed("010100000008") << 0;
    QTest::newRow("too short") << QByteArray::fromHex("0103") << 0;
}

void TestMasterRules::expectedLength()
{
    QFETCH(QByteArray, request);
    QTEST(int(expectedAnswerLength(u8(request), size_t(request.size()))), "length");
}

// The two lengths answer different questions. The first is read from the leading bytes and tells
// how long the frame will be; the second is nonzero only once that many bytes are there and their
// CRC fits.
void TestMasterRules::frameLength_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<int>("begun");      // answerFrameLength
    QTest::addColumn<int>("complete");   // completeAnswerLength
    // 26 registers make 52 data bytes, and with 3 bytes before them and 2 of CRC the answer is 57.
    const QByteArray poll = answerFrame(plausibleMeter(), 1);
    QTest::newRow("a whole poll answer") << poll << 57 << 57;
    // Bytes after the frame change neither result, so the length also tells where the rest of the
    // chunk starts.
    QTest::newRow("a poll answer and more") << poll + "\x01\x02" << 57 << 57;
    QTest::newRow("half a poll answer") << poll.left(30) << 57 << 0;
    // The byte count is the third byte, so after two the length of a read's answer is still open.
    QTest::newRow("two bytes: no count yet") << poll.left(2) << 0 << 0;
    QByteArray bad = poll;
    // Byte 10 lies in the data, not in the header, so the announced length stays 57 and only the
    // complete length drops to 0.
    bad[10] = char(bad[10] ^ 1);
    QTest::newRow("a bad CRC") << bad << 57 << 0;
    QTest::newRow("an exception") << framed("018302") << 5 << 5;
    QTest::newRow("a write's echo") << bytesOf(writeSingleRequest(1, 2, 3)) << 8 << 8;
    QTest::newRow("a multiple write's answer") << framed("011000000002") << 8 << 8;
    // An answer with coils carries its own byte count, here 1, which gives 3 + 1 + 2 = 6, although
    // the length could not be foretold from the request.
    QTest::newRow("coils") << framed("01010155") << 6 << 6;
    QTest::newRow("a function it does not know") << framed("012B0E01") << 0 << 0;
}

void TestMasterRules::frameLength()
{
    QFETCH(QByteArray, chunk);
    QTEST(int(answerFrameLength(u8(chunk), size_t(chunk.size()))), "begun");
    QTEST(int(completeAnswerLength(u8(chunk), size_t(chunk.size()))), "complete");
}

// Code 7 stands here for a code without a name of its own: it must yield the fallback text, not an
// empty string.
void TestMasterRules::exceptionNames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("1") << 1 << "illegal function";
    QTest::newRow("2") << 2 << "illegal data address";
    QTest::newRow("3") << 3 << "illegal data value";
    QTest::newRow("4") << 4 << "server device failure";
    QTest::newRow("6") << 6 << "server device busy";
    QTest::newRow("10") << 10 << "gateway path unavailable";
    QTest::newRow("11") << 11 << "gateway target device failed to respond";
    QTest::newRow("7") << 7 << "unknown code";
}

void TestMasterRules::exceptionNames()
{
    QFETCH(int, code);
    QTEST(QString::fromLatin1(exceptionName(code)), "name");
}

// The rows with a wrong answer carry a good CRC, made by framed(), because a bad one would be
// judged Garbled before the contents counted. The reason is compared word for word and is empty
// for every kind but Wrong.
void TestMasterRules::judge_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("why");
    const QByteArray poll = bytesOf(pollRequest(1));
    const QByteArray answer = answerFrame(plausibleMeter(), 1);
    const QByteArray write = bytesOf(writeSingleRequest(1, 2, 0xFFFB));
    QTest::newRow("the poll's answer") << poll << answer << int(AnswerFit::Answer) << "";
    QTest::newRow("an exception") << poll << framed("018302") << int(AnswerFit::Exception) << "";
    // The first 55 of 57 bytes are the answer without its CRC; framed() adds a new one after the
    // function byte is changed.
    QByteArray f4 = answer.left(55);
    f4[1] = 0x04;
    QTest::newRow("function 04") << poll << framed(f4.toHex().constData()) << int(AnswerFit::Wrong)
                                 << "function 04 instead of 03";
    // 0x32 is 50 bytes, so 25 registers, and exactly 50 data bytes follow: the frame agrees with
    // itself but not with the request for 26.
    QTest::newRow("25 registers") << poll
                                  << framed(("010332" + answer.mid(3, 50).toHex()).constData())
                                  << int(AnswerFit::Wrong) << "25 registers instead of 26";
    // 0x36 is 54 bytes, so 27 registers: the 52 real data bytes and one zero register to fill the
    // count.
    QTest::newRow("27 registers")
        << poll << framed(("010336" + answer.mid(3, 52).toHex() + "0000").constData())
        << int(AnswerFit::Wrong) << "27 registers instead of 26";
    // 0x34 promises 52 bytes but 50 follow. The count by itself matches the request, so only a
    // comparison with the frame's real size finds this one.
    QTest::newRow("a count that lies")
        << poll << framed(("010334" + answer.mid(3, 50).toHex()).constData())
        << int(AnswerFit::Wrong)
        << "26 registers instead of 26 (a byte count that disagrees with the frame)";
    QTest::newRow("the write's echo") << write << write << int(AnswerFit::Answer) << "";
    QTest::newRow("an echo of another value")
        << write << bytesOf(writeSingleRequest(1, 2, 0xFFFA)) << int(AnswerFit::Wrong)
        << "an echo that differs from the write";
    // The same bytes coming back mean different things: for a single write they are the proper
    // answer, for a read they are only the request heard again and hold no registers.
    QTest::newRow("the poll itself, echoed by the line")
        << poll << poll << int(AnswerFit::Echo) << "";
    // The frame is whole and good, but its address is 2 where 1 was asked; it is kept apart from
    // Wrong, which is for answers from the right address.
    QTest::newRow("another meter's answer")
        << poll << answerFrame(plausibleMeter(), 2) << int(AnswerFit::Foreign) << "";
    QByteArray bad = answer;
    bad[20] = char(bad[20] ^ 1);
    QTest::newRow("a bad CRC") << poll << bad << int(AnswerFit::Garbled) << "";
    QTest::newRow("cut short") << poll << answer.left(40) << int(AnswerFit::Garbled) << "";
    const QByteArray multiple = bytesOf(writeMultipleRequest(1, 0, {1, 0x1175}));
    QTest::newRow("a multiple write's answer")
        << multiple << framed("011000000002") << int(AnswerFit::Answer) << "";
    // The function and the count of 2 fit, but the answer starts at register 4 and the write at 0.
    QTest::newRow("a multiple write's answer for other registers")
        << multiple << framed("011000040002") << int(AnswerFit::Wrong)
        << "an answer that names other registers than the write";
    QTest::newRow("another function: address and function suffice")
        << QByteArray(framed("010100000008")) << framed("01010155") << int(AnswerFit::Answer) << "";
}

void TestMasterRules::judge()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, chunk);
    const Frame r(request.begin(), request.end());
    const AnswerFit fit = judgeAnswer(r, u8(chunk), size_t(chunk.size()));
    QTEST(int(fit.kind), "kind");
    QTEST(QString::fromStdString(fit.why), "why");
    // The table's one exception row carries code 2, so the number is fixed here; a row with
    // another code would need a column for it.
    if (fit.kind == AnswerFit::Exception)
        QCOMPARE(fit.code, 2);
}

// The tracker reports changes, not states, so a repeated event gives N. What an answer or a miss
// means depends on whether this address has ever answered.
void TestMasterRules::linkTracker_data()
{
    QTest::addColumn<QString>("events");    // a answered, m missed
    QTest::addColumn<QString>("changes");   // one letter each
    // N none, F first answer, S answers (after silence), B back, M first miss, L lost
    QTest::newRow("answers from the start") << "aaa"
                                            << "FNN";
    QTest::newRow("never answers") << "mmm"
                                   << "MNN";
    // The first answer after misses is S because nothing had answered before; the later one is B
    // because a link had been lost. The first miss after an answer is already L, and the second
    // adds nothing.
    QTest::newRow("silent, then answers, then lost and back") << "mmaamma"
                                                              << "MNSNLNB";
    QTest::newRow("lost once, however long") << "ammmm"
                                             << "FLNNN";
}

void TestMasterRules::linkTracker()
{
    QFETCH(QString, events);
    QFETCH(QString, changes);
    using C = LinkTracker::Change;
    // A change missing from this map would come out as a null QChar and fail the comparison.
    const QHash<C, QChar> letter{{C::None, 'N'}, {C::FirstAnswer, 'F'}, {C::Answers, 'S'},
                                 {C::Back, 'B'}, {C::FirstMiss, 'M'},   {C::Lost, 'L'}};
    LinkTracker t;
    QString got;
    // Every event goes to address 3, so that address 4 below can show that nothing spilled over.
    for (const QChar e : events)
        got += letter.value(e == QLatin1Char('a') ? t.answered(3) : t.missed(3));
    QCOMPARE(got, changes);
    QCOMPARE(t.state(4), LinkTracker::State::Unknown);   // each address its own
}

// A reason is said when it is new, or when it has not been seen for a minute. Every sighting
// restarts that minute, also one that is kept quiet.
void TestMasterRules::saidOnce_data()
{
    QTest::addColumn<QStringList>("seen");   // "reason@ms"
    QTest::addColumn<QString>("said");       // 1 said, 0 kept quiet
    QTest::addColumn<int>("lastQuiet");      // keptQuiet() after the last one said
    QTest::newRow("the same, five times a second")
        << QStringList{"a@0", "a@200", "a@400", "a@600"} << "1000" << 0;
    // Each reason has its own memory: b in between does not make a news again.
    QTest::newRow("two that take turns: each once")
        << QStringList{"a@0", "b@200", "a@400", "b@600", "a@800"} << "11000" << 0;
    // The last sighting was at 400, so 60400 is exactly a minute later and counts as quiet long
    // enough. The two kept quiet are those at 200 and 400.
    QTest::newRow("again after a quiet minute, with its count")
        << QStringList{"a@0", "a@200", "a@400", "a@60400"} << "1001" << 2;
    // 90 seconds have passed since it was said, but never more than 30 since it was seen.
    QTest::newRow("quiet means not seen: a steady fault stays quiet")
        << QStringList{"a@0", "a@30000", "a@60000", "a@90000"} << "1000" << 0;
}

void TestMasterRules::saidOnce()
{
    QFETCH(QStringList, seen);
    SaidOnce rule;
    QString said;
    uint64_t quiet = 0;
    for (const QString &s : seen) {
        const QStringList parts = s.split(QLatin1Char('@'));
        const bool say = rule.shouldSay(parts[0].toStdString(), parts[1].toLongLong());
        said += say ? QLatin1Char('1') : QLatin1Char('0');
        // The count is read right after a reason is said, and each later one overwrites it, so the
        // table's number belongs to the last one said.
        if (say)
            quiet = rule.keptQuiet();
    }
    QTEST(said, "said");
    QTEST(int(quiet), "lastQuiet");
    // At 1 ms no quiet minute can have passed, so the first reason is said again only because
    // clear() forgot it.
    rule.clear();
    QVERIFY(rule.shouldSay(seen.first().split(QLatin1Char('@'))[0].toStdString(), 1));
}

// No application object is created, as these rules need neither an event loop nor a port.
QTEST_APPLESS_MAIN(TestMasterRules)
#include "test_master_rules.moc"
