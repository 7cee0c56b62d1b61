#include "protocol/said_once.h"

namespace acm {

bool SaidOnce::shouldSay(std::string_view r, int64_t nowMs)
{
    const bool same = !reason.empty() && r == reason;
    const bool quietLongEnough = nowMs - lastSeen >= quietMs;
    lastSeen = nowMs;
    if (same && !quietLongEnough) {
        ++repeats;
        return false;
    }
    quietCount = same ? repeats : 0;
    repeats = 0;
    reason = std::string(r);
    return true;
}

void SaidOnce::clear()
{
    reason.clear();
    repeats = 0;
    quietCount = 0;
}

}   // namespace acm
