// "Say it once until the reason changes": a fault that repeats (a port
// that will not reopen, once a second; a gateway that sends a bad frame
// beside every good one, five times a second) is said once, and again only
// when its reason changes, or when it comes back after a quiet while. The
// times it was kept quiet are counted, for a summary when it is said again.
// Plain C++, no Qt; times are the caller's milliseconds on a steady clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace acm {

class SaidOnce {
public:
    // How long a reason must stay away before it is said again.
    static constexpr int64_t DefaultQuietMs = 60000;
    explicit SaidOnce(int64_t quietMs = DefaultQuietMs) : quietMs(quietMs) { }

    // Whether to say `reason`, seen at nowMs: it is not the one last said,
    // or it was last seen at least quietMs ago. Otherwise it is counted.
    bool shouldSay(std::string_view reason, int64_t nowMs);
    // How many times the reason just said had been kept quiet since it was
    // last said before (0 for a new reason): "...; 41 times since".
    uint64_t keptQuiet() const { return quietCount; }
    // The fault is over (the port was closed, the link came back): the next
    // reason is said, whatever it is.
    void clear();
    // The reason last said, empty when none.
    const std::string &last() const { return reason; }

private:
    int64_t quietMs;
    std::string reason;
    int64_t lastSeen = 0;
    uint64_t repeats = 0;      // of reason, since it was said
    uint64_t quietCount = 0;   // of the reason just said, before it was said
};

}   // namespace acm
