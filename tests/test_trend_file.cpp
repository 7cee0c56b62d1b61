// The trend's file reader against files that are no recording: what is
// not a regular file (refused at once, in the window and on the command
// line's side), lines past any row's length, a sparse file far larger than
// memory, more rows than are kept, and SIGTERM to the real program while
// it reads.
#include "app/trend.h"
#include "protocol/reading.h"
#include "protocol/recording_csv.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>

namespace {

constexpr int64_t T0 = 1'800'000'000'000;   // 2027-01-15T08:00:00Z

// A recording's row of a reading, as --record writes it.
std::string row(int64_t ms, int32_t raw10)
{
    acm::Record r;
    r.time = acm::utcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    r.address = 1;
    RegisterValues regs = plausibleMeter();
    setS32(regs, acm::RegMeasured, raw10);
    const QByteArray answer = answerFrame(regs, 1);
    r.reading = acm::decodeAnswer(reinterpret_cast<const uint8_t *>(answer.constData()), '.');
    return acm::csvRow(r);
}

// This process's memory in kB, a field of /proc/self/status.
qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)))
                .trimmed()
                .split(' ')
                .value(0)
                .toLongLong();
    return -1;
}

// The most this process held at once while fn ran, above what it held
// before, in kB; -1 when the peak cannot be reset.
qint64 peakGrowthKb(const std::function<void()> &fn)
{
    // "5" resets VmHWM to VmRSS (proc(5)).
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    if (!reset.open(QIODevice::WriteOnly) || reset.write("5") != 1)
        return -1;
    reset.close();
    const qint64 before = statusKb("VmRSS:");
    fn();
    return statusKb("VmHWM:") - before;
}

// Writes `bytes` of `fill` (in blocks, holding no more than one), then the
// tail.
bool writeFile(const QString &path, qint64 bytes, char fill, const std::string &tail)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(1 << 20, fill);
    for (qint64 left = bytes; left > 0; left -= block.size())
        if (f.write(block.constData(), std::min<qint64>(left, block.size())) < 0)
            return false;
    return f.write(tail.data(), qint64(tail.size())) == qint64(tail.size());
}

// A hole of `bytes` (it reads as NULs and takes no room), then the tail.
bool writeSparse(const QString &path, qint64 bytes, const std::string &tail)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.resize(bytes) && f.seek(bytes) &&
        f.write(tail.data(), qint64(tail.size())) == qint64(tail.size());
}

// Memory enough to prove that a file is not held whole (the lines below are
// 100 MB; Qt, the fonts and the test's own files come on top of nothing).
constexpr qint64 MemoryBoundKb = 64 * 1024;

}   // namespace

class TestTrendFile : public QObject {
    Q_OBJECT
private slots:
    void notAFileIsRefusedAtOnce_data();
    void notAFileIsRefusedAtOnce();
    void hostileLinesAreCapped_data();
    void hostileLinesAreCapped();
    void sparseFileFarLargerThanMemory();
    void moreRowsThanKeptAreARing();
    void sigtermWhileReading_data();
    void sigtermWhileReading();
};

void TestTrendFile::notAFileIsRefusedAtOnce_data()
{
    QTest::addColumn<QString>("path");   // empty: a FIFO made for the row
    QTest::addColumn<bool>("writer");    // a program waiting to write into the FIFO
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO, no writer") << QString() << false << QStringLiteral("FIFO");
    QTest::newRow("FIFO with a writer") << QString() << true << QStringLiteral("FIFO");
    QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero") << false
                               << QStringLiteral("字元裝置");
    QTest::newRow("/dev/urandom") << QStringLiteral("/dev/urandom") << false
                                  << QStringLiteral("字元裝置");
    QTest::newRow("a directory") << QStringLiteral("/") << false << QStringLiteral("目錄");
}

