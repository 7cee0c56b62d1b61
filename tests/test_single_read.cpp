// The serial line's single-read path by itself, on a pty: the answer to a
// request whose length is known, taken with one blocking read, and the
// 100 ms gap still timed from its last byte; an answer cut short; a meter
// that never begins; and the waits another thread cuts short.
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

// The far end writing bytes one by one, gapMs apart, after a delay; on a
// thread of its own, as a meter answers while the reader waits.
std::thread writeLater(const PtyPair &pty, QByteArray bytes, int delayMs, int gapMs)
{
    return std::thread([&pty, bytes, delayMs, gapMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        for (const char b : bytes) {
            pty.write(QByteArray(1, b));
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
    });
}

struct Delivered {
    QList<QByteArray> chunks;
    QElapsedTimer since;   // started with the request
    qint64 lastMs = -1;
};

}   // namespace

class TestSingleRead : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void wakeUpEndsTheWaitForAFirstByte();
    void interruptEndsATrickle();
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
    PtyPair pty;
    Slave slave(pty);
    Delivered got;
    Chunker chunk(
        [&](const QByteArray &b) {
            got.chunks << b;
            got.lastMs = got.since.elapsed();
        },
        nullptr);
    SingleRead single;
    const QByteArray answer = answerFrame(plausibleMeter(), 1);
    chunk.expected = answer.size();
    got.since.start();
    std::thread meter = writeLater(pty, answer.left(sent), delayMs, 1);
    single.awaitAnswer(slave.fd, chunk);
    const qint64 waited = got.since.elapsed();
    spin(400);
    meter.join();
    QTEST(int(got.chunks.size()), "chunks");
    if (!sent) {
        QVERIFY2(waited >= 95 && waited < 400, qPrintable(QString::number(waited)));
        return;
    }
    QCOMPARE(got.chunks.first(), answer.left(sent));
    QFETCH(int, leastMs);
    QVERIFY2(got.lastMs >= leastMs, qPrintable(QString::number(got.lastMs)));
    QVERIFY2(got.lastMs < leastMs + 250, qPrintable(QString::number(got.lastMs)));
    QVERIFY(single.lastRead > 0);
}

// A request to send, or the port to close, does not wait behind a meter
// that has not begun to answer.
void TestSingleRead::wakeUpEndsTheWaitForAFirstByte()
{
    PtyPair pty;
    Slave slave(pty);
    Chunker chunk([](const QByteArray &) {}, nullptr);
    SingleRead single;
    chunk.expected = 57;
    std::thread other([&] {
        while (!single.awaiting)
            std::this_thread::yield();
        single.wakeUp();
    });
    QElapsedTimer t;
    t.start();
    single.awaitAnswer(slave.fd, chunk);
    other.join();
    QVERIFY2(t.elapsed() < 60, qPrintable(QString::number(t.elapsed())));
}

// Bytes that keep coming less than the kernel's 0.1 s apart would hold the
// blocking read until the answer's length is in; another thread that needs
// this one ends it at once.
void TestSingleRead::interruptEndsATrickle()
{
    PtyPair pty;
    Slave slave(pty);
    Chunker chunk([](const QByteArray &) {}, nullptr);
    SingleRead single;
    chunk.expected = 57;
    std::thread meter = writeLater(pty, QByteArray(25, '\x55'), 0, 60);   // 1.5 s of trickle
    QElapsedTimer t;
    t.start();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        single.interrupt();
    });
    single.awaitAnswer(slave.fd, chunk);
    const qint64 took = t.elapsed();
    other.join();
    single.done();
    meter.join();
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QVERIFY(chunk.bytes().size() < 57);
}

QTEST_GUILESS_MAIN(TestSingleRead)
#include "test_single_read.moc"
