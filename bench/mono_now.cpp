// Prints CLOCK_MONOTONIC in microseconds: the clock of the simulator's
// request log, for bench.sh to stamp its own actions on the same scale.
#include "tests/support/clock.h"

#include <cstdio>

int main()
{
    std::printf("%lld\n", static_cast<long long>(monotonicUs()));
    return 0;
}