// Only a regular file is read: a FIFO would block the reader (and take a
// writer's rows), a device never ends. Refused in the window's words, at
// once, with nothing left reading.
void TestTrendFile::notAFileIsRefusedAtOnce()
{
    QFETCH(QString, path);
    QFETCH(bool, writer);
    QFETCH(QString, what);
    QTemporaryDir dir;
    FifoWriter fifoWriter;
    if (path.isEmpty()) {
        path = dir.filePath(QStringLiteral("f.csv"));
        QVERIFY(fifoWriter.make(
            path, writer ? QByteArray("2027-01-15T08:00:00.200Z,1,link-lost\r\n") : QByteArray()));
    }
    QElapsedTimer clock;
    clock.start();
    {
        TrendWindow t;
        t.show();
        t.openRecording(path);
        QVERIFY(!t.loading());
        const QString want =
            QStringLiteral("無法開啟 %1：不是一般檔案（%2）").arg(QFileInfo(path).fileName(), what);
        QVERIFY2(t.fileText() == want, qPrintable(t.fileText()));
    }
    // Closed as quickly: no reader to wait for.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    if (writer) {
        // The writer was never met: its row is still there for its reader.
        QVERIFY(fifoWriter.waiting());
        QCOMPARE(fifoWriter.takeAll(5000), QByteArray("2027-01-15T08:00:00.200Z,1,link-lost\r\n"));
    }
}

void TestTrendFile::hostileLinesAreCapped_data()
{
    QTest::addColumn<char>("fill");
    QTest::newRow("a line of 100 MB") << 'x';
    QTest::newRow("a line of 100 MB of commas") << ',';
    QTest::newRow("a line of 100 MB of NULs") << '\0';
    QTest::newRow("a line of 100 MB of quotes") << '"';
}

// One line of a hundred megabytes, then a header and a good row: the line
// is a skipped row, held no more than a line's worth, and the row after it
// is read.
void TestTrendFile::hostileLinesAreCapped()
{
    QFETCH(char, fill);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("line.csv"));
    const std::string tail = "\n" + acm::csvHeader() + row(T0, 123);
    QVERIFY(writeFile(path, 100'000'000, fill, tail));
    acm::Recording r;
    const qint64 peak = peakGrowthKb([&] { r = acm::readRecording(path.toStdString()); });
    QVERIFY2(r.error.empty(), r.error.c_str());
    QCOMPARE(r.rows, size_t(2));
    QCOMPARE(r.skipped, size_t(1));
    QCOMPARE(r.points.size(), size_t(1));
    QCOMPARE(r.points[0].value, 12.3);
    if (peak < 0)
        QSKIP("the peak of memory cannot be reset here");
    qInfo("peak %lld kB above the start", peak);
    QVERIFY2(peak < MemoryBoundKb, qPrintable(QStringLiteral("%1 kB").arg(peak)));
}

// A sparse file of 200 GB, NULs but for a header and three rows at its
// end: a moment's reading, in a few MB, and the rows are there.
void TestTrendFile::sparseFileFarLargerThanMemory()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.csv"));
    std::string tail = "\n" + acm::csvHeader();
    for (int k = 0; k < 3; ++k)
        tail += row(T0 + k * 200, 100 + k);
    if (!writeSparse(path, 200LL << 30, tail))
        QSKIP("this file system holds no sparse file of 200 GB");
    uint64_t lastDone = 0, lastTotal = 0;
    acm::Recording r;
    const qint64 peak = peakGrowthKb([&] {
        r = acm::readRecording(path.toStdString(), [&](uint64_t done, uint64_t total) {
            lastDone = done;
            lastTotal = total;
        });
    });
    QVERIFY2(r.error.empty(), r.error.c_str());
    QCOMPARE(r.rows, size_t(4));   // the NULs are one line
    QCOMPARE(r.skipped, size_t(1));
    QCOMPARE(r.points.size(), size_t(3));
    QCOMPARE(r.points[2].value, 10.2);
    QCOMPARE(lastTotal, uint64_t(QFileInfo(path).size()));
    QCOMPARE(lastDone, lastTotal);
    qInfo("peak %lld kB above the start", peak);
    if (peak >= 0)
        QVERIFY2(peak < MemoryBoundKb, qPrintable(QStringLiteral("%1 kB").arg(peak)));
    // And in the window, as an operator opens it.
    TrendWindow t;
    t.show();
    QSignalSpy shown(&t, &TrendWindow::recordingShown);
    t.openRecording(path);
    QVERIFY(shown.wait(20000) || shown.count() == 1);
    QCOMPARE(t.recording().size(), size_t(3));
    QVERIFY(t.fileText().contains(QStringLiteral("略過 1 行")));
}

