// Unplug mode: the simulator's pty vanishes and comes back under the same
// link, again and again, while the window polls. Per cycle: no spin while
// unplugged, the device let go of, polling back soon after the replug, no
// file descriptor leaked.
#include "app/form1.h"
#include "protocol/frame.h"
#include "serial/comm.h"
#include "tests/support/clock.h"
#include "tests/support/wait.h"
#include "tools/soak/operator.h"
#include "tools/soak/process_stats.h"
#include "tools/soak/random.h"
#include "tools/soak/sim_control.h"
#include "tools/soak/soak.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

int unplugCycles(const Options &o, SimControl &sim, TForm1 &f)
{
    Random rnd(o.seed);
    int64_t lastGood = 0;
    QObject ctx;
    QObject::connect(f.Comm1, &TComm::ReceiveData, &ctx,
                     [&](QObject *, const uint8_t *b, quint16 n) {
                         if (acm::pollAnswerGood(b, n, n) && f.S.LinkGood == 1)
                             lastGood = monotonicUs();
                     });
    openAndStart(f, sim.link());
    if (!waitUntil([&] { return lastGood > 0; }, 10000)) {
        std::printf("FAIL: no good poll answer within 10 s of opening %s\n",
                    qPrintable(sim.link()));
        return 1;
    }
    spin(1000);
    const int fdStart = openFds();
    int recovered = 0, failures = 0, fdEnd = fdStart;
    double maxCpu = 0;
    std::vector<double> recovery;
    const double cpuStart = cpuSeconds();
    const int64_t tStart = monotonicUs();

    for (int cycle = 1; cycle <= o.cycles && sim.running(); ++cycle) {
        QStringList problems;
        if (!sim.waitAnswered(sim.command("unplug"))) {
            std::printf("cycle %d: the simulator did not unplug\n", cycle);
            ++failures;
            break;
        }
        // Give the adapter a moment to see the hang-up, then measure.
        spin(100);
        const double pause = rnd.real(0.2, 2.0);
        const int64_t w0 = monotonicUs();
        const double c0 = cpuSeconds();
        spin(static_cast<int>(pause * 1000) - 100);
        const double cpu = 100 * (cpuSeconds() - c0) / ((monotonicUs() - w0) / 1e6);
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
        spin(rnd.pick(200, 600));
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
    const double wall = (monotonicUs() - tStart) / 1e6;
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
