#include "line/cadence.h"

#include <algorithm>

void Cadence::asked(Clock::time_point at)
{
    newest = (newest + 1) % times.size();
    times[newest] = at;
    count = std::min(count + 1, times.size());
}

std::optional<Cadence::Micros> Cadence::steadyPeriod() const
{
    if (count < times.size())
        return std::nullopt;
    std::array<Micros, Gaps> gaps{};
    for (size_t k = 0; k < Gaps; ++k) {
        const size_t later = (newest + times.size() - k) % times.size();
        const size_t earlier = (later + times.size() - 1) % times.size();
        gaps[k] = std::chrono::duration_cast<Micros>(times[later] - times[earlier]);
    }
    std::array<Micros, Gaps> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const Micros median = (sorted[Gaps / 2 - 1] + sorted[Gaps / 2]) / 2;
    if (median <= Micros(0))
        return std::nullopt;
    for (const Micros g : gaps)
        if ((g - median) * 100 > median * StrayPercent ||
            (median - g) * 100 > median * StrayPercent)
            return std::nullopt;
    // A source that keeps the line busy most of the time (a flood, a
    // master that asks again as soon as it is answered) is served by the
    // line's turns, not waited for.
    if (wire <= Micros(0) || median < 2 * wire)
        return std::nullopt;
    return median;
}

Cadence::Micros Cadence::lateness(Micros period)
{
    return std::max(Micros(5000), period / 20);
}

std::optional<Cadence::Clock::time_point> holdFor(const Cadence &other,
                                                  Cadence::Clock::time_point now,
                                                  Cadence::Micros onWire)
{
    if (onWire <= Cadence::Micros(0))
        return std::nullopt;   // how long this one takes is not known yet
    const auto period = other.steadyPeriod();
    if (!period)
        return std::nullopt;
    const auto due = other.lastAsked() + *period;
    const auto late = Cadence::lateness(*period);
    // A couple of ms for the turn between two requests.
    const auto turn = Cadence::Micros(2000);
    if (due + late < now || due > now + onWire + turn)
        return std::nullopt;
    return due + late;
}
