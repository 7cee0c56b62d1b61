// acmeter --record, the real program (offscreen) against acmeter-sim: the
// file it writes, when the rows reach it, and what happens when it cannot.
#include "protocol/reading.h"
#include "tests/support/clock.h"
#include "tests/support/meter_peer.h"
#include "tests/support/meter_registers.h"
#include "tests/support/program.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>

#ifndef ACMETER_PATH
#error "ACMETER_PATH must name the acmeter binary"
#endif

namespace {

// What a row of plausibleMeter() holds after its time.
const QByteArray PlausibleRow = ",1,reading,12.3,12.3,A,AC_A,100-5,none,75,80,-1,1,10,1,1,8,0.5,"
                                "0,100,1,30,0,normal";

// A window, on Qt's offscreen platform.
QProcessEnvironment offscreen()
{
    QProcessEnvironment env = withoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// A shift to record: a simulated meter holding plausibleMeter()'s
// registers, and a file in a directory of its own.
struct Shift {
    SimProcess sim;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("shift.csv"));
    bool start()
    {
        return sim.start({QStringLiteral("--static")}) && sim.holdRegisters(plausibleMeter());
    }
};

// acmeter polling the simulator and recording to file.
class Recording {
public:
    // stdout to reader's stdin when one is given (start it after this).
    Recording(const SimProcess &sim, const QString &file,
              const QProcessEnvironment &env = offscreen(), QProcess *reader = nullptr)
    {
        proc.setProcessEnvironment(env);
        if (reader)
            proc.setStandardOutputProcess(reader);
        proc.start(QStringLiteral(ACMETER_PATH),
                   {QStringLiteral("--port"), sim.link(), QStringLiteral("--open"),
                    QStringLiteral("--start"), QStringLiteral("--record"), file});
        proc.waitForStarted();
    }
    ~Recording()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
    void signal(int sig) { ::kill(pid_t(proc.processId()), sig); }
    QByteArray err()
    {
        errText += proc.readAllStandardError();
        return errText;
    }

