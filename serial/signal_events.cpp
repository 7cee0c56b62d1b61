/*
 * Carries a signal out of its handler into the Qt event loop: onSignal() writes the number as one
 * byte to a socket pair, and a notifier reads it back and calls the handler.
 */
#include "serial/signal_events.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalSocket[2] = {-1, -1};

void onSignal(int number)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = char(number);
    (void)!::write(signalSocket[1], &byte, 1);
    errno = saved;
}

}   // namespace

void onSignals(QObject *context, std::initializer_list<int> which,
               std::function<void(int number)> handler)
{
    if (signalSocket[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSocket) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalSocket[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [handler] {
        char bytes[16];
        // The socket does not block, so the loop ends once it is empty.
        for (ssize_t n; (n = ::read(signalSocket[0], bytes, sizeof bytes)) > 0;)
            for (ssize_t k = 0; k < n; ++k)
                handler(bytes[k]);
    });
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : which)
        sigaction(s, &sa, nullptr);
}
