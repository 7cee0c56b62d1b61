// Our programs as child processes, run as from a terminal on a machine
// without a display.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// This environment without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, and
// without the caller's QT_LOGGING_RULES: what a program prints is its own.
QProcessEnvironment withoutDisplay();

// A program's output as lines, without the empty one after the last line
// end.
QList<QByteArray> outputLines(const QByteArray &text);
// A line of JSON as its object; said on the test's log when it is none.
QJsonObject jsonOf(const QByteArray &line);
// One JSON object a line, empty lines left out.
QList<QJsonObject> jsonRecords(const QByteArray &text);

struct Finished {
    int status = -1;   // -1: crashed, or still running after the wait
    QByteArray out, err;
    qint64 ms = 0;
};

// program with args, no display and no input, run to its end; killed after
// waitMs.
Finished runToEnd(const QString &program, const QStringList &args, int waitMs);

// A program a test started and may leave running: killed when the test is
// done with it, its signals cut first so that nothing of the test is
// called back meanwhile.
class KilledAtEnd : public QProcess {
public:
    ~KilledAtEnd() override
    {
        disconnect();
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished();
        }
    }
};

// A writer waiting at a FIFO it made at path: sh's redirection blocks in
// open() until a reader comes, then writes text and ends. Until then its
// text is nobody's: a program that only looks at the FIFO takes none of it.
class FifoWriter : public KilledAtEnd {
public:
    bool start(const QString &path, const QByteArray &text);
    // A FIFO at path, with this writer waiting at it when there is text,
    // alone when there is none.
    bool make(const QString &path, const QByteArray &text);
    bool waiting() const { return state() == QProcess::Running; }
    // Reads the FIFO as its reader would: what the writer wrote, once it
    // ended (within ms).
    QByteArray takeAll(int ms);

private:
    QString fifo;
};

// Whether process pid has a thread of this name (/proc/PID/task/*/comm).
bool hasThread(qint64 pid, const QByteArray &name);
