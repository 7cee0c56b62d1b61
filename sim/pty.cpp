#include "sim/pty.h"

#include "sim/simulator.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int64_t StaleUs = 1000000;   // before unread answers are dropped

// The kernel's struct termios2 (TCGETS2), which carries the baud rate as a
// number, custom rates included; glibc's headers do not declare it.
struct KernelTermios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios) == 44);

}   // namespace

std::string linkTarget(const std::string &path)
{
    char b[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), b, sizeof(b) - 1);

    return n > 0 ? std::string(b, n) : std::string();
}

// --link replaces nothing but a link such as this program makes: a symlink
// to /dev/pts/N, whether that pty is gone (a simulator that was killed) or
// alive; or nothing at all. A file, a directory or a link elsewhere is
// someone else's.
const char *linkRefusal(const std::string &path)
{
    struct stat st;

    if (lstat(path.c_str(), &st) < 0)
        return errno == ENOENT ? nullptr : strerror(errno);
    if (!S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode) ? "is a directory, not a link to a pty; left as it is"
                                   : "exists and is not a link to a pty; left as it is";
    const std::string target = linkTarget(path);
    const std::string pts = "/dev/pts/";
    const bool ptsName = target.size() > pts.size() && target.compare(0, pts.size(), pts) == 0 &&
        target.find_first_not_of("0123456789", pts.size()) == std::string::npos;
    // A pts number that lives again belongs to some other terminal now: it is
    // still a device, never a file to keep
    if (!ptsName || (stat(target.c_str(), &st) < 0 ? errno != ENOENT : !S_ISCHR(st.st_mode)))
        return "is a link, but not to a pty; left as it is";
    return nullptr;
}

bool Pty::open()
{
    struct termios tios;
    char path[256];

    // Raw, or the line discipline would eat or translate bytes such as
    // 0x03, 0x0D and 0x11
    memset(&tios, 0, sizeof(tios));
    cfmakeraw(&tios);
    cfsetspeed(&tios, B9600);
    if (openpty(&master, &slaveFd, path, &tios, NULL) < 0) {
        fprintf(stderr, "acmeter-sim: openpty: %s\n", strerror(errno));
        return false;
    }
    // slaveFd stays open, never read: without it every client close would
    // hang up the master and make it read EIO
    setFlags(master, O_NONBLOCK);
    setFlags(slaveFd, 0);
    name = path;
    unread = 0;
    return makeLink();
}

void Pty::close()
{
    if (master >= 0)
        ::close(master);
    if (slaveFd >= 0)
        ::close(slaveFd);
    master = slaveFd = -1;
    removeLink();
}

bool Pty::makeLink()
{
    if (link.empty())
        return true;
    // Checked again at each plug: the path may have changed hands
    if (const char *why = linkRefusal(link)) {
        fprintf(stderr, "acmeter-sim: %s: %s\n", link.c_str(), why);
        return false;
    }
    // rename() replaces the link in one step: a reader never sees it
    // missing. The temporary name is one nobody holds: symlink() never
    // overwrites, so another's file of that name is never touched.
    for (int k = 0; k < 100; k++) {
        const std::string tmp =
            link + ".tmp" + std::to_string(getpid()) + (k ? "." + std::to_string(k) : "");
        if (symlink(name.c_str(), tmp.c_str()) < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        if (rename(tmp.c_str(), link.c_str()) < 0) {
            const int err = errno;
            unlink(tmp.c_str());
            errno = err;
            break;
        }
        return true;
    }
    fprintf(stderr, "acmeter-sim: %s: %s\n", link.c_str(), strerror(errno));
    return false;
}

// The link goes only while it still names this pty: another's file at the
// path is left alone
void Pty::removeLink()
{
    if (!link.empty() && !name.empty() && linkTarget(link) == name)
        unlink(link.c_str());
}

// The pty's termios belongs to the slave, so the master's settings show
// through the fd we keep open; the kernel forces 8 data bits and clears
// PARENB on a pty, so a parity the master asked for is not seen.
LineRate Pty::rate() const
{
    KernelTermios t;

    if (slaveFd < 0 || ioctl(slaveFd, _IOR('T', 0x2A, KernelTermios), &t) < 0 || t.c_ospeed == 0)
        return {};
    const tcflag_t size = t.c_cflag & CSIZE;
    const int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    return {1 + data + (t.c_cflag & PARENB ? 1 : 0) + (t.c_cflag & CSTOPB ? 2 : 1),
            (long)t.c_ospeed};
}

// Bytes left unread on the slave side would greet the next program that
// opens the port; a real port drops them when nobody has it open
void Pty::dropStale(int64_t now)
{
    int n = 0;

    if (slaveFd < 0 || ioctl(slaveFd, FIONREAD, &n) < 0)
        return;
    if (n == 0 || n != unread) {
        unread = n;
        unreadSince = now;
    } else if (now - unreadSince > StaleUs) {
        tcflush(slaveFd, TCIFLUSH);
        unread = 0;
    }
}

}   // namespace sim
