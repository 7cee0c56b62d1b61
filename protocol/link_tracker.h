// The link to each meter, by address: unknown until it first answers or
// misses; silent while it has never answered; up while it answers; lost
// once it missed after answering, and back with its next answer. Each
// reader keeps its own meaning of when to say what (the recorder's
// link-lost row comes from the window's watchdog, watch's from one poll
// without a good answer, serve's log from either); the states and their
// changes are written once, here. Plain C++, no Qt.
#pragma once

#include <map>

namespace acm {

class LinkTracker {
public:
    enum class State { Unknown, Silent, Up, Lost };
    // What an answer or a miss changed.
    enum class Change {
        None,
        FirstAnswer,   // unknown -> up
        Answers,       // silent -> up: its first answer after misses
        Back,          // lost -> up
        FirstMiss,     // unknown -> silent
        Lost,          // up -> lost
    };

    Change answered(int address);
    Change missed(int address);
    State state(int address) const;
    // Forgets the meter: it is unknown again.
    void forget(int address) { links.erase(address); }

private:
    std::map<int, State> links;
};

}   // namespace acm
