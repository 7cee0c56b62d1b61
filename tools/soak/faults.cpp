#include "tools/soak/faults.h"

#include "tests/support/clock.h"
#include "tools/soak/random.h"
#include "tools/soak/sim_control.h"

#include <QTimer>

#include <algorithm>
#include <vector>

void Faults::start()
{
    nextFault = monotonicUs() + rnd.us(1, 3);
}

void Faults::soon(int64_t us)
{
    nextFault = std::min(nextFault, monotonicUs() + us);
}

void Faults::send(const QByteArray &line)
{
    const size_t k = sim.command(line.constData());
    if (line.startsWith("silent") || line.startsWith("exception"))
        switches.push_back(k);
    lastFaultCommand = k;
    anyFaultCommand = true;
}

void Faults::switchOn(bool &mode, const char *line)
{
    if (!mode)
        send(line);
    mode = true;
}

void Faults::allOff()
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
    quietFrom = monotonicUs();
}

void Faults::step()
{
    const int64_t now = monotonicUs();
    if (episode) {
        allOff();
        episode = false;
        nextFault = now + rnd.us(2, 5);
        return;
    }
    episode = true;
    ++episodes;
    double length = rnd.real(0.3, 3.5);
    const int kinds = rnd.chance(0.3) ? 2 : 1;
    for (int k = 0; k < kinds; ++k) {
        switch (rnd.pick(0, 5)) {
        case 0:
            corrupt = rnd.pick(1, 3);
            send("corrupt " + QByteArray::number(corrupt));
            break;
        case 1:
            switchOn(split, "split on");
            break;
        case 2:
            switchOn(silent, "silent on");
            if (rnd.chance(0.2))
                length = rnd.real(5, 7);   // past the watchdog
            break;
        case 3:
            switchOn(exception, "exception on");
            if (rnd.chance(0.1))
                length = rnd.real(5, 6);
            break;
        case 4:
            delay = rnd.pick(50, 1500);
            send("delay " + QByteArray::number(delay));
            break;
        case 5:
            // Late answers still on their way when the meter falls
            // silent: an echo of an older request arrives while the
            // next one goes unanswered.
            delay = rnd.pick(250, 1200);
            send("delay " + QByteArray::number(delay));
            QTimer::singleShot(rnd.pick(200, 1000), &ctx, [this] {
                if (episode)
                    switchOn(silent, "silent on");
            });
            break;
        }
    }
    nextFault = now + static_cast<int64_t>(length * 1e6);
}

void Faults::Modes::take(const QByteArray &line)
{
    if (line == "silent on")
        silent = true;
    if (line == "silent off")
        silent = false;
    if (line == "exception on")
        exception = true;
    if (line == "exception off")
        exception = false;
}

bool Faults::quietFor(int64_t now, int64_t us) const
{
    if (episode || now - quietFrom < us)
        return false;
    return !anyFaultCommand ||
        (sim.answered(lastFaultCommand) && now - sim.commandAt(lastFaultCommand).ok >= us);
}

Applies Faults::appliesAt(int64_t t) const
{
    std::vector<Modes> possible{settled};
    for (size_t k : switches) {
        const SimControl::Command &c = sim.commandAt(k);
        if (t < c.sent)
            break;
        std::vector<Modes> after;
        for (Modes s : possible) {
            s.take(c.line);
            after.push_back(s);
        }
        if (t > c.ok)
            possible = after;
        else
            possible.insert(possible.end(), after.begin(), after.end());
    }
    bool yes = false, no = false;
    for (Modes s : possible)
        (s.silent || s.exception ? no : yes) = true;
    return yes && no ? Applies::Unknown : (yes ? Applies::Yes : Applies::No);
}

void Faults::forget(int64_t nextLoggedUs)
{
    // A switch answered before every request still to be judged acts the
    // same on all of them: the log is in time order.
    while (!switches.empty() && sim.commandAt(switches.front()).ok < nextLoggedUs) {
        settled.take(sim.commandAt(switches.front()).line);
        switches.pop_front();
    }
    // Of the commands only the unfolded switches and the latest one are
    // looked at.
    sim.forget(switches.empty() ? lastFaultCommand : std::min(switches.front(), lastFaultCommand));
}
