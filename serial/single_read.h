// The answer to a request whose length is known, taken with a few wake-ups
// instead of one for each byte: right after the request, the port's thread
// waits in a ppoll on the port and an eventfd for the answer's first byte,
// leaving it unread, reads the head that tells the frame's length, sleeps
// through the line time of the rest, then takes what is left in one
// blocking read with VMIN = the bytes due and VTIME = 0.1 s. The byte
// already waiting starts the kernel's inter-byte timer, so the read can
// never wait for a byte that does not come. The 100 ms gap is then timed
// from the last byte as always; a byte more (junk, a longer answer) leaves
// it to the event loop byte by byte, so the rule is the same.
//
// The waits stay short and can be cut from another thread: wakeUp() ends a
// wait for a byte or a sleep through an answer (a request to send, the port
// to close), interrupt() ends
// the blocking read too (a no-op SIGURG handler without SA_RESTART, sent
// until the read is over), until done().
#pragma once

#include "serial/transport.h"

#include <QByteArray>

#include <atomic>
#include <chrono>

#include <pthread.h>

class Chunker;

class SingleRead {
public:
    SingleRead();
    ~SingleRead();
    SingleRead(const SingleRead &) = delete;
    SingleRead &operator=(const SingleRead &) = delete;

    // From any thread.
    void wakeUp() const;
    void interrupt();
    void done() { wanted = false; }

    // On the port's thread, right after a request whose answer is
    // chunk.expected bytes long was written to fd: waits for its first
    // byte, then takes the rest.
    void awaitAnswer(int fd, Chunker &chunk);
    // On the port's thread, with bytes in chunk: takes the rest of an
    // answer of chunk.expected bytes. False leaves the chunk to the event
    // loop.
    bool takeRest(int fd, Chunker &chunk, bool byteWaiting = false);

    // A master's frame end (Transport::FrameEnd), when it has one: a whole
    // frame is handed on at once. Whoever the master is, the head of an
    // answer is read first, so that a shorter one (an exception) ends there
    // and the rest, its length known, is slept through.
    Transport::FrameEnd frameEnd;

    // Requests handed over and not yet written: no wait begins while one
    // is queued, and a wait under way is woken for it.
    std::atomic<int> queuedWrites{0};
    std::atomic<bool> awaiting{false};   // in the wait for an answer's first byte
    // When bytes were last taken from the line (CLOCK_MONOTONIC µs, -1 before any).
    std::atomic<qint64> lastRead{-1};
    // The shortest time a byte can take on the line at its rate (start, 8
    // data bits, stop), µs; 0 where it is not known.
    std::atomic<int> byteMicros{0};
    void setBaud(qint32 baud) { byteMicros = baud > 0 ? int(10'000'000LL / baud) : 0; }

private:
    // The bytes of an answer that tell its length: address, function, count.
    static constexpr qsizetype HeadBytes = 3;
    using Clock = std::chrono::steady_clock;
    enum class Wait { Byte, Silence, Elsewhere };
    Wait waitForByte(int fd, Clock::time_point until);
    qsizetype readTimed(int fd, char *bytes, int least);
    // Sleeps while `due` bytes arrive, all of them when `whole`, else all
    // but the last.
    void sleepThrough(int fd, qsizetype due, bool whole);

    int wakeFd = -1;
    std::atomic<bool> wanted{false};    // another thread needs this one: read no more
    std::atomic<bool> reading{false};   // in readTimed, on thread `reader`
    pthread_t reader{};
};
