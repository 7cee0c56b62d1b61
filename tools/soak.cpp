// acmeter-soak: the real window and serial adapter against acmeter-sim on a
// pseudo-terminal, for a long time.
//
//   acmeter-soak [--minutes N] [--seed S]            faults and writes
//   acmeter-soak --unplug [--cycles N] [--seed S]    unplug and replug
//
// Fault mode switches the simulator's faults on and off at random moments
// and confirms writes of random settings; every write the window reports
// complete is checked against the simulator's request log and a model of
// its registers. Unplug mode pulls the simulator's pty away and brings it
// back, and checks that the window lets go of the device, does not spin and
// polls again after the replug. Both print their counts and exit non-zero
// on a failure.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "serial/comm.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>

#ifndef ACMETER_SIM_PATH
#define ACMETER_SIM_PATH "acmeter-sim"
#endif

namespace {

// The simulator stamps its log with CLOCK_MONOTONIC; so does everything here.
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A kB field of /proc/self/status: VmRSS, or its parts RssAnon (heap and
// stacks, where a leak shows) and RssFile (pages of the mapped libraries and
// fonts, which grow as code is first run and stop at their size).
long statusKb(const QByteArray &key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

long rssKb()
{
    return statusKb("VmRSS");
}

int openFds()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

// Runs the event loop for ms without burning CPU: the CPU of this process
// is one of the things measured.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(std::max(ms, 0), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= ms)
            return false;
        spin(10);
    }
    return true;
}

QString hexOf(const acm::Frame &f)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(f.data()), f.size()).toHex().toUpper());
}

// ---------------------------------------------------------------------------
// The simulator as a child process: commands on stdin, OK lines back, and
// its request log read as it grows.

struct LogEntry {
    int64_t us;
    acm::Frame bytes;
};

class Sim {
public:
    struct Command {
        QByteArray line;
        int64_t sent = 0;
        int64_t ok = INT64_MAX;   // until the answer arrives, the change may not have happened
    };

    bool start(const QString &program, const QString &dir)
    {
        link = dir + QStringLiteral("/meter");
        logPath = dir + QStringLiteral("/sim.log");
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] { onOutput(); });
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Ends with us even when we crash: no meter left running behind.
        proc.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        proc.start(program, {QStringLiteral("--link"), link, QStringLiteral("--log"), logPath});
        if (!proc.waitForStarted(5000))
            return false;
        if (!waitUntil([this] { return !port.isEmpty(); }, 10000))
            return false;
        log.setFileName(logPath);
        return log.open(QIODevice::ReadOnly);
    }

    // Sends one control line; its OK is matched in order. Returns its
    // number, which stays valid until forget() drops it.
    size_t command(const char *line)
    {
        Command c;
        c.line = QByteArray(line);
        c.sent = nowUs();
        commands.push_back(c);
        proc.write(c.line + '\n');
        return commandCount() - 1;
    }

    size_t commandCount() const { return commandBase + commands.size(); }
    const Command &commandAt(size_t k) const { return commands[k - commandBase]; }
    // Only answered commands are dropped, so a dropped one counts as answered.
    bool answered(size_t k) const { return k < commandBase || commandAt(k).ok != INT64_MAX; }
    // Drops the answered commands numbered below k: nobody will look at them.
    void forget(size_t k)
    {
        while (commandBase < k && !commands.empty() && commands.front().ok != INT64_MAX) {
            commands.pop_front();
            ++commandBase;
        }
    }
    bool waitAnswered(size_t k, int ms = 5000)
    {
        return waitUntil([&] { return answered(k) || !running(); }, ms) && answered(k);
    }
    bool running() const { return proc.state() == QProcess::Running; }

    // New complete lines of the request log. Only single-register writes
    // are kept: the model and the completion check look at nothing else,
    // and five polls a second would otherwise pile up for hours.
    void readLog()
    {
        partial += log.readAll();
        qsizetype eol;
        while ((eol = partial.indexOf('\n')) >= 0) {
            const QByteArray line = partial.left(eol);
            partial.remove(0, eol + 1);
            const qsizetype sp = line.indexOf(' ');
            if (sp <= 0)
                continue;
            const QByteArray raw = QByteArray::fromHex(line.mid(sp + 1));
            last = LogEntry{line.left(sp).toLongLong(), acm::Frame(raw.begin(), raw.end())};
            if (last->bytes.size() > 1 && last->bytes[1] == 0x03)
                lastPollUs = std::max(lastPollUs, last->us);
            if (last->bytes.size() == 8 && last->bytes[1] == 0x06)
                entries.push_back(*last);
        }
    }

    void quit()
    {
        if (!running())
            return;
        command("quit");
        proc.closeWriteChannel();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(2000);
        }
    }

    QProcess proc;
    QString link, logPath, port;
    std::deque<Command> commands;   // numbered from commandBase on
    size_t commandBase = 0;
    std::deque<LogEntry> entries;   // logged writes, oldest first; the owner drops old ones
    std::optional<LogEntry> last;   // the latest logged request of any kind
    int64_t lastPollUs = 0;         // when the meter last heard a poll
    int errors = 0;

