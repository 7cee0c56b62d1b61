// What a recording file holds when the disk fills, when a run left half a
// row, when several runs or writers share it and when logrotate rotates it,
// for both programs that write one: acmeter --record FILE (offscreen) and
// acmeter-cli watch --csv with stdout appended to FILE, each polling its
// own acmeter-sim; and acmeter-cli's JSON lines appended to a file, which
// must stay whole lines as well.
#include "protocol/reading.h"
#include "tests/support/program.h"
#include "tests/support/sim_process.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

#ifndef ACMETER_PATH
#error "ACMETER_PATH must name the acmeter binary"
#endif
#ifndef ACMETER_CLI_PATH
#error "ACMETER_CLI_PATH must name the acmeter-cli binary"
#endif

namespace {

enum class Program { Window, Cli, CliJson };

QByteArray header()
{
    return QByteArray::fromStdString(acm::csvHeader());
}

// A row as either program writes one (of the header's width, whatever
// columns it has), for files that a test prepares.
QByteArray someRow()
{
    acm::Record r;
    r.time = "2026-12-15T14:15:13.129Z";
    r.address = 1;
    r.event = acm::RecordEvent::LinkLost;
    return QByteArray::fromStdString(acm::csvRow(r));
}

// A program writing rows into file: acmeter recording it, or acmeter-cli
// whose stdout is the file, opened as ">>" (or as ">" when !append).
class Writer {
public:
    Writer(Program program, const SimProcess &sim, const QString &file, bool append = true)
    {
        QProcessEnvironment env = withoutDisplay();
        if (program == Program::Window) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            proc.setProcessEnvironment(env);
            proc.start(QStringLiteral(ACMETER_PATH),
                       {QStringLiteral("--port"), sim.link(), QStringLiteral("--open"),
                        QStringLiteral("--start"), QStringLiteral("--record"), file});
        } else {
            proc.setProcessEnvironment(env);
            proc.setStandardOutputFile(file, append ? QIODevice::Append : QIODevice::Truncate);
            QStringList args{QStringLiteral("--port"), sim.link(), QStringLiteral("watch"),
                             QStringLiteral("--interval"), QStringLiteral("200")};
            if (program == Program::Cli)
                args << QStringLiteral("--csv");
            proc.start(QStringLiteral(ACMETER_CLI_PATH), args);
        }
        proc.waitForStarted();
    }
    // SIGTERM; the exit status, -1 for a crash or no end within 5 s. Any
    // status but 0 is logged with what the program said, for the failure.
    int stop()
    {
        if (proc.state() != QProcess::NotRunning) {
            ::kill(pid_t(proc.processId()), SIGTERM);
            if (!proc.waitForFinished(5000)) {
                qWarning("no end within 5 s of SIGTERM; it said: %s", err().constData());
                return -1;
            }
        }
        const int status = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
        if (status != 0)
            qWarning("ended with %d; it said: %s", status, err().constData());
        return status;
    }
    QByteArray err()
    {
        errText += proc.readAllStandardError();
        return errText;
    }

    KilledAtEnd proc;

private:
    QByteArray errText;
};

QByteArray contents(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int lineCount(const QString &file)
{
    return int(contents(file).count('\n'));
}

// Empty when text (from its start) is whole lines of the header's width,
// each ending in CRLF; else the first line that is not, with its number.
QString notWhole(const QByteArray &text)
{
    const int width = int(header().count(','));
    qsizetype start = 0;
    for (int n = 1; start < text.size(); ++n) {
        const qsizetype eol = text.indexOf('\n', start);
        const QByteArray line = text.mid(start, eol < 0 ? -1 : eol - start + 1);
        if (eol < 0 || !line.endsWith("\r\n") || line.count(',') != width || line.contains('\0'))
            return QStringLiteral("line %1: %2")
                .arg(n)
                .arg(QString::fromLatin1(line.toPercentEncoding(" ,.:-")));
        start = eol + 1;
    }
    return {};
}

// The same for JSON lines: each ends in "\n" and is one JSON object.
QString notWholeJson(const QByteArray &text)
{
    qsizetype start = 0;
    for (int n = 1; start < text.size(); ++n) {
        const qsizetype eol = text.indexOf('\n', start);
        const QByteArray line = text.mid(start, eol < 0 ? -1 : eol - start);
        if (eol < 0 || !QJsonDocument::fromJson(line).isObject())
            return QStringLiteral("line %1: %2").arg(n).arg(QString::fromLatin1(line));
        start = eol + 1;
    }
    return {};
}

QString notWhole(Program program, const QByteArray &text)
{
    return program == Program::CliJson ? notWholeJson(text) : notWhole(text);
}

// A meter for a writer.
bool startSim(SimProcess &sim)
{
    return sim.start({QStringLiteral("--static")});
}

// A tmpfs of 64 KiB mounted on a directory for the time of a test.
class SmallDisk {
public:
    explicit SmallDisk(const QString &dir) : dir(dir)
    {
        QProcess mount;
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=64k"), QStringLiteral("tmpfs"), dir});
        mounted = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
            mount.exitCode() == 0;
        why = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
    }
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {dir});
    }

    const QString dir;
    bool mounted = false;
    QString why;
};

}   // namespace

