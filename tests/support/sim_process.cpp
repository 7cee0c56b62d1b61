#include "tests/support/sim_process.h"

#include "tests/support/wait.h"

#include <csignal>

#include <sys/prctl.h>

RequestLog::RequestLog(const QString &path) : file(path)
{
    // Open from the start: a tool that counts its open files sees this one
    // before it starts counting.
    file.open(QIODevice::ReadOnly);
}

std::vector<LoggedRequest> RequestLog::readNew()
{
    std::vector<LoggedRequest> out;
    if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
        return out;
    partial += file.readAll();
    qsizetype eol;
    while ((eol = partial.indexOf('\n')) >= 0) {
        const QByteArray line = partial.left(eol).trimmed();
        partial.remove(0, eol + 1);
        const qsizetype sp = line.indexOf(' ');
        if (sp <= 0)
            continue;
        const QByteArray raw = QByteArray::fromHex(line.mid(sp + 1));
        out.push_back({line.left(sp).toLongLong(), acm::Frame(raw.begin(), raw.end())});
    }
    return out;
}

SimProcess::~SimProcess()
{
    stop();
}

QString SimProcess::defaultProgram()
{
    return QStringLiteral(ACMETER_SIM_PATH);
}

bool SimProcess::start(const QStringList &args, const QString &program)
{
    if (!dir.isValid())
        return false;
    QStringList all = args;
    // A link of its own, unless the caller names one; none for a TCP port
    const bool overTcp =
        args.contains(QStringLiteral("--tcp")) || args.contains(QStringLiteral("--rtu-tcp"));
    const qsizetype given = args.indexOf(QStringLiteral("--link"));
    link_ = given >= 0 && given + 1 < args.size() ? args[given + 1]
        : overTcp                                 ? QString()
                                                  : dir.filePath(QStringLiteral("meter"));
    if (given < 0 && !overTcp)
        all << QStringLiteral("--link") << link_;
    logPath_ = dir.filePath(QStringLiteral("requests.log"));
    all << QStringLiteral("--log") << logPath_;
    QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] { onOutput(); });
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // No meter is left running behind a test or tool that crashed.
    proc.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    proc.start(program, all);
    return proc.waitForStarted(5000) &&
        waitUntil([this] { return !port_.isEmpty() || !isRunning(); }, 10000) && !port_.isEmpty();
}

quint16 SimProcess::tcpPort() const
{
    const qsizetype colon = port_.lastIndexOf(QLatin1Char(':'));
    return port_.contains(QLatin1String("://")) && colon > 0 ? port_.mid(colon + 1).toUShort() : 0;
}

size_t SimProcess::post(const QByteArray &line)
{
    proc.write(line + '\n');
    return posted++;
}

QByteArray SimProcess::command(const QByteArray &line, int ms)
{
    awaited = post(line);
    awaitedReply.clear();
    waitUntil([this] { return replies > awaited || !isRunning(); }, ms);
    awaited = SIZE_MAX;
    return awaitedReply;
}

bool SimProcess::holdRegisters(const RegisterValues &regs, int address)
{
    for (int reg = 0; reg < acm::RegisterCount; ++reg)
        if (command(QByteArray("set ") + QByteArray::number(reg) + ' ' +
                    QByteArray::number(regs[reg]) + ' ' + QByteArray::number(address)) != "OK")
            return false;
    return true;
}

void SimProcess::onOutput()
{
    out += proc.readAllStandardOutput();
    qsizetype eol;
    while ((eol = out.indexOf('\n')) >= 0) {
        const QByteArray line = out.left(eol).trimmed();
        out.remove(0, eol + 1);
        if (line.startsWith("PORT ")) {
            port_ = QString::fromLocal8Bit(line.mid(5));
            ++announced;
        } else if (line == "OK" || line.startsWith("ERR")) {
            if (replies == awaited)
                awaitedReply = line;
            ++replies;
            if (onReply)
                onReply(line);
        }
    }
}

std::vector<LoggedRequest> SimProcess::requests() const
{
    return RequestLog(logPath_).readNew();
}

void SimProcess::closeInput()
{
    proc.closeWriteChannel();
    inputClosed = true;
}

void SimProcess::signal(int sig)
{
    if (isRunning())
        ::kill(static_cast<pid_t>(proc.processId()), sig);
}

bool SimProcess::waitForExit(int ms)
{
    return proc.state() == QProcess::NotRunning || proc.waitForFinished(ms);
}

void SimProcess::stop()
{
    if (!isRunning())
        return;
    if (!inputClosed) {
        post("quit");
        closeInput();
    } else {
        proc.terminate();
    }
    if (!proc.waitForFinished(3000)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}