private:
    void onOutput()
    {
        out += proc.readAllStandardOutput();
        qsizetype eol;
        while ((eol = out.indexOf('\n')) >= 0) {
            const QByteArray line = out.left(eol).trimmed();
            out.remove(0, eol + 1);
            if (line.startsWith("PORT ")) {
                port = QString::fromLatin1(line.mid(5));
            } else if (line == "OK" || line.startsWith("ERR")) {
                if (line != "OK") {
                    ++errors;
                    std::printf("simulator refused a command: %s\n", line.constData());
                }
                while (answeredUpTo < commandCount() && commandAt(answeredUpTo).ok != INT64_MAX)
                    ++answeredUpTo;
                if (answeredUpTo < commandCount())
                    commands[answeredUpTo++ - commandBase].ok = nowUs();
            }
        }
    }

    QByteArray out, partial;
    QFile log;
    size_t answeredUpTo = 0;   // a command number, never below commandBase
};

// The window with the port open and polling started.
void openAndStart(TForm1 &f, const QString &path)
{
    f.ComboBox1->setEditText(path);   // the operator's typing: ComboBox1Change runs
    f.Button1->click();
    f.Button3->click();
}

// ---------------------------------------------------------------------------
// Fault soak

struct Options {
    bool unplug = false;
    double minutes = 2;
    int cycles = 100;
    uint64_t seed = 1;
    double recoveryLimit = 1.5;   // s from plug to a good answer
    double cpuLimit = 20;         // % of a core while unplugged
    QString sim = QStringLiteral(ACMETER_SIM_PATH);
};

enum class Applies { Yes, No, Unknown };

// Register model of the simulator, fed from its request log. It applies a
// write only when neither silent nor in exception mode and the value passes
// its range check; around a switch of those modes the order is unknown.
class Model {
public:
    std::array<std::optional<uint16_t>, acm::RegisterCount> reg{};

    static int ranges(int input) { return input == 1 ? acm::VoltCount : acm::CtCount; }

    void apply(const acm::Frame &b, Applies mode)
    {
        if (b.size() != 8 || b[1] != 0x06)
            return;
        const int r = b[2] << 8 | b[3];
        const uint16_t v = static_cast<uint16_t>(b[4] << 8 | b[5]);
        if (r >= acm::RegisterCount)
            return;
        Applies accepted = Applies::Yes;
        if (r == acm::RegInputType && v > 1)
            accepted = Applies::No;
        if (r == acm::RegRange) {
            if (!reg[acm::RegInputType])
                accepted = Applies::Unknown;
            else if (v >= ranges(*reg[acm::RegInputType] & 0xFF))
                accepted = Applies::No;
        }
        if (mode == Applies::No || accepted == Applies::No)
            return;
        if (mode == Applies::Yes && accepted == Applies::Yes) {
            reg[r] = v;
            if (r == acm::RegInputType && reg[acm::RegRange] && *reg[acm::RegRange] > ranges(v) - 1)
                reg[acm::RegRange] = static_cast<uint16_t>(ranges(v) - 1);
            return;
        }
        // Maybe applied.
        if (reg[r] != v)
            reg[r].reset();
        if (r == acm::RegInputType)
            reg[acm::RegRange].reset();
    }
};

struct Write {
    int code = 0;
    QString what;   // selector and entry, for the report
    int reg = 0;
    bool split = false;
    uint8_t value[4] = {};
    int64_t confirmed = 0;
    std::vector<acm::Frame> requests;
};

class Soak {
public:
    Soak(const Options &o, Sim &sim, TForm1 &f) : o(o), sim(sim), f(f), rng(o.seed) { }

