#include "tools/soak/sim_control.h"

#include "tests/support/clock.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <cstdio>

bool SimControl::start(const QString &program)
{
    process.onReply = [this](const QByteArray &reply) { onReply(reply); };
    if (!process.start({}, program))
        return false;
    log.emplace(process.logPath());
    return true;
}

size_t SimControl::command(const char *line)
{
    Command c;
    c.line = QByteArray(line);
    c.sent = monotonicUs();
    commands.push_back(c);
    process.post(c.line);
    return commandCount() - 1;
}

// Replies come in the order of the commands: the one numbered as the reply
// is the one it answers.
void SimControl::onReply(const QByteArray &reply)
{
    if (reply != "OK") {
        ++errors;
        std::printf("simulator refused a command: %s\n", reply.constData());
    }
    const size_t k = process.replyCount() - 1;
    if (k >= commandBase && k < commandCount())
        commands[k - commandBase].ok = monotonicUs();
}

void SimControl::forget(size_t k)
{
    while (commandBase < k && !commands.empty() && commands.front().ok != INT64_MAX) {
        commands.pop_front();
        ++commandBase;
    }
}

bool SimControl::waitAnswered(size_t k, int ms)
{
    return waitUntil([&] { return answered(k) || !running(); }, ms) && answered(k);
}

void SimControl::readLog()
{
    if (!log)
        return;
    for (const LoggedRequest &r : log->readNew()) {
        last = r;
        if (r.bytes.size() > 1 && r.bytes[1] == 0x03)
            lastPollUs = std::max(lastPollUs, r.us);
        if (r.bytes.size() == 8 && r.bytes[1] == 0x06)
            entries.push_back(r);
    }
}
