// acmeter-sim: a simulated AC panel meter, Modbus RTU server on a
// pseudo-terminal. Qt reads the command line and nothing else: the loop that
// serves the line, the signal handling and the control lines are plain POSIX
// and libmodbus.
#include "sim/options.h"
#include "sim/pty.h"
#include "sim/simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace sim;

namespace {

// Self-pipe: a signal wakes the loop's select(), since libmodbus retries
// its own select() on EINTR
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    int saved = errno;

    (void)!write(signalPipe[1], "x", 1);
    errno = saved;
}

}   // namespace

int main(int argc, char **argv)
{
    Settings settings;
    FILE *log = nullptr;
    int rc = parseCommandLine(argc, argv, settings);

    if (rc >= 0)
        return rc;

    // Held until the end: another simulator started on this link is
    // refused while this one runs.
    LinkLock linkLock;
    std::string why;
    if (!settings.link.empty() && !linkLock.take(settings.link, &why)) {
        fprintf(stderr, "acmeter-sim: --link: %s: %s\n", settings.link.c_str(), why.c_str());
        return 2;
    }

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        perror("acmeter-sim: pipe");
        return 1;
    }
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    if (!settings.log.empty() && !(log = fopen(settings.log.c_str(), "a"))) {
        fprintf(stderr, "acmeter-sim: %s: %s\n", settings.log.c_str(), strerror(errno));
        return 1;
    }

    {
        Simulator sim(settings, log);
        if (sim.start())
            sim.run(signalPipe[0]);
        else
            rc = 1;
    }
    if (log)
        fclose(log);
    return rc < 0 ? 0 : rc;
}
