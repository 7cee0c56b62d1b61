// Fault mode: writes of random settings confirmed while faults come and go
// on the line. Every write the window reports complete must have reached
// the meter, every word of it in order since the confirm, and the meter
// must hold it; a write it reports complete otherwise is a false
// completion.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "protocol/write_cycle.h"
#include "serial/comm.h"
#include "tests/support/clock.h"
#include "tests/support/meter_registers.h"
#include "tests/support/wait.h"
#include "tools/soak/faults.h"
#include "tools/soak/meter_model.h"
#include "tools/soak/operator.h"
#include "tools/soak/process_stats.h"
#include "tools/soak/random.h"
#include "tools/soak/sim_control.h"
#include "tools/soak/soak.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Write {
    int code = 0;
    QString what;   // selector and entry, for the report
    int reg = 0;
    bool split = false;
    uint8_t value[4] = {};
    int64_t confirmed = 0;
    std::vector<acm::Frame> requests;
};

// The registers the window writes, both of a pair.
std::vector<int> writableRegisters()
{
    std::vector<int> out;
    for (int k = 0; k < acm::RegisterRowCount; ++k)
        if (const acm::RegisterRow &row = acm::Registers[k]; row.write != acm::WriteRule::None) {
            out.push_back(row.reg);
            if (row.write == acm::WriteRule::Split)
                out.push_back(row.reg + 1);
        }
    return out;
}

class Soak {
public:
    Soak(const Options &o, SimControl &sim, TForm1 &f)
        : o(o), sim(sim), f(f), rnd(o.seed), faults(sim, rnd), op(f, rnd)
    {
    }

    int run();

private:
    void report(double wall, double cpu, long rss[2], long anon[2], long file[2], bool simAlive);

    void stepWrites();
    void maybeSupersede();
    void confirmNew();
    bool recentlyUsed(int code) const;
    void observe();
    void falseCompletion(const Write &w, const QString &why);
    void completion(const Write &w, int64_t t);
    void onChunk(const uint8_t *b, quint16 n);
    void advanceModel(int64_t t);
    void forget();

    const Options &o;
    SimControl &sim;
    TForm1 &f;
    Random rnd;
    Faults faults;
    Operator op;
    QObject ctx;

    int64_t nextWrite = 0;
    std::optional<Write> current;
    std::vector<std::pair<int, int64_t>> ended;   // code, when it stopped being in flight
    std::vector<Write> deferred;
    uint8_t lastPending = 0;
    bool supersedeSoon = false;
    MeterModel model;
    size_t modelAt = 0;
    bool resynced = false;

    int confirmed = 0, completed = 0, completedSplit = 0, dropped = 0, superseded = 0, refused = 0;
    int falseCompletions = 0, verifiedLater = 0, disagreements = 0, stateErrors = 0;
    int goodAnswers = 0, badAnswers = 0;
    size_t mostEntries = 0, mostCommands = 0, mostSwitches = 0;
};

