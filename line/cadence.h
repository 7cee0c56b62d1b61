// The pace at which one source of a line asks, to foresee its next request.
// A master that polls at a steady rate through the line's front end (the
// window at 5 Hz) would otherwise wait, now and then, for a whole poll of
// the collector that began just before its request came: its period at the
// wire jumps by that poll's time. A request that may yield (the
// collector's, whose interval has room) waits instead for a request that is
// due while it would be on the wire. Plain C++, no Qt.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

class Cadence {
public:
    using Clock = std::chrono::steady_clock;
    using Micros = std::chrono::microseconds;

    // The gaps that must agree before a pace is taken as steady, and how
    // far they may stray from their median.
    static constexpr size_t Gaps = 4;
    static constexpr int StrayPercent = 10;

    // One of the source's requests came.
    void asked(Clock::time_point at);
    // One of its requests was on the wire this long, from its request to
    // its answer.
    void tookOnWire(Micros t) { wire = t; }
    Micros onWire() const { return wire; }

    // The median of its last gaps when they agree and leave the line free
    // at least half the time; nothing for a source that asks irregularly,
    // floods, or has asked too few times to tell.
    std::optional<Micros> steadyPeriod() const;
    // When its last request came.
    Clock::time_point lastAsked() const { return times[newest]; }
    // How late that request may be and still be waited for.
    static Micros lateness(Micros period);

private:
    std::array<Clock::time_point, Gaps + 1> times{};
    size_t count = 0;   // requests seen, up to times.size()
    size_t newest = 0;
    Micros wire{0};
};

// Until when a request of a yielding source that takes `onWire` on the
// wire is held for `other`, at `now`: when other's next request is due
// before this one would be over, and has not been missed. Nothing when the
// request may go at once.
std::optional<Cadence::Clock::time_point> holdFor(const Cadence &other,
                                                  Cadence::Clock::time_point now,
                                                  Cadence::Micros onWire);