Q_DECLARE_METATYPE(Program)

class TestRecordFile : public QObject {
    Q_OBJECT
private slots:
    void fullDiskLeavesNoHalfRow_data();
    void fullDiskLeavesNoHalfRow();
    void halfLineAtTheEnd_data();
    void halfLineAtTheEnd();
    void otherFormatRefused_data();
    void otherFormatRefused();
    void oneHeader_data();
    void oneHeader();
    void logrotate_data();
    void logrotate();
};

void TestRecordFile::fullDiskLeavesNoHalfRow_data()
{
    QTest::addColumn<Program>("program");
    QTest::newRow("acmeter --record") << Program::Window;
    QTest::newRow("acmeter-cli watch --csv >>") << Program::Cli;
    QTest::newRow("acmeter-cli watch >> (JSON lines)") << Program::CliJson;
}

// The disk fills in the middle of a write: what reached the file before
// that write stays, nothing of it does. Space freed, the next run appends
// whole rows after whole rows.
void TestRecordFile::fullDiskLeavesNoHalfRow()
{
    QFETCH(Program, program);
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    QTemporaryDir dir;
    SmallDisk disk(dir.path());
    if (!disk.mounted)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + disk.why));
    // 15 of the 16 pages: room for about 30 rows.
    const QString filler = dir.filePath(QStringLiteral("filler"));
    {
        QFile f(filler);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(QByteArray(60 * 1024, 'f')), 60 * 1024);
    }
    const QString file = dir.filePath(QStringLiteral("r.csv"));
    SimProcess sim;
    QVERIFY(startSim(sim));
    QByteArray first;
    {
        Writer w(program, sim, file);
        const QByteArray said = "No space left on device";
        QVERIFY2(waitUntil([&] { return w.err().contains(said); }, 30000), w.err().constData());
        first = contents(file);
        if (program == Program::Window) {
            QVERIFY2(w.err().contains("acmeter.record: cannot write to " + file.toLocal8Bit() +
                                      ": No space left on device; recording stopped, polling "
                                      "goes on\n"),
                     w.err().constData());
            QCOMPARE(w.stop(), 0);
        } else {
            // The output failed: said, and not a success.
            QVERIFY(waitUntil([&] { return w.proc.state() == QProcess::NotRunning; }, 5000));
            QVERIFY(w.proc.exitStatus() == QProcess::NormalExit && w.proc.exitCode() != 0);
            QCOMPARE(w.err().count("No space left on device"), 1);
        }
    }
    QVERIFY2(lineCount(file) >= 3, first.constData());
    QVERIFY2(notWhole(program, first).isEmpty(), qPrintable(notWhole(program, first)));
    QCOMPARE(contents(file), first);

    QVERIFY(QFile::remove(filler));
    {
        Writer w(program, sim, file);
        QVERIFY(waitUntil([&] { return lineCount(file) >= first.count('\n') + 4; }, 10000));
        QCOMPARE(w.stop(), 0);
    }
    const QByteArray all = contents(file);
    QVERIFY(all.startsWith(first));
    QVERIFY2(notWhole(program, all).isEmpty(), qPrintable(notWhole(program, all)));
    QCOMPARE(all.count("time,address"), program == Program::CliJson ? 0 : 1);
}

