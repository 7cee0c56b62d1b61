#include "sim/pty.h"

#include "sim/simulator.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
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

namespace {

constexpr char LockMark[] = "acmeter-sim ";   // a lock file's text: the mark, the pid

// Who holds a lock file, as its text says: " (pid N)", or "".
std::string holder(int fd)
{
    char b[64] = {};
    const ssize_t n = pread(fd, b, sizeof(b) - 1, 0);
    const size_t mark = sizeof(LockMark) - 1;
    if (n <= ssize_t(mark) || strncmp(b, LockMark, mark) != 0)
        return {};
    const long pid = strtol(b + mark, nullptr, 10);
    return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string();
}

}   // namespace

bool LinkLock::take(const std::string &link, std::string *why)
{
    const std::string name = link + ".lock";
    // A holder that ends between our open and our lock removes the file we
    // opened: then the lock is on a file no longer at the path, and the
    // next round opens the one that is.
    for (int round = 0; round < 10; round++) {
        const int f =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
        if (f < 0) {
            *why = name + ": " +
                (errno == ELOOP ? "is a link, not a lock file; left as it is" : strerror(errno));
            return false;
        }
        struct stat mine, there;
        if (fstat(f, &mine) < 0 || !S_ISREG(mine.st_mode)) {
            ::close(f);
            *why = name + ": is not a lock file; left as it is";
            return false;
        }
        // A filesystem without locks leaves the link unguarded, as before
        if (flock(f, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) {
            *why = "is kept by another acmeter-sim" + holder(f) + " that still runs; left as it is";
            ::close(f);
            return false;
        }
        if (stat(name.c_str(), &there) < 0 || there.st_ino != mine.st_ino ||
            there.st_dev != mine.st_dev) {
            ::close(f);
            continue;
        }
        // A file of that name with other text is someone else's
        char b[sizeof(LockMark) - 1];
        const ssize_t n = pread(f, b, sizeof(b), 0);
        if (mine.st_size > 0 && (n != ssize_t(sizeof(b)) || memcmp(b, LockMark, sizeof(b)) != 0)) {
            ::close(f);
            *why = name + ": exists and is not a lock file of this program; left as it is";
            return false;
        }
        const std::string text = LockMark + std::to_string(getpid()) + "\n";
        if (ftruncate(f, 0) < 0 || pwrite(f, text.data(), text.size(), 0) != ssize_t(text.size())) {
            *why = name + ": " + strerror(errno);
            ::close(f);
            return false;
        }
        path = name;
        fd = f;
        return true;
    }
    *why = name + ": changes hands too often; try again";
    return false;
}

// Removed while it is ours and still held: a lock file at the path now that
// is another's stays.
LinkLock::~LinkLock()
{
    struct stat mine, there;

    if (fd < 0)
        return;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 && there.st_ino == mine.st_ino &&
        there.st_dev == mine.st_dev)
        unlink(path.c_str());
    ::close(fd);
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