// More points than are kept: the last of them, in the order of the file.
void TestTrendFile::moreRowsThanKeptAreARing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ring.csv"));
    std::string text = acm::csvHeader();
    acm::RecordingReader reader(100);
    QVERIFY(reader.addLine(acm::csvHeader()));
    for (int k = 0; k < 250; ++k) {
        const std::string r = row(T0 + k * 200, k);
        text += r;
        QVERIFY(reader.addLine(r));
    }
    QVERIFY(writeFile(path, 0, 'x', text));
    const acm::Recording r = acm::readRecording(path.toStdString(), {}, nullptr, 100);
    const std::vector<acm::TrendPoint> taken = reader.takePoints();
    QCOMPARE(r.rows, size_t(250));
    QCOMPARE(r.skipped, size_t(0));
    for (const std::vector<acm::TrendPoint> *points : {&r.points, &taken}) {
        QCOMPARE(points->size(), size_t(100));
        for (size_t k = 0; k < 100; ++k)
            QCOMPARE((*points)[k].ms, T0 + int64_t(150 + k) * 200);
    }
}

void TestTrendFile::sigtermWhileReading_data()
{
    QTest::addColumn<bool>("sparse");   // else a long recording of real rows
    QTest::newRow("a long recording") << false;
    QTest::newRow("a sparse file of 200 GB") << true;
}

// SIGTERM ends the program within a second (here: a generous bound), as
// closing the window does, whatever the recording being read.
void TestTrendFile::sigtermWhileReading()
{
    QFETCH(bool, sparse);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.csv"));
    if (sparse) {
        if (!writeSparse(path, 200LL << 30, "\n" + acm::csvHeader()))
            QSKIP("this file system holds no sparse file of 200 GB");
    } else {
        // Some 150 MB of rows, a block of them written again and again.
        std::string block;
        for (int k = 0; k < 10'000; ++k)
            block += row(T0 + k * 200, 100 + k % 777);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int k = 0; k < 100; ++k)
            QVERIFY(f.write(block.data(), qint64(block.size())) == qint64(block.size()));
    }
    KilledAtEnd acmeter;
    QProcessEnvironment env = withoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    acmeter.setProcessEnvironment(env);
    acmeter.start(QStringLiteral(ACMETER_PATH), {QStringLiteral("--trend"), path});
    QVERIFY(acmeter.waitForStarted());
    const qint64 pid = acmeter.processId();
    // Until its reader is at work; the sparse file is read in a moment, so
    // there a while after the start will do.
    QElapsedTimer clock;
    clock.start();
    bool reading = false;
    while (!reading && clock.elapsed() < (sparse ? 1500 : 20000)) {
        reading = hasThread(pid, "recording");
        if (!reading)
            QThread::msleep(2);
    }
    QVERIFY(sparse || reading);
    QCOMPARE(acmeter.state(), QProcess::Running);
    clock.restart();
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(acmeter.waitForFinished(10000));
    const qint64 ms = clock.elapsed();
    QCOMPARE(acmeter.exitStatus(), QProcess::NormalExit);
    QCOMPARE(acmeter.exitCode(), 0);
    QVERIFY2(ms < 5000, qPrintable(QStringLiteral("%1 ms after SIGTERM").arg(ms)));
    qInfo("ended %lld ms after SIGTERM%s", ms, reading ? ", while reading" : "");
}

QTEST_MAIN(TestTrendFile)
#include "test_trend_file.moc"
