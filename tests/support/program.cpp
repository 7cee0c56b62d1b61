#include "tests/support/program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>
#include <QtDebug>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_LOGGING_RULES"})
        env.remove(QString::fromLatin1(v));
    return env;
}

Finished runToEnd(const QString &program, const QStringList &args, int waitMs)
{
    QProcess p;
    p.setProcessEnvironment(withoutDisplay());
    p.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    Finished f;
    if (!p.waitForFinished(waitMs)) {
        p.kill();
        p.waitForFinished();
    } else if (p.exitStatus() == QProcess::NormalExit) {
        f.status = p.exitCode();
    }
    f.ms = t.elapsed();
    f.out = p.readAllStandardOutput();
    f.err = p.readAllStandardError();
    return f;
}

bool FifoWriter::start(const QString &path, const QByteArray &text)
{
    fifo = path;
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
        return false;
    QProcess::start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("printf '%s' \"$1\" > \"$2\""),
                     QStringLiteral("sh"), QString::fromUtf8(text), path});
    return waitForStarted(5000);
}

bool FifoWriter::make(const QString &path, const QByteArray &text)
{
    if (!text.isEmpty())
        return start(path, text);
    fifo = path;
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

QByteArray FifoWriter::takeAll(int ms)
{
    // Opened without waiting; the writer's open then returns, it writes
    // into the pipe and ends, and what it wrote stays for this end.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    waitForFinished(ms);
    QByteArray out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, qsizetype(n));
    ::close(fd);
    return out;
}

bool hasThread(qint64 pid, const QByteArray &name)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return true;
    }
    return false;
}

QList<QByteArray> outputLines(const QByteArray &text)
{
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

QJsonObject jsonOf(const QByteArray &line)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(line, &e);
    if (e.error != QJsonParseError::NoError)
        qWarning() << "not JSON:" << line;
    return d.object();
}

QList<QJsonObject> jsonRecords(const QByteArray &text)
{
    QList<QJsonObject> list;
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty())
            list << jsonOf(line);
    return list;
}