int Soak::run()
{
    QObject::connect(f.Comm1, &TComm::ReceiveData, &ctx,
                     [this](QObject *, const uint8_t *b, quint16 n) { onChunk(b, n); });
    QObject::connect(f.Timer2, &QTimer::timeout, &ctx, [this] { observe(); });

    const int64_t t0 = monotonicUs();
    const double cpu0 = cpuSeconds();
    openAndStart(f, sim.link());
    if (!waitUntil([this] { return resynced; }, 10000)) {
        std::printf("FAIL: no good poll answer within 10 s of opening %s\n",
                    qPrintable(sim.link()));
        return 1;
    }
    const int64_t end = t0 + static_cast<int64_t>(o.minutes * 60e6);
    const int64_t warm = t0 + std::min<int64_t>(10000000, (end - t0) / 4);
    long rss[2] = {-1, -1}, anon[2] = {-1, -1}, file[2] = {-1, -1};   // at start, at end
    faults.start();
    nextWrite = monotonicUs() + rnd.us(0.2, 1.5);
    while (monotonicUs() < end && sim.running()) {
        spin(10);
        const int64_t now = monotonicUs();
        if (rss[0] < 0 && now >= warm) {
            rss[0] = rssKb();
            anon[0] = statusKb("RssAnon");
            file[0] = statusKb("RssFile");
        }
        if (now >= faults.next())
            faults.step();
        if (now >= nextWrite) {
            stepWrites();
            nextWrite = monotonicUs() + rnd.us(0.2, 2.5);
        }
        maybeSupersede();
        observe();
        forget();
    }
    const bool simAlive = sim.running();
    // Let the last write finish or be dropped, and verify what is left.
    faults.allOff();
    waitUntil([this] { return !f.S.WritePending && deferred.empty(); }, 12000);
    observe();
    rss[1] = rssKb();
    anon[1] = statusKb("RssAnon");
    file[1] = statusKb("RssFile");
    const double wall = (monotonicUs() - t0) / 1e6;
    const double cpu = cpuSeconds() - cpu0;
    report(wall, cpu, rss, anon, file, simAlive);
    const int pendingAtEnd = current ? 1 : 0;
    const bool ok = simAlive && falseCompletions == 0 && disagreements == 0 && stateErrors == 0 &&
        sim.errors == 0 && deferred.empty() &&
        confirmed == completed + dropped + superseded + pendingAtEnd;
    std::printf("result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

void Soak::report(double wall, double cpu, long rss[2], long anon[2], long file[2], bool simAlive)
{
    std::printf("seed: %llu\n", static_cast<unsigned long long>(o.seed));
    std::printf("run time: %.0f s\n", wall);
    std::printf("crashes: 0\n");
    std::printf("simulator: %s\n", simAlive ? "ran to the end" : "DIED");
    std::printf("cpu: %.1f s (%.1f%% of a core)\n", cpu, 100 * cpu / wall);
    std::printf("rss at start: %ld kB\n", rss[0]);
    std::printf("rss at end: %ld kB\n", rss[1]);
    std::printf("rss anon (heap, stacks): %ld kB at start, %ld kB at end\n", anon[0], anon[1]);
    std::printf("rss file (mapped libraries, fonts): %ld kB at start, %ld kB at end\n", file[0],
                file[1]);
    std::printf("fault episodes: %d\n", faults.episodes);
    std::printf("writes confirmed: %d\n", confirmed);
    std::printf("writes completed: %d (%d split)\n", completed, completedSplit);
    std::printf("writes dropped by the watchdog: %d\n", dropped);
    std::printf("writes replaced by a newer confirm: %d\n", superseded);
    std::printf("writes pending at the end: %d\n", current ? 1 : 0);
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
                sim.entries.size(), sim.commands.size(), faults.switchCount(), ended.size(),
                mostEntries, mostCommands, mostSwitches);
}

// Feeds the model every logged request up to t.
void Soak::advanceModel(int64_t t)
{
    sim.readLog();
    for (; modelAt < sim.entries.size() && sim.entries[modelAt].us <= t; ++modelAt)
        model.apply(sim.entries[modelAt].bytes, faults.appliesAt(sim.entries[modelAt].us));
}

// Drops the records no check will look at again, so that they stay bounded
// however long the soak runs. Nothing dropped could change a verdict:
void Soak::forget()
{
    // a logged write the model has seen and that came before the write in
    // flight cannot be one of its requests (completion() looks only after
    // its confirm);
    while (modelAt > 0 && (!current || sim.entries.front().us <= current->confirmed)) {
        sim.entries.pop_front();
        --modelAt;
    }
    // a fault switch answered before the next request to be modelled acts
    // the same on it and on every later one;
    const int64_t next = modelAt < sim.entries.size() ? sim.entries[modelAt].us
        : sim.last                                    ? sim.last->us
                                                      : 0;
    faults.forget(next);
    // and recentlyUsed() looks back 4 s.
    const int64_t now = monotonicUs();
    std::erase_if(ended,
                  [&](const std::pair<int, int64_t> &e) { return now - e.second >= 4000000; });

    mostEntries = std::max(mostEntries, sim.entries.size());
    mostCommands = std::max(mostCommands, sim.commands.size());
    mostSwitches = std::max(mostSwitches, faults.switchCount());
}

bool Soak::recentlyUsed(int code) const
{
    if (current && current->code == code)
        return true;
    for (const auto &[c, at] : ended)
        if (c == code && monotonicUs() - at < 4000000)
            return true;
    return false;
}

void Soak::stepWrites()
{
    if (!deferred.empty())
        return;   // their registers must stay as written until read back
    observe();
    if (f.S.LinkGood != 1) {
        if (!rnd.chance(0.3))
            return;
        // The operator confirms anyway: nothing may start or change.
        const uint8_t pending = f.S.WritePending;
        const int32_t reg = f.S.WriteRegister;
        const QString memo = f.Memo20->text();
        f.Button2->click();
        ++refused;
        if (f.S.WritePending != pending || f.S.WriteRegister != reg || f.Memo20->text() != memo) {
            ++stateErrors;
            std::printf("state error: a confirm with the link down changed the write state\n");
        }
        observe();
        return;
    }
    if (current) {
        // A newer confirm is sharpest while the echo of the request in
        // flight is on its way: that echo must not complete it.
        if (rnd.chance(0.3))
            supersedeSoon = true;
        return;
    }
    confirmNew();
}

// Right after a request of the pending write reached the meter.
void Soak::maybeSupersede()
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
    const LoggedRequest &e = *sim.last;
    if (e.bytes.size() == 8 && e.bytes[1] == 0x06 && e.us > current->confirmed &&
        monotonicUs() - e.us < 80000) {
        supersedeSoon = false;
        confirmNew();
    }
}

