#include "serial/single_read.h"

#include "protocol/modbus_rules.h"
#include "serial/chunker.h"
#include "serial/transport.h"
#include "serial/wire_log.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What interrupt() sends the port's thread. No SA_RESTART, so that a
// blocking read returns; the handler itself does nothing. SIGURG is ignored
// by default, comes from nothing this program does, and debuggers pass it.
void installInterrupt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa { };
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGURG, &sa, nullptr);
    });
}

}   // namespace

SingleRead::SingleRead()
{
    installInterrupt();
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SingleRead::~SingleRead()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void SingleRead::wakeUp() const
{
    if (wakeFd >= 0)
        ::eventfd_write(wakeFd, 1);
}

// The signal lands either in the read, which then returns, or just before
// it, where nothing notices it: hence again until the read is over. Stays
// in force until done() is called.
void SingleRead::interrupt()
{
    wanted = true;
    wakeUp();
    for (int tries = 0; reading && tries < 2000; ++tries) {
        ::pthread_kill(reader, SIGURG);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Waits until `until` for a byte on the line, leaving it unread. Elsewhere
// when another thread needs this one (wakeUp) or the line failed.
SingleRead::Wait SingleRead::waitForByte(int fd, Clock::time_point until)
{
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return Wait::Silence;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::ppoll(watched, 2, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (watched[1].revents) {
            eventfd_t ignored;
            ::eventfd_read(wakeFd, &ignored);
        }
        if (ready == 0)
            return Wait::Silence;
        if (ready < 0 || watched[1].revents || watched[0].revents != POLLIN)
            return Wait::Elsewhere;
        return Wait::Byte;
    }
}

// A meter that has not begun to answer within a gap's length is left to
// the event loop, as are bytes that come later.
void SingleRead::awaitAnswer(int fd, Chunker &chunk)
{
    if (fd < 0 || wakeFd < 0)
        return;
    // A request queued meanwhile goes out first: the caller wakes this wait
    // for it, and it is not begun while one is queued.
    awaiting = true;
    const bool answering = queuedWrites == 0 &&
        waitForByte(fd, Clock::now() + std::chrono::milliseconds(Transport::GapMs)) == Wait::Byte;
    awaiting = false;
    if (!answering)
        return;   // no answer yet, wanted elsewhere, or the line failed
    chunk.stampStart();
    takeRest(fd, chunk, true);
}

// This thread waits for the line itself, and the kernel wakes it when the
// last byte the answer should have is in (a blocking read with VMIN = the
// bytes still due, only once a byte is there, so it never waits for one
// that may not come). The gap is then timed as always, from that byte, by
// the precise timer. An answer that stops short ends by the kernel's
// inter-byte timer (VTIME, 0.1 s at the kernel's tick), and a wait with no
// byte yet by what is left of the gap, or at once when another thread
// needs this one.
bool SingleRead::takeRest(int fd, Chunker &chunk, bool byteWaiting)
{
    if (chunk.expected <= chunk.bytes().size() || fd < 0 || wakeFd < 0)
        return false;
    const auto gapLength = std::chrono::milliseconds(Transport::GapMs);
    auto lastByte = Clock::now();
    while (chunk.bytes().size() < chunk.expected) {
        if (!byteWaiting) {
            // The rest of a frame whose length its head told comes at the
            // line's rate: slept through rather than waited on.
            if (chunk.bytes().size() >= HeadBytes)
                sleepThrough(fd, chunk.expected - chunk.bytes().size(), false);
            const Wait w = waitForByte(fd, lastByte + gapLength);
            if (w == Wait::Silence) {
                chunk.deliver();   // the whole gap without a byte
                return true;
            }
            if (w == Wait::Elsewhere)
                break;   // the gap timer goes on
        }
        byteWaiting = false;
        char bytes[256];
        int want = int(std::min<qsizetype>(chunk.expected - chunk.bytes().size(), 255));
        // The head first, where it may tell a shorter frame.
        if (chunk.bytes().size() < HeadBytes)
            want = std::min<int>(want, int(HeadBytes - chunk.bytes().size()));
        // Slept through to the last byte, which the read then takes as it
        // comes; the head, whose end is no frame's end, whole.
        sleepThrough(fd, want, chunk.bytes().size() < HeadBytes);
        const qsizetype n = readTimed(fd, bytes, want);
        if (n > 0) {
            chunk.bytes().append(bytes, n);
            lastByte = Clock::now();
            lastRead = monotonicMicroseconds();
            const qsizetype told = qsizetype(acm::answerFrameLength(
                reinterpret_cast<const uint8_t *>(chunk.bytes().constData()),
                size_t(chunk.bytes().size())));
            if (told > 0 && told < chunk.expected)
                chunk.expected = std::max<qsizetype>(told, chunk.bytes().size());
        }
        if (n <= 0 || wanted)
            break;   // the line failed, or another thread needs this one
        if (n < want) {
            // Ended by the kernel's inter-byte timer, which counts in ticks
            // and may end the read up to a tick (4 ms at 250 Hz) before 0.1 s
            // of silence: a byte within 10 ms more still belongs to this chunk.
            if (waitForByte(fd, lastByte + std::chrono::milliseconds(10)) == Wait::Byte) {
                byteWaiting = true;
                continue;
            }
            chunk.deliver();
            return true;
        }
    }
    // A master that knows its answers has its frame now, not after the gap.
    if (frameEnd && chunk.bytes().size() >= chunk.expected) {
        chunk.cut(frameEnd);
        return true;
    }
    // What is left of the gap, counted from the last byte.
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastByte);
    chunk.startGap(std::max<int>(0, Transport::GapMs - int(since.count() / 1000)));
    return true;
}

// A reader blocked on the line is woken by the tty layer for every byte
// put there (a paced line: 57 wake-ups for one answer, most of the CPU a
// poll costs). The bytes due come no faster than the line's rate, so this
// thread sleeps off the line while they arrive, and again while they keep
// coming; the read then has the last byte to wait for, which ends the frame
// as it comes (or none, for a head, whose end is no frame's). Bytes at
// less than 3/4 of the rate (a line that stopped short, bursts from a USB
// adapter; parity or a second stop bit still pass) are left to the read,
// at most two sleeps (10 ms each) after they stopped, and all the sleeps
// end within the line time of the bytes due, with room for parity and a
// second stop bit. Ends at once when another thread needs this one,
// leaving its wake-up set.
void SingleRead::sleepThrough(int fd, qsizetype due, bool whole)
{
    // A line that stops mid-answer is seen one sleep late: short enough
    // that a chunk still ends close to the gap after its last byte.
    constexpr qint64 MostSleepNs = 10'000'000;
    // Bytes left for the read to wait on.
    const qsizetype last = whole ? 0 : 1;
    const int perByte = byteMicros;
    int waiting = 0;
    if (perByte <= 0 || ::ioctl(fd, FIONREAD, &waiting) != 0)
        return;
    const auto until =
        Clock::now() + std::chrono::microseconds(qint64(due - waiting) * perByte * 12 / 10);
    while (!wanted) {
        const qsizetype left = due - waiting;
        const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left <= last || room.count() <= 0)
            return;
        const qint64 ns = std::min<qint64>(
            {qint64(left - last) * perByte * 1000, room.count(), MostSleepNs});
        const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd woken{wakeFd, POLLIN, 0};
        const int ready = ::ppoll(&woken, 1, &wait, nullptr);
        if (ready != 0 && !(ready < 0 && errno == EINTR))
            return;
        int now = 0;
        if (::ioctl(fd, FIONREAD, &now) != 0 || qint64(now - waiting) * perByte * 4000 < ns * 3)
            return;
        waiting = now;
    }
}

// One blocking read that returns when `least` bytes are in, or 0.1 s after
// the last byte, or when interrupt() cuts it short (with what it had, or
// -1); only called with a byte waiting.
qsizetype SingleRead::readTimed(int fd, char *bytes, int least)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return -1;
    if (tio.c_cc[VMIN] != least || tio.c_cc[VTIME] != 1) {
        // QSerialPort reads without blocking, where these do not count; its
        // setters write back its own copy, so they are set each time.
        tio.c_cc[VMIN] = cc_t(least);
        tio.c_cc[VTIME] = 1;
        if (::tcsetattr(fd, TCSANOW, &tio) != 0)
            return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    reader = ::pthread_self();
    reading = true;
    ssize_t n = -1;
    while (!wanted) {
        n = ::read(fd, bytes, size_t(least));
        if (n >= 0 || errno != EINTR)
            break;
    }
    reading = false;
    ::fcntl(fd, F_SETFL, flags);
    return n;
}
