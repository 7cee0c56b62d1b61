// A line's meters polled in rounds, for watch and serve: a round every
// interval, from start to start, and one that ran long is not caught up on
// (the next begins a whole interval after it ended), so two readings of a
// meter never come closer together than that.
//
// A dead meter never stalls the live ones. A meter that misses a poll (every
// try spent) costs the others that round, and is then left out of the
// rounds: it is probed with a single try in the time the live meters leave
// free in a round (all of it, when no meter answers). Where none is left,
// it is probed anyway once backoffMax has passed since its last probe, and
// every dead meter of the line with it: at most one late round in
// backoffMax, whatever the timeout. Its first good answer puts it back in
// every round. When the live meters alone take longer than the interval,
// overran() says so.
#pragma once

#include "line/line.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

class Round : public QObject {
    Q_OBJECT
public:
    struct Settings {
        int intervalMs = 1000;
        int backoffMaxMs = 60000;
        // While the line's device is gone, a round is tried this often; with
        // pollWhileGone every meter still gets its (gone) outcome each time.
        int goneRetryMs = 1000;
        bool pollWhileGone = false;
        int source = 0;   // the line's queue the polls take turns in
    };

    Round(Line &line, const std::vector<uint8_t> &addresses, const Settings &settings,
          QObject *parent = nullptr);

    void start();
    void stop();
    // The meters from now on; those that stay keep what is known of them.
    void setAddresses(const std::vector<uint8_t> &addresses);

    // How long until a dead meter is next asked (0 while it is in every
    // round).
    qint64 backoffRemainingMs(uint8_t address) const;
    // The last round: its whole length, that of the polls its answering
    // meters took, and whether those alone took longer than the interval.
    qint64 lastRoundMs() const { return roundMs; }
    qint64 lastLiveMs() const { return answeringMs; }
    bool overran() const { return overran_; }

signals:
    void polled(uint8_t address, const Line::Outcome &outcome);
    // A dead meter left out of this round.
    void notAsked(uint8_t address);
    void roundEnded(qint64 durationMs);
    // The round was not polled: the line's device is gone.
    void lineGone();

private:
    using Clock = std::chrono::steady_clock;
    struct Meter {
        bool live = true;
        bool probedInRound = false;   // dead, and asked in the last round
        Clock::time_point lastProbe{};
        quint64 lastRound = 0;   // the round it was last asked in
    };
    void beginRound();
    void next();
    void probePhase();
    void onPolled(uint8_t address, const Line::Outcome &o);
    void endRound();
    void scheduleAfter(qint64 ms);
    qint64 sinceStartMs() const;

    Line &line;
    Settings s;
    std::vector<uint8_t> meters;
    std::map<uint8_t, Meter> state;
    QTimer timer;
    bool running = false;
    bool probing = false;
    std::vector<uint8_t> todo;   // this round's polls still to go, in order
    Clock::time_point roundStart{};
    qint64 roundMs = 0;
    qint64 answeringMs = 0;   // the polls of this round that were answered
    bool overran_ = false;
    quint64 ticket = 0;   // the poll on the line, 0 when none
    quint64 rounds = 0;
};
