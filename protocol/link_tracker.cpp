#include "protocol/link_tracker.h"

namespace acm {

LinkTracker::Change LinkTracker::answered(int address)
{
    State &s = links[address];
    const State was = s;
    s = State::Up;
    switch (was) {
    case State::Unknown:
        return Change::FirstAnswer;
    case State::Silent:
        return Change::Answers;
    case State::Lost:
        return Change::Back;
    case State::Up:
        break;
    }
    return Change::None;
}

LinkTracker::Change LinkTracker::missed(int address)
{
    State &s = links[address];
    switch (s) {
    case State::Unknown:
        s = State::Silent;
        return Change::FirstMiss;
    case State::Up:
        s = State::Lost;
        return Change::Lost;
    case State::Silent:
    case State::Lost:
        break;
    }
    return Change::None;
}

LinkTracker::State LinkTracker::state(int address) const
{
    const auto it = links.find(address);
    return it == links.end() ? State::Unknown : it->second;
}

}   // namespace acm
