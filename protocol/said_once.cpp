#include "protocol/said_once.h"

#include <algorithm>

namespace acm {

bool SaidOnce::shouldSay(std::string_view reason, int64_t nowMs)
{
    const auto it = seen.find(reason);
    if (it != seen.end()) {
        Seen &s = it->second;
        const bool quiet = nowMs - s.lastMs < quietMs;
        s.lastMs = nowMs;
        if (quiet) {
            ++s.repeats;
            return false;
        }
        quietCount = s.repeats;
        s.repeats = 0;
        return true;
    }
    if (seen.size() >= MostReasons)
        seen.erase(std::min_element(seen.begin(), seen.end(), [](const auto &a, const auto &b) {
            return a.second.lastMs < b.second.lastMs;
        }));
    seen.emplace(std::string(reason), Seen{nowMs, 0});
    quietCount = 0;
    return true;
}

void SaidOnce::clear()
{
    seen.clear();
    quietCount = 0;
}

}   // namespace acm
