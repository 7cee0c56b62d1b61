// What the soak watches of its own process, the window's: memory and open
// file descriptors.
#pragma once

#include <QByteArray>

// A kB field of /proc/self/status: VmRSS, or its parts RssAnon (heap and
// stacks, where a leak shows) and RssFile (pages of the mapped libraries and
// fonts, which grow as code is first run and stop at their size).
long statusKb(const QByteArray &key);

inline long rssKb()
{
    return statusKb("VmRSS");
}

int openFds();
