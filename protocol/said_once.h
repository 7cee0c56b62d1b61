// "Say it once until the reason changes": a fault that repeats (a port
// that will not reopen, once a second; a gateway that sends a bad frame
// beside every good one, five times a second) is said once, and again only
// when it comes back after a quiet while. Several reasons that take turns
// are each said once. The times one was kept quiet are counted, for a
// summary when it is said again. Plain C++, no Qt; times are the caller's
// milliseconds on a steady clock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace acm {

class SaidOnce {
public:
    // How long a reason must stay away before it is said again.
    static constexpr int64_t DefaultQuietMs = 60000;
    // The reasons remembered at once; the one seen longest ago goes first.
    static constexpr size_t MostReasons = 16;
    explicit SaidOnce(int64_t quietMs = DefaultQuietMs) : quietMs(quietMs) { }

    // Whether to say `reason`, seen at nowMs: it was not seen before, or
    // last seen at least quietMs ago. Otherwise it is counted.
    bool shouldSay(std::string_view reason, int64_t nowMs);
    // How many times the reason just said had been kept quiet since it was
    // last said before (0 for a new one): "...; 41 times since".
    uint64_t keptQuiet() const { return quietCount; }
    // The fault is over (the port was closed, the link came back): every
    // reason is said again when it comes.
    void clear();

private:
    struct Seen {
        int64_t lastMs = 0;
        uint64_t repeats = 0;   // since it was said
    };
    int64_t quietMs;
    std::map<std::string, Seen, std::less<>> seen;
    uint64_t quietCount = 0;
};

}   // namespace acm
