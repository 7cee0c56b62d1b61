// The chunk rule of a serial line, and of RTU frames over TCP, which carry
// the line's bytes as they are: bytes gather until 100 ms pass after the
// last one, or until the master's frame end says a frame is whole, and are
// handed on in pieces of at most 2048 bytes. Written once, for both.
#pragma once

#include "serial/transport.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

class Chunker : public QObject {
public:
    // hand gets each chunk, on the chunker's thread.
    Chunker(std::function<void(const QByteArray &)> hand, QObject *parent);

    // Bytes as they arrive; stamps the arrival of a chunk's first byte.
    void take(const QByteArray &bytes);
    // What the rule makes of the bytes in hand: whole frames and full
    // pieces handed on, the gap started again for the rest.
    void cut(const Transport::FrameEnd &frameEnd);
    // Hands on everything in hand now (the gap has passed).
    void deliver();
    void clear();

    QByteArray &bytes() { return chunk; }
    bool isEmpty() const { return chunk.isEmpty(); }
    // The gap from now, or what is left of it.
    void startGap(int ms) { gap.start(ms); }
    // The answer in hand is expected to be this long; 0 when not known.
    // Forgotten when a chunk is delivered.
    qsizetype expected = 0;
    // When the chunk in hand began (CLOCK_MONOTONIC µs), for the wire log.
    void stampStart();

private:
    void handOn(const QByteArray &bytes);

    std::function<void(const QByteArray &)> hand;
    QTimer gap;
    QByteArray chunk;
    qint64 chunkStart = 0;
};
