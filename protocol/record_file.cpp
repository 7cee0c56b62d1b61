#include "protocol/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace acm {

namespace {

// For appending, created when missing. O_NONBLOCK only for the open: a FIFO
// without a reader fails at once (ENXIO) instead of waiting for one, and
// is then written as any output, waiting when it is full.
int openForAppend(const std::string &path, std::string *error)
{
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int e = errno;
        struct stat st { };
        if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            *error = "it is a FIFO that no program reads";
        else
            *error = std::strerror(e);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, std::string_view text, std::string *error)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? std::strerror(errno) : "nothing was written";
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// flock() for the time of one append. Without one (a filesystem that has
// no locks) the append goes on unlocked.
class Locked {
public:
    explicit Locked(int fd) : fd(fd)
    {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    }
    ~Locked() { ::flock(fd, LOCK_UN); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    const int fd;
};

}   // namespace

std::unique_ptr<RecordFile> RecordFile::open(const std::string &path, std::string header,
                                             std::string *error)
{
    const int fd = openForAppend(path, error);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<RecordFile> file(new RecordFile(fd, path, std::move(header), true));
    return file->startsRight(error) ? std::move(file) : nullptr;
}

std::unique_ptr<RecordFile> RecordFile::adopt(int fd, std::string header, std::string *error)
{
    std::unique_ptr<RecordFile> file(new RecordFile(fd, {}, std::move(header), false));
    return file->startsRight(error) ? std::move(file) : nullptr;
}

// Refused before anything is written, so that a program can say so at its
// start rather than at its first row.
bool RecordFile::startsRight(std::string *error)
{
    if (!isRegular)
        return true;
    const Locked lock(fd);
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return true;   // looked at again at the first append
    if (!sameFormat(st.st_size, error))
        return false;
    formatChecked = true;
    return true;
}

// Whether the file at its current size starts with the header, so that
// this program's rows may follow. An empty file, one that cannot be read
// back, and a lone half line (cut away before the append) say nothing
// against it.
bool RecordFile::sameFormat(off_t size, std::string *error) const
{
    if (header.empty() || size == 0 || readFd < 0)
        return true;
    std::string head(size_t(std::min<off_t>(size, 4096)), '\0');
    const ssize_t got = ::pread(readFd, head.data(), head.size(), 0);
    if (got <= 0)
        return true;
    head.resize(size_t(got));
    const size_t eol = head.find('\n');
    if (eol == std::string::npos && size <= MaxHalfLine && off_t(got) == size)
        return true;
    const auto bare = [](std::string_view line) {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    };
    const std::string_view first =
        bare(std::string_view(head).substr(0, eol == std::string::npos ? head.size() : eol + 1));
    const std::string_view mine = bare(header);
    if (first == mine)
        return true;
    const auto columns = [](std::string_view line) {
        return std::count(line.begin(), line.end(), ',') + 1;
    };
    const std::string_view name = mine.substr(0, mine.find(','));
    if (eol != std::string::npos && first.substr(0, first.find(',')) == name)
        *error = "it holds rows of another format: its header has " +
            std::to_string(columns(first)) + " columns, this version writes " +
            std::to_string(columns(mine)) + "; use a new file";
    else
        *error = "it holds something other than this program's rows (its first line is not "
                 "the header); use a new file";
    return false;
}

RecordFile::RecordFile(int fd, std::string path, std::string header, bool owned)
    : fd(fd), path(std::move(path)), header(std::move(header)), owned(owned)
{
    inspect();
}

RecordFile::~RecordFile()
{
    if (readFd >= 0)
        ::close(readFd);
    if (owned && fd >= 0)
        ::close(fd);
}

// What fd is; for a regular file, a second descriptor that can read its
// end (fd is write-only, and stdout may be too).
void RecordFile::inspect()
{
    if (readFd >= 0)
        ::close(readFd);
    readFd = -1;
    headerWritten = false;
    formatChecked = false;
    struct stat st { };
    isRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (isRegular)
        readFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

bool RecordFile::append(std::string_view lines, std::string *error)
{
    if (owned && isRegular && !followPath(error))
        return false;
    if (isRegular)
        return appendRegular(lines, error);
    std::string text;
    if (!headerWritten)
        text = header;
    text += lines;
    if (!writeAll(fd, text, error))
        return false;
    headerWritten = true;
    return true;
}

// The rows belong at the path. Another file there is a rotation (moved and
// created): it is opened and written from now on, whatever became of the
// old one. Nothing there and the old file deleted: recording ends, as the
// rows would otherwise go where nobody can see them. Nothing there but the
// old file moved away: a new one is created.
bool RecordFile::followPath(std::string *error)
{
    struct stat mine { };
    struct stat there { };
    if (::fstat(fd, &mine) != 0)
        return true;
    if (::stat(path.c_str(), &there) == 0) {
        if (there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
            return true;
    } else if (errno != ENOENT) {
        return true;   // the path cannot be looked at now: keep the file there is
    } else if (mine.st_nlink == 0) {
        *error = "the file was removed";
        return false;
    }
    std::string why;
    const int next = openForAppend(path, &why);
    if (next < 0) {
        *error = "the file was replaced and the new one cannot be opened: " + why;
        return false;
    }
    ::close(fd);
    fd = next;
    inspect();
    return true;
}

bool RecordFile::appendRegular(std::string_view lines, std::string *error)
{
    const Locked lock(fd);
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    off_t size = st.st_size;
    if (lines.empty() && size > 0)
        return true;

    std::string text;
    char last = '\n';
    if (size > 0 && readFd >= 0 && ::pread(readFd, &last, 1, size - 1) == 1 && last != '\n') {
        // A last line without its end: cut away when it can be a half row,
        // ended when it is too long for one.
        const off_t span = std::min<off_t>(size, MaxHalfLine + 1);
        std::string tail(size_t(span), '\0');
        if (::pread(readFd, tail.data(), size_t(span), size - span) == ssize_t(span)) {
            const size_t eol = tail.rfind('\n');
            const off_t keep = eol != std::string::npos ? size - span + off_t(eol) + 1
                : size <= MaxHalfLine                   ? 0
                                                        : -1;
            if (keep < 0) {
                text = header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0
                    ? "\r\n"
                    : "\n";
            } else if (::ftruncate(fd, keep) == 0) {
                size = keep;
            } else {
                *error = std::string("cannot cut away the half line at its end: ") +
                    std::strerror(errno);
                return false;
            }
        }
    }
    // Checked where the lines go: a new file after a rotation is looked at
    // as the first one was.
    if (!formatChecked && !sameFormat(size, error))
        return false;
    formatChecked = true;
    if (size == 0)
        text = header;
    text += lines;
    if (text.empty())
        return true;
    // O_APPEND does this for our own files; stdout redirected with ">" has
    // an offset of its own, which copytruncate leaves past the end.
    ::lseek(fd, 0, SEEK_END);
    if (writeAll(fd, text, error))
        return true;
    if (::ftruncate(fd, size) != 0)
        *error += std::string(", and cutting the file back failed: ") + std::strerror(errno);
    return false;
}

}   // namespace acm