void Soak::confirmNew()
{
    const int code = op.prepare([this](int c) { return recentlyUsed(c); });
    const int64_t t = monotonicUs();
    f.Button2->click();
    if (f.S.WritePending != 1) {
        ++stateErrors;
        std::printf("state error: confirm of %s with a good link started nothing\n",
                    qPrintable(op.what));
        return;
    }
    if (current) {
        ++superseded;
        ended.push_back({current->code, t});
    }
    Write w;
    w.code = code;
    w.what = op.what;
    w.reg = f.S.WriteRegister;
    w.split = f.S.SplitWrite == 1;
    std::copy(std::begin(f.S.WriteValue), std::end(f.S.WriteValue), w.value);
    w.confirmed = t;
    // What the meter must have heard, in order: the window's own write
    // cycle says, for the window's address.
    w.requests = acm::WriteCycle(f.S).requests(1);
    current = w;
    ++confirmed;
    lastPending = 1;
    if (rnd.chance(0.3))
        supersedeSoon = true;
    // Faults that catch a write in flight, not only polls.
    if (!faults.inEpisode() && rnd.chance(0.3))
        faults.soon(rnd.us(0, 0.25));
}

// Catches every change of WritePending: called after each chunk the window
// handled, after each watchdog tick and from the main loop.
void Soak::observe()
{
    if (lastPending == 1 && f.S.WritePending == 0 && current) {
        const int64_t t = monotonicUs();
        ended.push_back({current->code, t});
        if (f.Memo20->text().isEmpty())
            completion(*current, t);
        else
            ++dropped;
        current.reset();
    }
    lastPending = f.S.WritePending;
}

void Soak::falseCompletion(const Write &w, const QString &why)
{
    ++falseCompletions;
    if (falseCompletions <= 20)
        std::printf(
            "FALSE COMPLETION: %s (register %d, value %s): %s\n", qPrintable(w.what), w.reg,
            qPrintable(hexOf(QByteArray(reinterpret_cast<const char *>(w.value), w.split ? 4 : 2))),
            qPrintable(why));
}

void Soak::completion(const Write &w, int64_t t)
{
    ++completed;
    if (w.split)
        ++completedSplit;
    advanceModel(t);
    // Every request of the write reached the meter since the confirm, the
    // low word after the high word.
    int64_t after = w.confirmed;
    for (const acm::Frame &r : w.requests) {
        auto it = std::find_if(sim.entries.begin(), sim.entries.end(), [&](const LoggedRequest &e) {
            return e.us > after && e.us <= t && e.bytes == r;
        });
        if (it == sim.entries.end()) {
            falseCompletion(
                w,
                QStringLiteral("request %1 not received since the confirm").arg(hexOf(bytesOf(r))));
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
                                .arg(hexOf(bytesOf(r)))
                                .arg(*held, 4, 16, QLatin1Char('0')));
            return;
        }
    }
    if (unknown)
        deferred.push_back(w);
}

void Soak::onChunk(const uint8_t *b, quint16 n)
{
    const bool wasPending = lastPending == 1;
    observe();
    if (wasPending)
        return;   // the window judged it as an acknowledgement
    const bool good = acm::pollAnswerGood(b, n, n);
    good ? ++goodAnswers : ++badAnswers;
    if (good != (f.S.LinkGood == 1)) {
        ++stateErrors;
        std::printf("state error: a %s poll answer left LinkGood at %d\n", good ? "good" : "bad",
                    f.S.LinkGood);
    }
    // A quiet link: no fault for 2 s, so no late answer is on its way and
    // this answer shows the registers as the model should hold them.
    if (!good || current || !faults.quietFor(monotonicUs(), 2000000))
        return;
    advanceModel(monotonicUs());
    std::array<uint16_t, acm::RegisterCount> seen{};
    for (int r = 0; r < acm::RegisterCount; ++r)
        seen[r] = static_cast<uint16_t>(b[3 + 2 * r] << 8 | b[4 + 2 * r]);
    static const std::vector<int> writable = writableRegisters();
    if (resynced) {
        for (int r : writable)
            if (model.reg[r] && *model.reg[r] != seen[r]) {
                ++disagreements;
                std::printf("read-back disagreement: register %d holds %04x, the model says %04x\n",
                            r, seen[r], *model.reg[r]);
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

}   // namespace

int faultSoak(const Options &o, SimControl &sim, TForm1 &f)
{
    Soak soak(o, sim, f);
    return soak.run();
}
