// The pseudo-terminal the meter answers on, as a USB adapter would be: made
// on plug, gone on unplug, with a link at a fixed path if asked for.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// One character on the line the master set up, as bits and bits per second.
struct LineRate {
    int bits = 0;
    long baud = 0;   // 0: pacing is off
};

// Where a symlink points; empty when path is not a symlink.
std::string linkTarget(const std::string &path);
// Why --link may not replace path, or nullptr when it may.
const char *linkRefusal(const std::string &path);

// The claim on a --link path for the simulator's life: an exclusive flock
// on PATH.lock, which the kernel drops when its holder dies however it
// dies. A link that a running simulator keeps is refused; one that a killed
// simulator left (its lock file there, nobody holding it) is taken over.
class LinkLock {
public:
    LinkLock() = default;
    // Removes the lock file, while it is still this one.
    ~LinkLock();
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;

    // Holds the lock for link; false and why (nothing touched) when another
    // simulator holds it or it cannot be had.
    bool take(const std::string &link, std::string *why);

private:
    std::string path;
    int fd = -1;
};

class Pty {
public:
    explicit Pty(std::string link) : link(std::move(link)) { }
    ~Pty() { close(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    // A fresh pty, and the link pointed at it; false (said on stderr) when
    // either cannot be made.
    bool open();
    // The device node vanishes, and whoever has it open gets a hang-up.
    void close();
    bool isOpen() const { return master >= 0; }
    // Our end: requests come out of it, answers go into it.
    int fd() const { return master; }
    const std::string &path() const { return name; }
    // The character the master set on its end, for pacing.
    LineRate rate() const;
    // Drops answers nobody read for a while, as a port nobody has open would.
    void dropStale(int64_t now);

private:
    bool makeLink();
    void removeLink();

    std::string link;
    std::string name;
    int master = -1, slaveFd = -1;   // -1 while unplugged
    int unread = 0;
    int64_t unreadSince = 0;
};

}   // namespace sim
