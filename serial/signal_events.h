// Signals as events of the event loop, for both programs: a signal handler
// may do no more than write to a socket; a notifier on its other end does
// the rest, on the thread of the context object. SA_RESTART is set, so a
// system call under way goes on.
#pragma once

#include <QObject>

#include <functional>
#include <initializer_list>

// Calls handler with the signal's number for each of which, from now on.
void onSignals(QObject *context, std::initializer_list<int> which,
               std::function<void(int number)> handler);
