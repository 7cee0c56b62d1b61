/*
 * Writes data to standard output and messages to standard error, and remembers how the output
 * ended. emitLine goes through stdoutFile once adoptStdoutFile has set it, otherwise straight to
 * the descriptor; the first error sets closed or failed, and later lines are refused. withOutput
 * turns failed, but not closed, into status 1. printed checks stdio's output by itself and leaves
 * both flags alone.
 */
#include "cli/output.h"

#include "protocol/record_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Output {
    bool closed = false;   // EPIPE
    bool failed = false;   // said on stderr
} output;

std::unique_ptr<acm::RecordFile> stdoutFile;

}   // namespace

void say(const QString &text)
{
    std::fprintf(stderr, "acmeter-cli: %s\n", text.toLocal8Bit().constData());
}

bool stdoutIsFile()
{
    struct stat out { };
    return ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
}

bool adoptStdoutFile(const std::string &header, std::string *why)
{
    stdoutFile = acm::RecordFile::adopt(STDOUT_FILENO, header, why);
    return stdoutFile != nullptr;
}

bool outputClosed()
{
    return output.closed;
}

bool outputFailed()
{
    return output.failed;
}

bool emitLine(const std::string &text)
{
    if (outputGone())
        return false;
    if (stdoutFile) {
        std::string why;
        if (stdoutFile->append(text, &why))
            return true;
        say(QStringLiteral("cannot write to standard output: %1").arg(QString::fromLocal8Bit(why)));
        output.failed = true;
        return false;
    }
    size_t done = 0;
    // write may take only part: if 60 of 100 bytes go, done is 60 and the next pass sends the
    // other 40.
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE) {
            output.closed = true;
            return false;
        }
        say(QStringLiteral("cannot write to standard output: %1")
                .arg(QString::fromLocal8Bit(n < 0 ? std::strerror(errno) : "nothing written")));
        output.failed = true;
        return false;
    }
    return true;
}

int withOutput(int status)
{
    return output.failed ? 1 : status;
}

int printed(const std::function<void()> &print)
{
    errno = 0;
    print();
    // Saved before fflush can change errno. It gives way to the flush's own error only when the
    // flush fails or print left none.
    int error = errno;
    if (std::fflush(stdout) != 0 || error == 0)
        error = errno;
    if (!std::ferror(stdout) || error == EPIPE)
        return 0;
    say(QStringLiteral("cannot write to standard output: %1")
            .arg(QString::fromLocal8Bit(error ? std::strerror(error) : "write failed")));
    return 1;
}