void TestRecordFile::halfLineAtTheEnd_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QByteArray>("before");   // the file when the writer starts
    QTest::addColumn<QByteArray>("kept");     // what stays at its start
    const QByteArray row = someRow();
    const QByteArray halfRow = row.left(30);
    const QByteArray longLine(3000, 'x');
    for (const Program p : {Program::Window, Program::Cli}) {
        const char *name = p == Program::Window ? "acmeter" : "acmeter-cli";
        // Killed mid-row, or a disk that filled under an older program.
        QTest::addRow("%s: half row cut away", name)
            << p << header() + row + halfRow << header() + row;
        QTest::addRow("%s: half header cut away", name) << p << header().left(20) << header();
        // Longer than any row: not a half row of ours, so nothing is cut.
        QTest::addRow("%s: long line ended, not cut", name)
            << p << header() + longLine << header() + longLine + "\r\n";
    }
    const QByteArray json = R"({"time":"2026-12-15T14:15:13.129Z","address":1,"event":"link-lost"})"
                            "\n";
    QTest::newRow("acmeter-cli JSON: half line cut away")
        << Program::CliJson << json + json.left(30) << json;
}

// A last line without its end is never written on as if it had one.
void TestRecordFile::halfLineAtTheEnd()
{
    QFETCH(Program, program);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, kept);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.csv"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    SimProcess sim;
    QVERIFY(startSim(sim));
    {
        Writer w(program, sim, file);
        QVERIFY(waitUntil([&] { return lineCount(file) >= kept.count('\n') + 3; }, 10000));
        QCOMPARE(w.stop(), 0);
    }
    const QByteArray all = contents(file);
    QVERIFY2(all.startsWith(kept), all.left(300).constData());
    const bool longLine = kept.endsWith("xx\r\n");
    QVERIFY2(notWhole(program, all.mid(longLine ? kept.size() : 0)).isEmpty(),
             qPrintable(notWhole(program, all.mid(longLine ? kept.size() : 0))));
    QCOMPARE(all.count("time,address"), program == Program::CliJson ? 0 : 1);
}

namespace {

// The header without its column name, and a row without that field: the
// file an older version, which had no such column, recorded.
QByteArray withoutColumn(const QByteArray &name)
{
    QList<QByteArray> names = header().chopped(2).split(',');
    const qsizetype at = names.indexOf(name);
    const auto drop = [at](const QByteArray &line) {
        QList<QByteArray> fields = line.chopped(2).split(',');
        fields.removeAt(at);
        return fields.join(',') + "\r\n";
    };
    return at < 0 ? QByteArray() : drop(header()) + drop(someRow()) + drop(someRow());
}

}   // namespace

void TestRecordFile::otherFormatRefused_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("why");
    const QByteArray older = withoutColumn("condition");
    const QByteArray json = R"({"time":"2026-12-15T14:15:13.129Z","address":1,"event":"link-lost"})"
                            "\n";
    for (const Program p : {Program::Window, Program::Cli}) {
        const char *name = p == Program::Window ? "acmeter" : "acmeter-cli";
        QTest::addRow("%s: older column set, no condition column", name)
            << p << older
            << QByteArray("it holds rows of another format: its header has ") +
                QByteArray::number(older.left(older.indexOf('\n')).count(',') + 1) +
                " columns, this version writes " + QByteArray::number(header().count(',') + 1) +
                "; use a new file";
        QTest::addRow("%s: another program's CSV", name)
            << p << QByteArray("a,b,c\r\n1,2,3\r\n")
            << QByteArray("it holds something other than this program's rows");
        QTest::addRow("%s: JSON lines", name)
            << p << json + json << QByteArray("it holds something other than this program's rows");
    }
}

// A file that holds rows of another column set is refused before any row
// is written: status 2, one line that says why, the file as it was.
void TestRecordFile::otherFormatRefused()
{
    QFETCH(Program, program);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, why);
    QVERIFY(!before.isEmpty());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("old.csv"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(before), before.size());
    }
    SimProcess sim;
    QVERIFY(startSim(sim));
    Writer w(program, sim, file);
    QVERIFY(w.proc.waitForFinished(10000));
    QCOMPARE(w.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(w.proc.exitCode(), 2);
    const QByteArray said = program == Program::Window
        ? "acmeter: cannot record to " + file.toLocal8Bit() + ": "
        : QByteArray("acmeter-cli: cannot write to standard output: ");
    QVERIFY2(w.err().startsWith(said + why) && w.err().count('\n') == 1, w.err().constData());
    QCOMPARE(contents(file), before);
    QVERIFY(sim.requests().empty());
}

