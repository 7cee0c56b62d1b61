// The line to the meters for a program without a window: Comm1's adapter
// (its port thread, its reopen after a lost device) and a wait for the
// answer to each request, tried up to 3 times. An answer ends when its
// length is complete and its CRC holds; the 100 ms gap ends only what is
// not one, so that the line recovers after junk.
// Waiting runs the event loop, so SIGINT, SIGTERM and SIGHUP end a wait
// at once.
#pragma once

#include "protocol/frame.h"
#include "serial/comm.h"

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

class MeterLink : public QObject {
public:
    static constexpr int Tries = 3;

    MeterLink(const QString &port, qint32 baud, TComm::TParity parity, int timeoutMs);

    // False when the port does not open; acmeter.serial has said why, with
    // the port's name.
    bool open();
    // The device is open: false while the adapter looks for a vanished one.
    bool lineOpen() const { return comm.deviceOpen(); }

    // Whether a chunk is the awaited answer to the request in flight.
    using IsAnswer = std::function<bool(const uint8_t *chunk, size_t length)>;

    struct Outcome {
        enum Kind { Answered, Exception, NoAnswer, Interrupted } kind = NoAnswer;
        QByteArray chunk;                             // Answered
        std::chrono::system_clock::time_point time;   // when it arrived
        int code = 0;                                 // Exception
        int silent = 0, garbled = 0;   // NoAnswer: tries without answer, with a bad CRC
        bool gone = false;             // NoAnswer: the device went away meanwhile
    };

    // Sends request and waits for the chunk isAnswer takes as its answer, up
    // to Tries times, each within the timeout. Any other chunk is the
    // meter's exception answer to the request (its address and function),
    // a whole frame meant for something else (a late answer: wait on), or
    // not a whole frame (a bad CRC: a try lost).
    Outcome exchange(const acm::Frame &request, const IsAnswer &isAnswer);

    // Waits ms (or until interrupted) with the line idle.
    void idle(int ms);

    // From a signal: every wait ends, and no new one starts.
    void interrupt();
    bool interrupted() const { return stopped; }

private:
    struct Chunk {
        std::chrono::system_clock::time_point time;
        QByteArray bytes;
    };
    // The next chunk within ms, or none.
    bool nextChunk(int ms, Chunk *chunk);

    TComm comm;
    int timeoutMs;
    std::deque<Chunk> chunks;
    QEventLoop loop;
    QTimer alarm;   // ends a wait
    bool stopped = false;
};

// The exception code's meaning, as the Modbus application protocol names it.
QString exceptionName(int code);
