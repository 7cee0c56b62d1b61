// The soak's one source of chance: faults, writes and the operator's
// entries all draw from it in turn, so a seed replays a whole run.
#pragma once

#include <cstdint>
#include <random>

class Random {
public:
    explicit Random(uint64_t seed) : rng(seed) { }

    double real(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); }
    // Microseconds between lo and hi seconds.
    int64_t us(double lo, double hi) { return static_cast<int64_t>(real(lo, hi) * 1e6); }
    int pick(int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); }
    bool chance(double p) { return real(0, 1) < p; }

private:
    std::mt19937_64 rng;
};
