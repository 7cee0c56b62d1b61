// acmeter-sim as a child process: a meter on a pseudo-terminal, steered
// through its control lines.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

class SimProcess {
public:
    explicit SimProcess(QStringList args = {})
    {
        link = dir.filePath(QStringLiteral("meter"));
        logPath = dir.filePath(QStringLiteral("requests.log"));
        args << QStringLiteral("--link") << link << QStringLiteral("--log") << logPath;
        proc.start(QStringLiteral(ACMETER_SIM_PATH), args);
        if (!proc.waitForStarted(5000) || !waitLine(QByteArray("PORT ")))
            qFatal("acmeter-sim did not start");
    }
    ~SimProcess()
    {
        if (proc.state() == QProcess::Running) {
            proc.write("quit\n");
            if (!proc.waitForFinished(2000))
                proc.kill();
        }
    }

    // Sends a control line and waits for the simulator's OK.
    bool command(const QByteArray &line)
    {
        proc.write(line + '\n');
        return waitLine(QByteArray("OK"));
    }

    // The requests the simulator received: (µs, hex) in order.
    QList<QPair<qint64, QByteArray>> requests() const
    {
        QList<QPair<qint64, QByteArray>> out;
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &l : f.readAll().split('\n')) {
            const QList<QByteArray> parts = l.trimmed().split(' ');
            if (parts.size() == 2)
                out.append({parts[0].toLongLong(), parts[1]});
        }
        return out;
    }

    QString link;
    QString logPath;

private:
    bool waitLine(const QByteArray &start)
    {
        for (int k = 0; k < 100; ++k) {
            while (proc.canReadLine()) {
                const QByteArray l = proc.readLine();
                if (l.startsWith(start))
                    return true;
            }
            // Let the window's event loop run while the simulator answers.
            QTest::qWait(10);
        }
        return false;
    }

    QTemporaryDir dir;
    QProcess proc;
};
