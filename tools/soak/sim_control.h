// acmeter-sim as the soak drives it: control lines stamped with when they
// were sent and when the simulator answered them, and its request log read
// as it grows. Every record can be dropped once nobody looks at it, so they
// stay bounded however long the soak runs.
#pragma once

#include "tests/support/sim_process.h"

#include <cstdint>
#include <deque>
#include <optional>

class SimControl {
public:
    struct Command {
        QByteArray line;
        int64_t sent = 0;
        int64_t ok = INT64_MAX;   // until the answer arrives, the change may not have happened
    };

    bool start(const QString &program);
    QString link() const { return process.link(); }
    bool running() const { return process.isRunning(); }
    void quit() { process.stop(); }

    // Sends one control line; its answer is matched in order. Returns its
    // number, which stays valid until forget() drops it.
    size_t command(const char *line);
    size_t commandCount() const { return commandBase + commands.size(); }
    const Command &commandAt(size_t k) const { return commands[k - commandBase]; }
    // Only answered commands are dropped, so a dropped one counts as answered.
    bool answered(size_t k) const { return k < commandBase || commandAt(k).ok != INT64_MAX; }
    // Drops the answered commands numbered below k: nobody will look at them.
    void forget(size_t k);
    bool waitAnswered(size_t k, int ms = 5000);

    // New complete lines of the request log. Only single-register writes
    // are kept: the model and the completion check look at nothing else,
    // and five polls a second would otherwise pile up for hours.
    void readLog();

    std::deque<Command> commands;   // numbered from commandBase on
    size_t commandBase = 0;
    std::deque<LoggedRequest> entries;   // logged writes, oldest first; the owner drops old ones
    std::optional<LoggedRequest> last;   // the latest logged request of any kind
    int64_t lastPollUs = 0;              // when the meter last heard a poll
    int errors = 0;

private:
    void onReply(const QByteArray &reply);

    SimProcess process;
    std::optional<RequestLog> log;
};
