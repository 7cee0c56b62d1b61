// The serial line's single-read path by itself, on a pty: the answer to a
// request whose length is known, taken with one blocking read, and the
// 100 ms gap still timed from its last byte; an answer cut short; a meter
// that never begins; a paced answer slept through; and the waits another
// thread cuts short.
#include "protocol/modbus_rules.h"
#include "serial/chunker.h"
#include "serial/single_read.h"
#include "tests/support/meter_registers.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The slave end opened as the port's thread has it: raw, without blocking.
struct Slave {
    explicit Slave(const PtyPair &pty)
    {
        fd = ::open(pty.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Slave() { ::close(fd); }
    int fd = -1;
};

// A pty with the port's end, the chunks delivered from it and when, and
// the reader under test.
struct Port {
    // The far end writing bytes one by one, gapMs apart, after a delay; on
    // a thread of its own, as a meter answers while the reader waits.
    std::thread meterSends(QByteArray bytes, int delayMs, int gapMs)
    {
        return std::thread([this, bytes, delayMs, gapMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            for (const char b : bytes) {
                pty.write(QByteArray(1, b));
                lastSentMs = since.elapsed();
                std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            }
        });
    }

    // Waits for the answer while another thread interrupts the reader
    // after ms, as a close or a new rate does; how long the wait took.
    qint64 awaitInterruptedAfter(int ms)
    {
        std::thread other([this, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            single.interrupt();
        });
        QElapsedTimer t;
        t.start();
        single.awaitAnswer(slave.fd, chunk);
        const qint64 took = t.elapsed();
        other.join();
        single.done();
        return took;
    }

    PtyPair pty;
    Slave slave{pty};
    QList<QByteArray> chunks;
    QElapsedTimer since;   // started with the request
    qint64 lastMs = -1;    // the last chunk delivered
    std::atomic<qint64> lastSentMs{-1};
    Chunker chunk{[this](const QByteArray &b) {
                      chunks << b;
                      lastMs = since.elapsed();
                  },
                  nullptr};
    SingleRead single;
};

}   // namespace

class TestSingleRead : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void pacedAnswers_data();
    void pacedAnswers();
    void wakeUpEndsTheWaitForAFirstByte();
    void interruptEndsATrickle();
    void halvesApartAreTwoChunks();
    void interruptEndsTheSleepThroughAnAnswer();
};

void TestSingleRead::answers_data()
{
    QTest::addColumn<int>("sent");      // bytes the far end sends of the 57
    QTest::addColumn<int>("delayMs");   // before its first byte
    QTest::addColumn<int>("chunks");    // delivered
    QTest::addColumn<int>("leastMs");   // the earliest the chunk may come, after the request
    QTest::newRow("a whole answer, at once") << 57 << 5 << 1 << 100;
    QTest::newRow("a whole answer, 40 ms late") << 57 << 40 << 1 << 140;
    QTest::newRow("cut short: the kernel's timer ends it") << 30 << 5 << 1 << 90;
    QTest::newRow("a meter that never begins") << 0 << 0 << 0 << 0;
}

// Whatever the far end sends, what is delivered is one chunk of it, whole,
// no sooner than the gap after its last byte; the wait itself is over
// within a gap when nothing comes.
void TestSingleRead::answers()
{
    QFETCH(int, sent);
    QFETCH(int, delayMs);
    Port port;
    const QByteArray answer = answerFrame(plausibleMeter(), 1);
    port.chunk.expected = answer.size();
    port.since.start();
    std::thread meter = port.meterSends(answer.left(sent), delayMs, 1);
    port.single.awaitAnswer(port.slave.fd, port.chunk);
    const qint64 waited = port.since.elapsed();
    spin(400);
    meter.join();
    QTEST(int(port.chunks.size()), "chunks");
    if (!sent) {
        QVERIFY2(waited >= 95 && waited < 400, qPrintable(QString::number(waited)));
        return;
    }
    QCOMPARE(port.chunks.first(), answer.left(sent));
    QFETCH(int, leastMs);
    QVERIFY2(port.lastMs >= leastMs, qPrintable(QString::number(port.lastMs)));
    QVERIFY2(port.lastMs < leastMs + 250, qPrintable(QString::number(port.lastMs)));
    QVERIFY(port.single.lastRead > 0);
}

namespace {

// What the shell tool's line sets: an answer ends by its length, not by
// the gap after it.
void endFramesByLength(SingleRead &single)
{
    single.frameEnd = [](const QByteArray &b) {
        return qsizetype(acm::completeAnswerLength(reinterpret_cast<const uint8_t *>(b.constData()),
                                                   size_t(b.size())));
    };
}

}   // namespace