    QProcess proc;

private:
    QByteArray errText;
};

QList<QByteArray> rows(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> out = f.readAll().split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

QByteArray header()
{
    return QByteArray::fromStdString(acm::csvHeader()).chopped(1);   // as split on '\n'
}

int countOf(const QList<QByteArray> &rows, const QByteArray &what)
{
    return int(std::count_if(rows.cbegin(), rows.cend(),
                             [&](const QByteArray &r) { return r.contains(what); }));
}

// Polls the simulator logged before the time given (CLOCK_MONOTONIC µs).
int pollsBefore(const SimProcess &sim, int64_t us)
{
    int n = 0;
    for (const LoggedRequest &r : sim.requests())
        n += r.us < us;
    return n;
}

}   // namespace

class TestRecord : public QObject {
    Q_OBJECT
private slots:
    void headerOnceAndRows();
    void appendsToAnExistingFile();
    void cannotOpenExits2_data();
    void cannotOpenExits2();
    void rowsReachTheFileWithinASecond();
    void signalLosesNoRow_data();
    void signalLosesNoRow();
    void linkLostAndBack();
    void writeFailureStopsOnlyTheRecording_data();
    void writeFailureStopsOnlyTheRecording();
    void commaLocale();
    void onlyThisMetersAnswers_data();
    void onlyThisMetersAnswers();
};

// A header, then a row for every answer, each as the window decoded it.
void TestRecord::headerOnceAndRows()
{
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString &file = shift.file;
    Recording rec(sim, file);
    QVERIFY(waitUntil([&] { return rows(file).size() >= 6; }, 8000));
    rec.signal(SIGTERM);
    QVERIFY(rec.proc.waitForFinished(5000));
    QCOMPARE(rec.proc.exitCode(), 0);

    const QList<QByteArray> got = rows(file);
    QCOMPARE(got.first(), header());
    QCOMPARE(countOf(got, "time,address"), 1);
    QDateTime previous;
    for (const QByteArray &row : got.mid(1)) {
        QVERIFY2(row.endsWith('\r'), row.constData());
        QCOMPARE(row.mid(24).chopped(1), PlausibleRow);
        const QDateTime t =
            QDateTime::fromString(QString::fromLatin1(row.left(24)), Qt::ISODateWithMs);
        QVERIFY2(t.isValid() && t.timeSpec() == Qt::UTC, row.constData());
        if (previous.isValid()) {
            // One row per answer, as the polls go out every 200 ms.
            const qint64 gap = previous.msecsTo(t);
            QVERIFY2(gap > 100 && gap < 400, qPrintable(QString::number(gap)));
        }
        previous = t;
    }
    // Every poll was answered, and every answer recorded.
    const int polls = int(sim.requests().size());
    QVERIFY2(got.size() - 1 >= polls - 1 && got.size() - 1 <= polls,
             qPrintable(QStringLiteral("%1 rows, %2 polls").arg(got.size() - 1).arg(polls)));
}

void TestRecord::appendsToAnExistingFile()
{
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString &file = shift.file;
    QByteArray first;
    for (int run = 0; run < 2; ++run) {
        // The first run's last flush may leave more than 4 rows: the second
        // waits for rows of its own.
        const qsizetype before = rows(file).size();
        Recording rec(sim, file);
        QVERIFY(waitUntil([&] { return rows(file).size() >= before + 4; }, 8000));
        rec.signal(SIGTERM);
        QVERIFY(rec.proc.waitForFinished(5000));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        if (run == 0)
            first = all;
        else
            QVERIFY(all.startsWith(first) && all.size() > first.size());
    }
    const QList<QByteArray> got = rows(file);
    QCOMPARE(countOf(got, "time,address"), 1);
    QCOMPARE(countOf(got, PlausibleRow), got.size() - 1);
}

void TestRecord::cannotOpenExits2_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("why");
    QTest::newRow("no such directory") << "/nonexistent-acmeter-dir/shift.csv"
                                       << "No such file or directory";
    QTest::newRow("a directory") << "/tmp"
                                 << "Is a directory";
    // Made by the test; opening it must not wait for a reader that never comes.
    QTest::newRow("a FIFO nobody reads") << "fifo"
                                         << "it is a FIFO that no program reads";
}

// Refused before any window, at once: no display is needed to say it.
void TestRecord::cannotOpenExits2()
{
    QFETCH(QString, file);
    QFETCH(QString, why);
    QTemporaryDir dir;
    if (file == QLatin1String("fifo")) {
        file = dir.filePath(file);
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    }
    const Finished acmeter = runToEnd(QStringLiteral(ACMETER_PATH),
                                      {QStringLiteral("--port"), QStringLiteral("/dev/null"),
                                       QStringLiteral("--open"), QStringLiteral("--record"), file},
                                      10000);
    QCOMPARE(acmeter.status, 2);
    QCOMPARE(acmeter.out, QByteArray());
    QCOMPARE(QString::fromLocal8Bit(acmeter.err),
             QStringLiteral("acmeter: cannot record to %1: %2\n").arg(file, why));
    QVERIFY2(acmeter.ms < 5000, qPrintable(QString::number(acmeter.ms)));
}

// While acmeter runs, a row is in the file at most about a second after
// its answer: even a kill that allows no last write leaves them there.
void TestRecord::rowsReachTheFileWithinASecond()
{
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString &file = shift.file;
    Recording rec(sim, file);
    QVERIFY(waitUntil([&] { return sim.requests().size() >= 15; }, 10000));
    const int64_t now = monotonicUs();
    // A second for the writer, and some for a busy machine.
    const int due = pollsBefore(sim, now - 1500000);
    rec.proc.kill();
    rec.proc.waitForFinished();
    const int recorded = int(rows(file).size()) - 1;
    QVERIFY2(recorded >= due - 1, qPrintable(QStringLiteral("%1 of %2").arg(recorded).arg(due)));
}

