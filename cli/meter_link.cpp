/*
 * Turns the line's asynchronous outcomes into blocking calls. open and exchange start work on
 * line_, then run the one shared event loop until a callback records a result or interrupt sets
 * stopped. That flag is never cleared, so a wait begun after an interrupt ends at once.
 */
#include "cli/meter_link.h"

#include <optional>

MeterLink::MeterLink(const Line::Settings &settings) : line_(settings) { }

bool MeterLink::open()
{
    if (!line_.open())
        return false;
    if (!line_.isNetwork())
        return true;
    // A gateway connects off this thread: wait for the outcome, which comes
    // within the connect timeout.
    bool done = false, ok = false;
    const auto a = connect(&line_, &Line::opened, this, [&] {
        done = ok = true;
        loop.quit();
    });
    const auto b = connect(&line_, &Line::openFailed, this, [&] {
        done = true;
        loop.quit();
    });
    // The flags decide, not exec's return: quit ends only a loop already running, so an outcome
    // that came earlier must be seen before exec.
    while (!done && !stopped)
        loop.exec();
    disconnect(a);
    disconnect(b);
    return ok && !stopped;
}

void MeterLink::interrupt()
{
    stopped = true;
    loop.quit();
}

MeterLink::Outcome MeterLink::exchange(const acm::Frame &request, const IsAnswer &isAnswer,
                                       int tries, int timeoutMs)
{
    if (stopped)
        return Outcome{Outcome::Interrupted};
    std::optional<Outcome> got;
    Line::Request r;
    r.frame = request;
    r.isAnswer = isAnswer;
    r.tries = tries;
    r.timeoutMs = timeoutMs;
    r.done = [&](const Outcome &o) {
        got = o;
        loop.quit();
    };
    const quint64 ticket = line_.submit(std::move(r));
    while (!got && !stopped)
        loop.exec();
    if (!got) {
        // The callback refers to this call's locals, so the request is withdrawn before they go.
        line_.cancel(ticket);
        return Outcome{Outcome::Interrupted};
    }
    return *got;
}

void MeterLink::runUntilInterrupted()
{
    while (!stopped)
        loop.exec();
}