void TestSingleRead::pacedAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");   // what the far end sends, 1 ms a byte
    QTest::addColumn<int>("byteMicros");      // the line's rate as the reader knows it
    QTest::addColumn<int>("mostAfterMs");     // delivered at most this long after the last byte
    const QByteArray read = answerFrame(plausibleMeter(), 1);
    // The far end's bytes come about 1.1 ms apart: a reader that reckons
    // with 1 ms sleeps through them; one that reckons with a faster line
    // finds them late and waits on them.
    QTest::newRow("a whole answer at the rate") << read << 1000 << 30;
    QTest::newRow("a whole answer, the rate reckoned too fast") << read << 200 << 30;
    QTest::newRow("an exception told by its head") << withCrc(hex("01 83 02")) << 1000 << 30;
    // The bytes stop; the kernel's timer ends the read 0.1 s after the
    // last, late by two sleeps (10 ms each) at most, and its grace (10 ms).
    QTest::newRow("cut short early") << read.left(30) << 1000 << 100 + 20 + 10 + 20;
    QTest::newRow("cut short late") << read.left(45) << 1000 << 100 + 20 + 10 + 20;
}

// A paced line with the lengths known, slept through: the chunk is the
// bytes sent, whole, and comes no later than with a read that waits on
// every byte.
void TestSingleRead::pacedAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, byteMicros);
    Port port;
    endFramesByLength(port.single);
    port.single.byteMicros = byteMicros;
    port.chunk.expected = 57;
    port.since.start();
    std::thread meter = port.meterSends(answer, 5, 1);
    port.single.awaitAnswer(port.slave.fd, port.chunk);
    spin(300);
    meter.join();
    QCOMPARE(port.chunks.size(), 1);
    QCOMPARE(port.chunks.first(), answer);
    QFETCH(int, mostAfterMs);
    const qint64 sentMs = port.lastSentMs;
    QVERIFY2(port.lastMs >= sentMs && port.lastMs - sentMs <= mostAfterMs,
             qPrintable(QStringLiteral("delivered at %1 ms, the last byte sent at %2 ms")
                            .arg(port.lastMs)
                            .arg(sentMs)));
}

// A meter that sends an answer's halves 150 ms apart, paced, gives two
// chunks: the sleeps through the first half may not carry its end past the
// gap into the second.
void TestSingleRead::halvesApartAreTwoChunks()
{
    Port port;
    endFramesByLength(port.single);
    port.single.byteMicros = 1000;
    port.chunk.expected = 57;
    const QByteArray answer = answerFrame(plausibleMeter(), 1);
    port.since.start();
    std::thread first = port.meterSends(answer.left(28), 0, 1);
    // 28 bytes take about 31 ms; the second half begins 150 ms after.
    std::thread second = port.meterSends(answer.mid(28), 31 + 150, 1);
    port.single.awaitAnswer(port.slave.fd, port.chunk);
    QVERIFY(waitUntil([&] { return !port.chunks.isEmpty(); }, 500));
    first.join();
    second.join();
    QCOMPARE(port.chunks.first(), answer.left(28));
}

// The port's thread asleep while an answer comes in is still there at
// once for another thread that needs it.
void TestSingleRead::interruptEndsTheSleepThroughAnAnswer()
{
    Port port;
    endFramesByLength(port.single);
    port.single.byteMicros = 100000;   // a reader that reckons with a slow line sleeps long
    port.chunk.expected = 57;
    std::thread meter = port.meterSends(answerFrame(plausibleMeter(), 1), 0, 1);
    const qint64 took = port.awaitInterruptedAfter(50);
    meter.join();
    QVERIFY2(took < 300, qPrintable(QString::number(took)));
}

// A request to send, or the port to close, does not wait behind a meter
// that has not begun to answer.
void TestSingleRead::wakeUpEndsTheWaitForAFirstByte()
{
    Port port;
    port.chunk.expected = 57;
    std::thread other([&] {
        while (!port.single.awaiting)
            std::this_thread::yield();
        port.single.wakeUp();
    });
    QElapsedTimer t;
    t.start();
    port.single.awaitAnswer(port.slave.fd, port.chunk);
    other.join();
    QVERIFY2(t.elapsed() < 60, qPrintable(QString::number(t.elapsed())));
}

// Bytes that keep coming less than the kernel's 0.1 s apart would hold the
// blocking read until the answer's length is in; another thread that needs
// this one ends it at once.
void TestSingleRead::interruptEndsATrickle()
{
    Port port;
    port.chunk.expected = 57;
    std::thread meter = port.meterSends(QByteArray(25, '\x55'), 0, 60);   // 1.5 s of trickle
    const qint64 took = port.awaitInterruptedAfter(300);
    meter.join();
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QVERIFY(port.chunk.bytes().size() < 57);
}

QTEST_GUILESS_MAIN(TestSingleRead)
#include "test_single_read.moc"
