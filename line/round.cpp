#include "line/round.h"

#include <algorithm>
#include <limits>

Round::Round(Line &line, const std::vector<uint8_t> &addresses, const Settings &settings,
             QObject *parent)
    : QObject(parent), line(line), s(settings), timer(this)
{
    timer.setSingleShot(true);
    // The interval is what the meters see: the coarse timer wanders by 5%.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &Round::beginRound);
    setAddresses(addresses);
}

void Round::start()
{
    running = true;
    beginRound();
}

void Round::stop()
{
    running = false;
    timer.stop();
    todo.clear();
    if (ticket) {
        const quint64 t = ticket;
        ticket = 0;
        line.cancel(t);
    }
}

void Round::setAddresses(const std::vector<uint8_t> &addresses)
{
    meters = addresses;
    std::erase_if(state, [&](const auto &m) {
        return std::find(meters.begin(), meters.end(), m.first) == meters.end();
    });
    for (const uint8_t a : meters)
        state.try_emplace(a);
}

qint64 Round::backoffRemainingMs(uint8_t address) const
{
    const auto it = state.find(address);
    if (it == state.end() || it->second.live || it->second.probedInRound)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        it->second.lastProbe + std::chrono::milliseconds(s.backoffMaxMs) - Clock::now());
    return std::max<qint64>(0, left.count());
}

qint64 Round::sinceStartMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - roundStart).count();
}

void Round::scheduleAfter(qint64 ms)
{
    if (running)
        timer.start(int(std::clamp<qint64>(ms, 0, 86400000)));
}

void Round::beginRound()
{
    if (!running)
        return;
    roundStart = Clock::now();
    if (!line.isOpen()) {
        // Nothing can be asked; meanwhile nothing is sent and no meter's
        // standing changes.
        if (s.pollWhileGone)
            for (const uint8_t a : meters) {
                Line::Outcome gone;
                gone.gone = true;
                emit polled(a, gone);
            }
        emit lineGone();
        scheduleAfter(s.goneRetryMs);
        return;
    }
    ++rounds;
    answeringMs = 0;
    probing = false;
    todo.clear();
    for (const uint8_t a : meters)
        if (state[a].live)
            todo.push_back(a);
    std::reverse(todo.begin(), todo.end());   // taken from the back
    next();
}

void Round::next()
{
    if (!running)
        return;
    while (!todo.empty()) {
        const uint8_t address = todo.back();
        todo.pop_back();
        // A meter taken away by a reload mid-round is not asked.
        if (!state.count(address))
            continue;
        const bool probe = probing;
        Line::Request r;
        r.frame = acm::pollRequest(address);
        r.isAnswer = [address](const uint8_t *c, size_t n) {
            return acm::isPollAnswerFrom(c, n, address);
        };
        r.tries = probe ? 1 : 0;
        r.source = s.source;
        r.yields = true;   // an interval has room; a master at 5 Hz has none
        state[address].lastRound = rounds;
        r.done = [this, address, probe, asked = Clock::now()](const Line::Outcome &o) {
            ticket = 0;
            if (o.kind == Line::Outcome::Interrupted)
                return;
            // What the answering meters take of the round, which has to fit
            // the interval; a meter's tries in the round it went silent do
            // not count against it.
            if (!probe && o.kind != Line::Outcome::NoAnswer)
                answeringMs +=
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)
                        .count();
            onPolled(address, o);
        };
        ticket = line.submit(std::move(r));
        return;
    }
    if (!probing) {
        probePhase();
        if (!todo.empty()) {
            next();
            return;
        }
    }
    endRound();
}

// The dead meters to probe in this round, longest unasked first: as many
// as the time the live meters left holds, and those whose last probe is
// backoffMax ago whether or not it holds them.
void Round::probePhase()
{
    // What a probe takes besides its timeout: the request, the turn of the
    // loop, the next round's own start.
    constexpr qint64 ProbeSlackMs = 20;
    probing = true;
    const auto now = Clock::now();
    std::vector<uint8_t> dead;
    for (const uint8_t a : meters)
        if (!state[a].live && state[a].lastRound != rounds)   // not the one just lost
            dead.push_back(a);
    std::stable_sort(dead.begin(), dead.end(), [this](uint8_t a, uint8_t b) {
        return state[a].lastProbe < state[b].lastProbe;
    });
    const int timeout = line.settings().timeoutMs;
    qint64 left = s.intervalMs - sinceStartMs();
    // With no meter answering, a probe that runs past the interval makes no
    // one late.
    if (std::none_of(meters.begin(), meters.end(), [this](uint8_t a) { return state[a].live; }))
        left = std::numeric_limits<qint64>::max();
    // Once one is due whether or not there is room, all are asked in the
    // same late round: meters lost in different rounds would otherwise make
    // a late round each.
    const auto due = [&](uint8_t a) {
        return now - state[a].lastProbe >= std::chrono::milliseconds(s.backoffMaxMs);
    };
    const bool forcing = std::any_of(dead.begin(), dead.end(), due);
    std::vector<uint8_t> probes;
    for (const uint8_t a : dead) {
        Meter &m = state[a];
        const bool forced = forcing;
        // With room to spare: a probe that ends as the interval does makes
        // the next round late all the same.
        m.probedInRound = left >= timeout + ProbeSlackMs;
        if (m.probedInRound || forced) {
            probes.push_back(a);
            left -= timeout + ProbeSlackMs;
        } else {
            emit notAsked(a);
        }
    }
    todo.assign(probes.rbegin(), probes.rend());
}

void Round::onPolled(uint8_t address, const Line::Outcome &o)
{
    if (o.gone) {
        // The device went away mid-round: the rest of it is not asked, and
        // no meter is judged by it.
        emit polled(address, o);
        if (s.pollWhileGone)
            for (auto it = todo.rbegin(); it != todo.rend(); ++it)
                if (state.count(*it))
                    emit polled(*it, o);
        todo.clear();
        emit lineGone();
        scheduleAfter(s.goneRetryMs);
        return;
    }
    const auto it = state.find(address);
    if (it != state.end()) {
        Meter &m = it->second;
        const auto now = Clock::now();
        if (o.kind != Line::Outcome::NoAnswer) {
            m.live = true;   // an exception is an answer too: the meter is there
        } else {
            if (m.live)
                m.probedInRound = false;
            m.live = false;
            m.lastProbe = now;
        }
    }
    emit polled(address, o);
    next();
}

void Round::endRound()
{
    roundMs = sinceStartMs();
    overran_ = answeringMs > s.intervalMs;
    emit roundEnded(roundMs);
    // From start to start; one that ran long is followed a whole interval
    // after it ended.
    scheduleAfter(roundMs >= s.intervalMs ? s.intervalMs : s.intervalMs - roundMs);
}
