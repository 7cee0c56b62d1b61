// Waiting while the event loop runs: the window's timers and the port keep
// working, and a wait costs no CPU of its own.
#pragma once

#include <functional>

// Runs the event loop for ms milliseconds, asleep while nothing happens.
void spin(int ms);

// Runs the event loop until done() holds, looking every 10 ms; false when
// ms passed first.
bool waitUntil(const std::function<bool()> &done, int ms);