    int run()
    {
        QObject::connect(f.Comm1, &TComm::ReceiveData, &ctx,
                         [this](QObject *, const uint8_t *b, quint16 n) { onChunk(b, n); });
        QObject::connect(f.Timer2, &QTimer::timeout, &ctx, [this] { observe(); });

        const int64_t t0 = nowUs();
        const double cpu0 = cpuSeconds();
        openAndStart(f, sim.link);
        if (!waitUntil([this] { return resynced; }, 10000)) {
            std::printf("FAIL: no good poll answer within 10 s of opening %s\n",
                        qPrintable(sim.link));
            return 1;
        }
        const int64_t end = t0 + static_cast<int64_t>(o.minutes * 60e6);
        const int64_t warm = t0 + std::min<int64_t>(10000000, (end - t0) / 4);
        long rssStart = -1, anonStart = -1, fileStart = -1;
        nextFault = nowUs() + us(1, 3);
        nextWrite = nowUs() + us(0.2, 1.5);
        while (nowUs() < end && sim.running()) {
            spin(10);
            const int64_t now = nowUs();
            if (rssStart < 0 && now >= warm) {
                rssStart = rssKb();
                anonStart = statusKb("RssAnon");
                fileStart = statusKb("RssFile");
            }
            if (now >= nextFault)
                stepFaults();
            if (now >= nextWrite) {
                stepWrites();
                nextWrite = nowUs() + us(0.2, 2.5);
            }
            maybeSupersede();
            observe();
            forget();
        }
        const bool simAlive = sim.running();
        // Let the last write finish or be dropped, and verify what is left.
        faultsOff();
        waitUntil([this] { return !f.S.WritePending && deferred.empty(); }, 12000);
        observe();
        const long rssEnd = rssKb();
        const long anonEnd = statusKb("RssAnon"), fileEnd = statusKb("RssFile");
        const double wall = (nowUs() - t0) / 1e6;
        const double cpu = cpuSeconds() - cpu0;
        const int pendingAtEnd = current ? 1 : 0;

        std::printf("seed: %llu\n", static_cast<unsigned long long>(o.seed));
        std::printf("run time: %.0f s\n", wall);
        std::printf("crashes: 0\n");
        std::printf("simulator: %s\n", simAlive ? "ran to the end" : "DIED");
        std::printf("cpu: %.1f s (%.1f%% of a core)\n", cpu, 100 * cpu / wall);
        std::printf("rss at start: %ld kB\n", rssStart);
        std::printf("rss at end: %ld kB\n", rssEnd);
        std::printf("rss anon (heap, stacks): %ld kB at start, %ld kB at end\n", anonStart,
                    anonEnd);
        std::printf("rss file (mapped libraries, fonts): %ld kB at start, %ld kB at end\n",
                    fileStart, fileEnd);
        std::printf("fault episodes: %d\n", episodes);
        std::printf("writes confirmed: %d\n", confirmed);
        std::printf("writes completed: %d (%d split)\n", completed, completedSplit);
        std::printf("writes dropped by the watchdog: %d\n", dropped);
        std::printf("writes replaced by a newer confirm: %d\n", superseded);
        std::printf("writes pending at the end: %d\n", pendingAtEnd);
        std::printf("confirms ignored while the link was down: %d\n", refused);
        std::printf("completions verified by read-back after a fault switch: %d\n", verifiedLater);
        std::printf("completions left unverified: %zu\n", deferred.size());
        std::printf("FALSE COMPLETIONS: %d\n", falseCompletions);
        std::printf("read-back disagreements with the model: %d\n", disagreements);
        std::printf("poll answers good: %d\n", goodAnswers);
        std::printf("poll answers bad: %d\n", badAnswers);
        std::printf("state errors: %d\n", stateErrors);
        forget();
        std::printf("soak records at end: %zu logged writes, %zu commands, %zu fault switches, "
                    "%zu recent writes (at most %zu, %zu, %zu)\n",
                    sim.entries.size(), sim.commands.size(), switches.size(), ended.size(),
                    mostEntries, mostCommands, mostSwitches);
        const bool ok = simAlive && falseCompletions == 0 && disagreements == 0 &&
            stateErrors == 0 && sim.errors == 0 && deferred.empty() &&
            confirmed == completed + dropped + superseded + pendingAtEnd;
        std::printf("result: %s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }

private:
    int64_t us(double lo, double hi)
    {
        return static_cast<int64_t>(std::uniform_real_distribution<>(lo, hi)(rng) * 1e6);
    }
    int pick(int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; }

    // ---- faults

    void send(const char *line)
    {
        const size_t k = sim.command(line);
        const QByteArray l(line);
        if (l.startsWith("silent") || l.startsWith("exception"))
            switches.push_back(k);
        lastFaultCommand = k;
        anyFaultCommand = true;
    }

    void faultsOff()
    {
        if (silent)
            send("silent off");
        if (exception)
            send("exception off");
        if (split)
            send("split off");
        if (corrupt)
            send("corrupt 0");
        if (delay)
            send("delay 0");
        silent = exception = split = false;
        corrupt = delay = 0;
        quietFrom = nowUs();
    }

    void stepFaults()
    {
        const int64_t now = nowUs();
        if (inEpisode) {
            faultsOff();
            inEpisode = false;
            nextFault = now + us(2, 5);
            return;
        }
        inEpisode = true;
        ++episodes;
        double length = std::uniform_real_distribution<>(0.3, 3.5)(rng);
        const int kinds = chance(0.3) ? 2 : 1;
        for (int k = 0; k < kinds; ++k) {
            switch (pick(0, 5)) {
            case 0:
                corrupt = pick(1, 3);
                send(QByteArray("corrupt " + QByteArray::number(corrupt)).constData());
                break;
            case 1:
                if (!split)
                    send("split on");
                split = true;
                break;
            case 2:
                if (!silent)
                    send("silent on");
                silent = true;
                if (chance(0.2))
                    length = std::uniform_real_distribution<>(5, 7)(rng);   // past the watchdog
                break;
            case 3:
                if (!exception)
                    send("exception on");
                exception = true;
                if (chance(0.1))
                    length = std::uniform_real_distribution<>(5, 6)(rng);
                break;
            case 4:
                delay = pick(50, 1500);
                send(QByteArray("delay " + QByteArray::number(delay)).constData());
                break;
            case 5:
                // Late answers still on their way when the meter falls
                // silent: an echo of an older request arrives while the
                // next one goes unanswered.
                delay = pick(250, 1200);
                send(QByteArray("delay " + QByteArray::number(delay)).constData());
                QTimer::singleShot(pick(200, 1000), &ctx, [this] {
                    if (inEpisode && !silent) {
                        send("silent on");
                        silent = true;
                    }
                });
                break;
            }
        }
        nextFault = now + static_cast<int64_t>(length * 1e6);
    }

    // Whether the simulator would have applied a request it logged at t.
    Applies appliesAt(int64_t t) const
    {
        std::vector<St> possible{settled};
        for (size_t k : switches) {
            const Sim::Command &c = sim.commandAt(k);
            if (t < c.sent)
                break;
            std::vector<St> after;
            for (St s : possible) {
                if (c.line == "silent on")
                    s.silent = true;
                if (c.line == "silent off")
                    s.silent = false;
                if (c.line == "exception on")
                    s.exception = true;
                if (c.line == "exception off")
                    s.exception = false;
                after.push_back(s);
            }
            if (t > c.ok)
                possible = after;
            else
                possible.insert(possible.end(), after.begin(), after.end());
        }
        bool yes = false, no = false;
        for (St s : possible)
            (s.silent || s.exception ? no : yes) = true;
        return yes && no ? Applies::Unknown : (yes ? Applies::Yes : Applies::No);
    }

    // Feeds the model every logged request up to t.
    void advanceModel(int64_t t)
    {
        sim.readLog();
        for (; modelAt < sim.entries.size() && sim.entries[modelAt].us <= t; ++modelAt)
            model.apply(sim.entries[modelAt].bytes, appliesAt(sim.entries[modelAt].us));
    }

    // Drops the records no check will look at again, so that they stay
    // bounded however long the soak runs. Nothing dropped could change a
    // verdict:
    void forget()
    {
        // a logged write the model has seen and that came before the write
        // in flight cannot be one of its requests (completion() looks only
        // after its confirm);
        while (modelAt > 0 && (!current || sim.entries.front().us <= current->confirmed)) {
            sim.entries.pop_front();
            --modelAt;
        }
        // a switch answered before every request still to be modelled acts
        // the same on all of them: the log is in time order, so the next
        // request is logged no earlier than the latest one read;
        const int64_t next = modelAt < sim.entries.size() ? sim.entries[modelAt].us
            : sim.last                                    ? sim.last->us
                                                          : 0;
        while (!switches.empty() && sim.commandAt(switches.front()).ok < next) {
            const QByteArray &line = sim.commandAt(switches.front()).line;
            if (line == "silent on")
                settled.silent = true;
            if (line == "silent off")
                settled.silent = false;
            if (line == "exception on")
                settled.exception = true;
            if (line == "exception off")
                settled.exception = false;
            switches.pop_front();
        }
        // of the commands only the unfolded switches and the latest one are
        // looked at;
        sim.forget(switches.empty() ? lastFaultCommand
                                    : std::min(switches.front(), lastFaultCommand));
        // and recentlyUsed() looks back 4 s.
        const int64_t now = nowUs();
        std::erase_if(ended,
                      [&](const std::pair<int, int64_t> &e) { return now - e.second >= 4000000; });

        mostEntries = std::max(mostEntries, sim.entries.size());
        mostCommands = std::max(mostCommands, sim.commands.size());
        mostSwitches = std::max(mostSwitches, switches.size());
    }

    // ---- writes

    QString entryText(const acm::RegisterRow &row)
    {
        const double scale = row.scale;
        double v;
        switch (pick(0, 4)) {
        case 0:
            v = std::uniform_real_distribution<>(row.lowest / scale, row.highest / scale)(rng);
            break;
        case 1:
            v = row.highest / scale + std::uniform_real_distribution<>(0.01, 50000)(rng);
            break;
        case 2:
            v = row.lowest / scale - std::uniform_real_distribution<>(0.01, 50000)(rng);
            break;
        case 3:
            v = -std::uniform_real_distribution<>(0, 30000)(rng);
            break;
        default:
            v = std::uniform_real_distribution<>(0, 200000)(rng);
            break;
        }
        const int decimals = pick(0, 4);
        QString t = QString::number(v, 'f', decimals);
        return t.replace(QLatin1Char('.'), TForm1::decimalSeparator());
    }

    bool recentlyUsed(int code) const
    {
        if (current && current->code == code)
            return true;
        for (const auto &[c, at] : ended)
            if (c == code && nowUs() - at < 4000000)
                return true;
        return false;
    }

    // Chooses a setting and enters it; returns its code. Done in one go,
    // with no turn of the event loop, as ComboBox4 clears Memo20.
    int prepare()
    {
        int code;
        do
            code = pick(0, 13);
        while (recentlyUsed(code));
        lastWhat.clear();
        if (code == acm::CodeRange) {
            if (chance(0.5)) {
                const QString t = QString::fromUtf8(acm::CtList[pick(0, acm::CtCount - 1)]);
                f.ComboBox9->setEditText(t);
                lastWhat = QStringLiteral("ct ") + t;
            } else {
                const QString t = QString::fromUtf8(acm::VoltList[pick(0, acm::VoltCount - 1)]);
                f.ComboBox10->setEditText(t);
                lastWhat = QStringLiteral("volt ") + t;
            }
            f.Memo20->setText(QStringLiteral("1"));   // cleared only by a completion
        } else if (code == acm::CodeInputType) {
            const QString t = chance(0.5) ? QStringLiteral("AC_A") : QStringLiteral("AC_V");
            f.ComboBox7->setEditText(t);
            f.Memo20->setText(QStringLiteral("1"));
            lastWhat = t;
        } else {
            const acm::RegisterRow &row = *acm::rowForCode(code);
            f.ComboBox4->setEditText(QString::fromUtf8(row.selector));
            const QString entry = entryText(row);
            f.Memo20->setText(entry);
            lastWhat = QString::fromUtf8(row.selector) + QLatin1Char(' ') + entry;
        }
        return code;
    }

    void stepWrites()
    {
        if (!deferred.empty())
            return;   // their registers must stay as written until read back
        observe();
        if (f.S.LinkGood != 1) {
            if (!chance(0.3))
                return;
            // The operator confirms anyway: nothing may start or change.
            const uint8_t pending = f.S.WritePending;
            const int32_t reg = f.S.WriteRegister;
            const QString memo = f.Memo20->text();
            f.Button2->click();
            ++refused;
            if (f.S.WritePending != pending || f.S.WriteRegister != reg ||
                f.Memo20->text() != memo) {
                ++stateErrors;
                std::printf("state error: a confirm with the link down changed the write state\n");
            }
            observe();
            return;
        }
        if (current) {
            // A newer confirm is sharpest while the echo of the request in
            // flight is on its way: that echo must not complete it.
            if (chance(0.3))
                supersedeSoon = true;
            return;
        }
        confirmNew();
    }

    // Right after a request of the pending write reached the meter.
    void maybeSupersede()
    {
        if (!supersedeSoon)
            return;
        if (!current || f.S.LinkGood != 1 || !deferred.empty()) {
            supersedeSoon = false;
            return;
        }
        sim.readLog();
        if (!sim.last)
            return;
        const LogEntry &e = *sim.last;
        if (e.bytes.size() == 8 && e.bytes[1] == 0x06 && e.us > current->confirmed &&
            nowUs() - e.us < 80000) {
            supersedeSoon = false;
            confirmNew();
        }
    }

    void confirmNew()
    {
        const int code = prepare();
        const int64_t t = nowUs();
        f.Button2->click();
        if (f.S.WritePending != 1) {
            ++stateErrors;
            std::printf("state error: confirm of %s with a good link started nothing\n",
                        qPrintable(lastWhat));
            return;
        }
        if (current) {
            ++superseded;
            ended.push_back({current->code, t});
        }
        Write w;
        w.code = code;
        w.what = lastWhat;
        w.reg = f.S.WriteRegister;
        w.split = f.S.SplitWrite == 1;
        std::copy(std::begin(f.S.WriteValue), std::end(f.S.WriteValue), w.value);
        w.confirmed = t;
        w.requests.push_back(
            acm::writeRequest(1, static_cast<uint8_t>(w.reg), w.value[0], w.value[1]));
        if (w.split)
            w.requests.push_back(
                acm::writeRequest(1, static_cast<uint8_t>(w.reg + 1), w.value[2], w.value[3]));
        current = w;
        ++confirmed;
        lastPending = 1;
        if (chance(0.3))
            supersedeSoon = true;
        // Faults that catch a write in flight, not only polls.
        if (!inEpisode && chance(0.3))
            nextFault = std::min(nextFault, nowUs() + us(0, 0.25));
    }

    // Catches every change of WritePending: called after each chunk the
    // window handled, after each watchdog tick and from the main loop.
    void observe()
    {
        if (lastPending == 1 && f.S.WritePending == 0 && current) {
            const int64_t t = nowUs();
            ended.push_back({current->code, t});
            if (f.Memo20->text().isEmpty())
                completion(*current, t);
            else
                ++dropped;
            current.reset();
        }
        lastPending = f.S.WritePending;
    }

    void falseCompletion(const Write &w, const QString &why)
    {
        ++falseCompletions;
        if (falseCompletions <= 20)
            std::printf("FALSE COMPLETION: %s (register %d, value %s): %s\n", qPrintable(w.what),
                        w.reg,
                        qPrintable(QString::fromLatin1(
                            QByteArray(reinterpret_cast<const char *>(w.value), w.split ? 4 : 2)
                                .toHex()
                                .toUpper())),
                        qPrintable(why));
    }

    void completion(const Write &w, int64_t t)
    {
        ++completed;
        if (w.split)
            ++completedSplit;
        advanceModel(t);
        // Every request of the write reached the meter since the confirm,
        // the low word after the high word.
        int64_t after = w.confirmed;
        for (const acm::Frame &r : w.requests) {
            auto it = std::find_if(sim.entries.begin(), sim.entries.end(), [&](const LogEntry &e) {
                return e.us > after && e.us <= t && e.bytes == r;
            });
            if (it == sim.entries.end()) {
                falseCompletion(
                    w, QStringLiteral("request %1 not received since the confirm").arg(hexOf(r)));
                return;
            }
            after = it->us;
        }
        // And the meter holds it.
        bool unknown = false;
        for (const acm::Frame &r : w.requests) {
            const std::optional<uint16_t> held = model.reg[r[3]];
            if (!held) {
                unknown = true;
            } else if (*held != (r[4] << 8 | r[5])) {
                falseCompletion(w,
                                QStringLiteral("the meter did not apply %1 (register holds %2)")
                                    .arg(hexOf(r))
                                    .arg(*held, 4, 16, QLatin1Char('0')));
                return;
            }
        }
        if (unknown)
            deferred.push_back(w);
    }

    void onChunk(const uint8_t *b, quint16 n)
    {
        const bool wasPending = lastPending == 1;
        observe();
        if (wasPending)
            return;   // the window judged it as an acknowledgement
        const bool good = acm::pollAnswerGood(b, n, n);
        good ? ++goodAnswers : ++badAnswers;
        if (good != (f.S.LinkGood == 1)) {
            ++stateErrors;
            std::printf("state error: a %s poll answer left LinkGood at %d\n",
                        good ? "good" : "bad", f.S.LinkGood);
        }
        // A quiet link: no fault for 2 s, so no late answer is on its way
        // and this answer shows the registers as the model should hold them.
        if (!good || inEpisode || nowUs() - quietFrom < 2000000 || current)
            return;
        if (anyFaultCommand &&
            (!sim.answered(lastFaultCommand) ||
             nowUs() - sim.commandAt(lastFaultCommand).ok < 2000000))
            return;
        advanceModel(nowUs());
        std::array<uint16_t, acm::RegisterCount> seen{};
        for (int r = 0; r < acm::RegisterCount; ++r)
            seen[r] = static_cast<uint16_t>(b[3 + 2 * r] << 8 | b[4 + 2 * r]);
        const int writable[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 20};
        if (resynced) {
            for (int r : writable)
                if (model.reg[r] && *model.reg[r] != seen[r]) {
                    ++disagreements;
                    std::printf(
                        "read-back disagreement: register %d holds %04x, the model says %04x\n", r,
                        seen[r], *model.reg[r]);
                }
            for (const Write &w : deferred) {
                bool same = true;
                for (const acm::Frame &r : w.requests)
                    same = same && seen[r[3]] == (r[4] << 8 | r[5]);
                if (same)
                    ++verifiedLater;
                else
                    falseCompletion(
                        w, QStringLiteral("the meter does not hold it after the fault episode"));
            }
            deferred.clear();
        }
        for (int r : writable)
            model.reg[r] = seen[r];
        resynced = true;
    }

    const Options &o;
    Sim &sim;
    TForm1 &f;
    std::mt19937_64 rng;
    QObject ctx;

    // faults
    bool inEpisode = false, silent = false, exception = false, split = false;
    int corrupt = 0, delay = 0, episodes = 0;
    int64_t nextFault = 0, quietFrom = 0;
    struct St {
        bool silent, exception;
    };
    St settled{false, false};      // the switches folded in by forget()
    std::deque<size_t> switches;   // silent and exception commands since, in order
    size_t lastFaultCommand = 0;
    bool anyFaultCommand = false;

    // writes
    int64_t nextWrite = 0;
    std::optional<Write> current;
    std::vector<std::pair<int, int64_t>> ended;   // code, when it stopped being in flight
    std::vector<Write> deferred;
    QString lastWhat;
    uint8_t lastPending = 0;
    bool supersedeSoon = false;
    Model model;
    size_t modelAt = 0;
    bool resynced = false;

    int confirmed = 0, completed = 0, completedSplit = 0, dropped = 0, superseded = 0, refused = 0;
    int falseCompletions = 0, verifiedLater = 0, disagreements = 0, stateErrors = 0;
    int goodAnswers = 0, badAnswers = 0;
    size_t mostEntries = 0, mostCommands = 0, mostSwitches = 0;
};

// ---------------------------------------------------------------------------
// Unplug and replug

int unplugCycles(const Options &o, Sim &sim, TForm1 &f)
{
    std::mt19937_64 rng(o.seed);
    int64_t lastGood = 0;
    QObject ctx;
    QObject::connect(f.Comm1, &TComm::ReceiveData, &ctx,
                     [&](QObject *, const uint8_t *b, quint16 n) {
                         if (acm::pollAnswerGood(b, n, n) && f.S.LinkGood == 1)
                             lastGood = nowUs();
                     });
    openAndStart(f, sim.link);
    if (!waitUntil([&] { return lastGood > 0; }, 10000)) {
        std::printf("FAIL: no good poll answer within 10 s of opening %s\n", qPrintable(sim.link));
        return 1;
    }
    spin(1000);
    const int fdStart = openFds();
    int recovered = 0, failures = 0, fdEnd = fdStart;
    double maxCpu = 0;
    std::vector<double> recovery;
    const double cpuStart = cpuSeconds();
    const int64_t tStart = nowUs();

    for (int cycle = 1; cycle <= o.cycles && sim.running(); ++cycle) {
        QStringList problems;
        if (!sim.waitAnswered(sim.command("unplug"))) {
            std::printf("cycle %d: the simulator did not unplug\n", cycle);
            ++failures;
            break;
        }
        // Give the adapter a moment to see the hang-up, then measure.
        spin(100);
        const double pause = std::uniform_real_distribution<>(0.2, 2.0)(rng);
        const int64_t w0 = nowUs();
        const double c0 = cpuSeconds();
        spin(static_cast<int>(pause * 1000) - 100);
        const double cpu = 100 * (cpuSeconds() - c0) / ((nowUs() - w0) / 1e6);
        maxCpu = std::max(maxCpu, cpu);
        if (cpu > o.cpuLimit)
            problems << QStringLiteral("%1% of a core while unplugged").arg(cpu, 0, 'f', 1);
        if (f.Comm1->deviceOpen())
            problems << QStringLiteral("the device is still open while unplugged");

        const size_t plug = sim.command("plug");
        if (!sim.waitAnswered(plug)) {
            std::printf("cycle %d: the simulator did not plug\n", cycle);
            ++failures;
            break;
        }
        const int64_t tPlug = sim.commandAt(plug).ok;
        sim.forget(sim.commandCount());
        // Polling resumes: the meter hears a poll and the window takes a
        // good answer.
        auto polled = [&] {
            sim.readLog();
            return sim.lastPollUs > tPlug;
        };
        const bool back = waitUntil([&] { return lastGood > tPlug && polled(); }, 5000);
        if (back) {
            const double s = (lastGood - tPlug) / 1e6;
            recovery.push_back(s);
            if (s > o.recoveryLimit)
                problems << QStringLiteral("polling resumed only after %1 s").arg(s, 0, 'f', 2);
        } else {
            problems << QStringLiteral("polling did not resume within 5 s of the plug");
        }
        spin(std::uniform_int_distribution<>(200, 600)(rng));
        fdEnd = openFds();
        if (fdEnd != fdStart)
            problems << QStringLiteral("%1 open fds, %2 before the first unplug")
                            .arg(fdEnd)
                            .arg(fdStart);
        if (problems.isEmpty())
            ++recovered;
        else {
            ++failures;
            std::printf("cycle %d: %s\n", cycle, qPrintable(problems.join(QStringLiteral("; "))));
        }
    }
    const double wall = (nowUs() - tStart) / 1e6;
    std::vector<double> sorted = recovery;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double worst = sorted.empty() ? 0 : sorted.back();
    std::printf("seed: %llu\n", static_cast<unsigned long long>(o.seed));
    std::printf("crashes: 0\n");
    std::printf("cycles recovered: %d/%d\n", recovered, o.cycles);
    std::printf("time to recovery: max %.2f s, median %.2f s\n", worst, median);
    std::printf("max cpu while unplugged: %.1f%% of a core\n", maxCpu);
    std::printf("cpu over all cycles: %.1f s in %.0f s\n", cpuSeconds() - cpuStart, wall);
    std::printf("open fds: %d at start, %d at end\n", fdStart, fdEnd);
    const bool ok = failures == 0 && recovered == o.cycles && sim.running();
    std::printf("result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

Options parse(const QStringList &args)
{
    Options o;
    for (int k = 1; k < args.size(); ++k) {
        const QString a = args[k];
        const QString v = args.value(k + 1);
        if (a == QLatin1String("--unplug")) {
            o.unplug = true;
        } else if (a == QLatin1String("--minutes")) {
            o.minutes = v.toDouble(), ++k;
        } else if (a == QLatin1String("--cycles")) {
            o.cycles = v.toInt(), ++k;
        } else if (a == QLatin1String("--seed")) {
            o.seed = v.toULongLong(), ++k;
        } else if (a == QLatin1String("--sim")) {
            o.sim = v, ++k;
        } else if (a == QLatin1String("--recovery-limit")) {
            o.recoveryLimit = v.toDouble(), ++k;
        } else if (a == QLatin1String("--cpu-limit")) {
            o.cpuLimit = v.toDouble(), ++k;
        } else {
            std::fprintf(stderr,
                         "usage: acmeter-soak [--minutes N] [--seed S] [--sim PATH]\n"
                         "       acmeter-soak --unplug [--cycles N] [--seed S] [--sim PATH]\n"
                         "                    [--recovery-limit S] [--cpu-limit PERCENT]\n");
            std::exit(2);
        }
    }
    return o;
}

}   // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Options o = parse(app.arguments());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir dir;
    Sim sim;
    if (!dir.isValid() || !sim.start(o.sim, dir.path())) {
        std::printf("FAIL: cannot start %s\n", qPrintable(o.sim));
        return 1;
    }
    int rc;
    {
        TForm1 f;
        if (o.unplug) {
            rc = unplugCycles(o, sim, f);
        } else {
            Soak soak(o, sim, f);
            rc = soak.run();
        }
        f.S.PollingOn = 0;
    }
    sim.quit();
    return rc;
}