void TestRecordFile::oneHeader_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<bool>("together");   // two writers at once, else three runs in turn
    QTest::newRow("acmeter: three runs") << Program::Window << false;
    QTest::newRow("acmeter: two at once on a new file") << Program::Window << true;
    QTest::newRow("acmeter-cli >>: three runs") << Program::Cli << false;
    QTest::newRow("acmeter-cli >>: two at once on a new file") << Program::Cli << true;
}

// The header is written only where the file is empty.
void TestRecordFile::oneHeader()
{
    QFETCH(Program, program);
    QFETCH(bool, together);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plant.csv"));
    SimProcess sim, other;
    QVERIFY(startSim(sim));
    if (together) {
        QVERIFY(startSim(other));
        Writer a(program, sim, file);
        Writer b(program, other, file);
        // Both have polled (so both handle the signal), and rows are in.
        QVERIFY(waitUntil(
            [&] {
                return sim.requests().size() >= 3 && other.requests().size() >= 3 &&
                    lineCount(file) >= 9;
            },
            10000));
        QCOMPARE(a.stop(), 0);
        QCOMPARE(b.stop(), 0);
    } else {
        // Each run is stopped after rows of its own: a run that the last
        // one's rows already satisfied would be stopped before it had set
        // up its signal handling, and killed.
        for (int run = 1; run <= 3; ++run) {
            const int before = lineCount(file);
            Writer w(program, sim, file);
            QVERIFY(waitUntil([&] { return lineCount(file) >= before + (run == 1) + 3; }, 10000));
            QCOMPARE(w.stop(), 0);
        }
    }
    const QByteArray all = contents(file);
    QVERIFY2(all.startsWith(header()), all.left(300).constData());
    QCOMPARE(all.count("time,address"), 1);
    QVERIFY2(notWhole(all).isEmpty(), qPrintable(notWhole(all)));
}

void TestRecordFile::logrotate_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QString>("how");   // the logrotate directive
    QTest::addColumn<bool>("append");   // acmeter-cli's stdout opened as >>, else >
    QTest::newRow("acmeter, create") << Program::Window << "create" << true;
    QTest::newRow("acmeter, copytruncate") << Program::Window << "copytruncate" << true;
    QTest::newRow("acmeter-cli >>, copytruncate") << Program::Cli << "copytruncate" << true;
    QTest::newRow("acmeter-cli >, copytruncate") << Program::Cli << "copytruncate" << false;
}

// logrotate, without any signal to the writer: the file at the path starts
// again with its header, then the rows that follow; the rotated one holds
// whole rows.
void TestRecordFile::logrotate()
{
    QFETCH(Program, program);
    QFETCH(QString, how);
    QFETCH(bool, append);
    const QString logrotate = QStandardPaths::findExecutable(
        QStringLiteral("logrotate"),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
    if (logrotate.isEmpty())
        QSKIP("logrotate is not installed");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("r.csv"));
    const QString conf = dir.filePath(QStringLiteral("logrotate.conf"));
    {
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("%1 {\n  %2\n  rotate 3\n  missingok\n}\n")
                    .arg(file, how)
                    .toLocal8Bit());
    }
    SimProcess sim;
    QVERIFY(startSim(sim));
    Writer w(program, sim, file, append);
    QVERIFY(waitUntil([&] { return lineCount(file) >= 5; }, 10000));
    QProcess rotate;
    rotate.start(
        logrotate,
        {QStringLiteral("-f"), QStringLiteral("-s"), dir.filePath(QStringLiteral("state")), conf});
    QVERIFY(rotate.waitForFinished(10000));
    QVERIFY2(rotate.exitCode() == 0, rotate.readAllStandardError().constData());
    QVERIFY(waitUntil([&] { return lineCount(file) >= 5; }, 10000));
    QCOMPARE(w.stop(), 0);

    const QByteArray now = contents(file);
    QVERIFY2(now.startsWith(header()), now.left(300).constData());
    QCOMPARE(now.count("time,address"), 1);
    QVERIFY2(notWhole(now).isEmpty(), qPrintable(notWhole(now)));
    const QByteArray rotated = contents(file + QStringLiteral(".1"));
    QVERIFY2(rotated.startsWith(header()) && rotated.count('\n') >= 5, rotated.constData());
    QVERIFY2(notWhole(rotated).isEmpty(), qPrintable(notWhole(rotated)));
}

QTEST_GUILESS_MAIN(TestRecordFile)
#include "test_record_file.moc"
