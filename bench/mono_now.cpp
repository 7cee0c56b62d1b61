// Prints CLOCK_MONOTONIC in microseconds: the clock of the simulator's
// request log, for bench.sh to stamp its own actions on the same scale.
#include <cstdio>
#include <ctime>

int main()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("%lld\n", ts.tv_sec * 1000000LL + ts.tv_nsec / 1000);
    return 0;
}
