#include "tests/support/program.h"

#include <QElapsedTimer>
#include <QProcess>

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
