// Fault episodes on the simulator's line: corrupt answers, split answers,
// silence, exception answers and late answers, switched on for a random
// while and off again. Remembers when each switch of the silent and
// exception modes was sent and answered, to tell for every logged request
// whether the simulator may have applied it.
#pragma once

#include "tools/soak/meter_model.h"

#include <QObject>

#include <cstdint>
#include <deque>

class Random;
class SimControl;

class Faults {
public:
    Faults(SimControl &sim, Random &rnd) : sim(sim), rnd(rnd) { }

    // The first episode, a few seconds from now.
    void start();
    // Due when now reaches next(): starts an episode, or ends the one on.
    int64_t next() const { return nextFault; }
    void step();
    // Every fault off.
    void allOff();
    // Brings the next episode forward to within `us`: faults that catch a
    // write in flight, not only polls.
    void soon(int64_t us);

    bool inEpisode() const { return episode; }
    // No fault on for the last `us`, and every switch answered that long
    // ago: no late answer can still be on its way.
    bool quietFor(int64_t now, int64_t us) const;

    // Whether the simulator would have applied a request it logged at t.
    Applies appliesAt(int64_t t) const;
    // Folds the switches answered before `nextLoggedUs` (the time of the
    // next request still to be judged) and lets the simulator's record of
    // commands drop what no verdict needs.
    void forget(int64_t nextLoggedUs);

    int episodes = 0;
    size_t switchCount() const { return switches.size(); }

private:
    void send(const QByteArray &line);
    // Sends `line` unless `mode` is on already; it is on after.
    void switchOn(bool &mode, const char *line);

    SimControl &sim;
    Random &rnd;
    QObject ctx;

    bool episode = false, silent = false, exception = false, split = false;
    int corrupt = 0, delay = 0;
    int64_t nextFault = 0, quietFrom = 0;
    // The simulator's modes that keep it from applying a write.
    struct Modes {
        bool silent, exception;
        void take(const QByteArray &switchLine);
    };
    Modes settled{false, false};   // the switches folded in by forget()
    std::deque<size_t> switches;   // silent and exception commands since, in order
    size_t lastFaultCommand = 0;
    bool anyFaultCommand = false;
};