void TestRecord::signalLosesNoRow_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    // The terminal closed, or a service manager's stop.
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A signal ends acmeter as closing its window does: what was queued is
// written, and every poll answered before the signal has its row.
void TestRecord::signalLosesNoRow()
{
    QFETCH(int, sig);
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString &file = shift.file;
    Recording rec(sim, file);
    QVERIFY(waitUntil([&] { return rows(file).size() >= 4; }, 10000));
    // Right after the writer's turn: the rows of the next 600 ms are only
    // queued when the signal comes.
    const qsizetype written = rows(file).size();
    QVERIFY(waitUntil([&] { return rows(file).size() > written; }, 3000));
    spin(600);
    const int64_t at = monotonicUs();
    rec.signal(sig);
    QVERIFY(rec.proc.waitForFinished(5000));
    QCOMPARE(rec.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(rec.proc.exitCode(), 0);
    // The poll just before the signal may still be unanswered.
    const int asked = pollsBefore(sim, at - 150000);
    const int recorded = int(rows(file).size()) - 1;
    QVERIFY2(recorded >= asked, qPrintable(QStringLiteral("%1 of %2").arg(recorded).arg(asked)));
}

// The watchdog's verdict and the first answer after it, each a row of its
// own, once.
void TestRecord::linkLostAndBack()
{
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString &file = shift.file;
    Recording rec(sim, file);
    QVERIFY(waitUntil([&] { return rows(file).size() >= 3; }, 8000));
    QCOMPARE(sim.command("silent on"), QByteArray("OK"));
    QVERIFY(waitUntil([&] { return countOf(rows(file), ",link-lost,") > 0; }, 9000));
    spin(1000);
    QCOMPARE(sim.command("silent off"), QByteArray("OK"));
    QVERIFY(waitUntil(
        [&] {
            const QList<QByteArray> r = rows(file);
            return countOf(r, ",link-back,") > 0 && !r.last().contains("link-back");
        },
        8000));
    const QList<QByteArray> got = rows(file);
    QCOMPARE(countOf(got, ",link-lost,"), 1);
    QCOMPARE(countOf(got, ",link-back,"), 1);
    int lost = 0, back = 0;
    for (int k = 0; k < got.size(); ++k) {
        if (got[k].contains(",link-lost,"))
            lost = k;
        if (got[k].contains(",link-back,"))
            back = k;
    }
    QVERIFY(lost > 1 && back == lost + 1);
    QVERIFY(got[back + 1].contains(",reading,"));
    // An event fills every column, the reading's empty.
    QCOMPARE(got[lost].count(','), header().count(','));
    QVERIFY(got[lost].endsWith(",,,,\r"));
    // Lost 4.4 s after the last answer, by the watchdog's count.
    const auto timeOf = [&](int k) {
        return QDateTime::fromString(QString::fromLatin1(got[k].left(24)), Qt::ISODateWithMs);
    };
    const qint64 silence = timeOf(lost - 1).msecsTo(timeOf(lost));
    QVERIFY2(silence > 3800 && silence < 6000, qPrintable(QString::number(silence)));
}

void TestRecord::writeFailureStopsOnlyTheRecording_data()
{
    QTest::addColumn<QString>("target");   // "full", "removed" or "pipe"
    QTest::addColumn<QString>("why");
    QTest::newRow("disk full") << "full"
                               << "No space left on device";
    QTest::newRow("file removed") << "removed"
                                  << "the file was removed";
    // --record /dev/stdout | head -3: SIGPIPE would end the window.
    QTest::newRow("pipe closed by its reader") << "pipe"
                                               << "Broken pipe";
}

// Said once on acmeter.record; the window goes on polling.
void TestRecord::writeFailureStopsOnlyTheRecording()
{
    QFETCH(QString, target);
    QFETCH(QString, why);
    const bool removed = target == QLatin1String("removed");
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString file = removed          ? shift.file
        : target == QLatin1String("full") ? QStringLiteral("/dev/full")
                                          : QStringLiteral("/dev/stdout");
    QProcess head;
    Recording rec(sim, file, offscreen(), target == QLatin1String("pipe") ? &head : nullptr);
    if (target == QLatin1String("pipe")) {
        head.start(QStringLiteral("head"), {QStringLiteral("-3")});
        QVERIFY(head.waitForFinished(8000));
        QCOMPARE(head.readAllStandardOutput().count('\n'), 3);
    }
    QVERIFY(waitUntil([&] { return sim.requests().size() >= 3; }, 8000));
    if (removed) {
        QVERIFY(waitUntil([&] { return rows(file).size() >= 2; }, 3000));
        QVERIFY(QFile::remove(file));
    }
    const QByteArray said = "acmeter.record: cannot write to " + file.toLocal8Bit() + ": " +
        why.toLocal8Bit() + "; recording stopped, polling goes on\n";
    QVERIFY(waitUntil([&] { return rec.err().contains(said); }, 4000));
    const size_t polls = sim.requests().size();
    spin(2500);
    QCOMPARE(rec.proc.state(), QProcess::Running);
    QVERIFY(sim.requests().size() >= polls + 8);
    QCOMPARE(rec.err().count("acmeter.record"), 1);
    QVERIFY(!QFile::exists(file) || !removed);
    rec.signal(SIGTERM);
    QVERIFY(rec.proc.waitForFinished(5000));
    QCOMPARE(rec.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(rec.proc.exitCode(), 0);
}

// The shown text follows the window's locale, the number does not.
void TestRecord::commaLocale()
{
    Shift shift;
    QVERIFY(shift.start());
    SimProcess &sim = shift.sim;
    const QString &file = shift.file;
    QProcessEnvironment env = offscreen();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    Recording rec(sim, file, env);
    QVERIFY(waitUntil([&] { return rows(file).size() >= 2; }, 8000));
    QVERIFY2(rows(file)[1].mid(24).startsWith(",1,reading,\"12,3\",12.3,A,AC_A,100-5,none,75,"),
             rows(file)[1].constData());
}

void TestRecord::onlyThisMetersAnswers_data()
{
    QTest::addColumn<int>("address");   // the answer's, to a poll of address 1
    QTest::addColumn<int>("function");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("this meter") << 1 << 3 << true;
    QTest::newRow("address 2") << 2 << 3 << false;
    QTest::newRow("function 4") << 1 << 4 << false;
}

// On a shared line a CRC-valid answer of another address or function is
// another meter's: no row, and never under this meter's address.
void TestRecord::onlyThisMetersAnswers()
{
    QFETCH(int, address);
    QFETCH(int, function);
    QFETCH(bool, recorded);
    PtyPair pty;
    MeterPeer meter(pty);
    meter.regs = plausibleMeter();
    meter.answerAddress = address;
    meter.answerFunction = uint8_t(function);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("shared.csv"));
    QProcess proc;
    proc.setProcessEnvironment(offscreen());
    proc.start(QStringLiteral(ACMETER_PATH),
               {QStringLiteral("--port"), pty.path(), QStringLiteral("--open"),
                QStringLiteral("--start"), QStringLiteral("--record"), file});
    QVERIFY(proc.waitForStarted());
    QVERIFY(waitUntil([&] { return meter.sent(0x03).size() >= 8; }, 10000));
    ::kill(pid_t(proc.processId()), SIGTERM);
    QVERIFY(waitUntil([&] { return proc.state() == QProcess::NotRunning; }, 5000));
    QCOMPARE(proc.exitCode(), 0);

    const QList<QByteArray> got = rows(file);
    QVERIFY(!got.isEmpty());
    QCOMPARE(got.first(), header());
    if (recorded) {
        QVERIFY2(got.size() >= 5, qPrintable(QString::number(got.size())));
        for (const QByteArray &row : got.mid(1))
            QCOMPARE(row.mid(24).chopped(1), PlausibleRow);
    } else {
        QCOMPARE(got.size(), 1);   // the header alone
    }
}

QTEST_GUILESS_MAIN(TestRecord)
#include "test_record.moc"
