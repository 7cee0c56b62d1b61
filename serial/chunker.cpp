#include "serial/chunker.h"

#include "serial/wire_log.h"

Chunker::Chunker(std::function<void(const QByteArray &)> hand, QObject *parent)
    : QObject(parent), hand(std::move(hand)), gap(this)
{
    gap.setSingleShot(true);
    gap.setTimerType(Qt::PreciseTimer);   // the coarse timer ends chunks 5% early or late
    gap.setInterval(Transport::GapMs);
    connect(&gap, &QTimer::timeout, this, &Chunker::deliver);
}

void Chunker::stampStart()
{
    if (lcWire().isDebugEnabled())
        chunkStart = monotonicMicroseconds();
}

void Chunker::take(const QByteArray &bytes)
{
    if (chunk.isEmpty())
        stampStart();
    chunk.append(bytes);
}

void Chunker::cut(const Transport::FrameEnd &frameEnd)
{
    for (qsizetype n; frameEnd && (n = frameEnd(chunk)) > 0 && n <= chunk.size();) {
        handOn(chunk.left(n));
        chunk.remove(0, n);
    }
    while (chunk.size() >= Transport::MaxChunk) {
        handOn(chunk.left(Transport::MaxChunk));
        chunk.remove(0, Transport::MaxChunk);
    }
    if (chunk.isEmpty())
        gap.stop();
    else
        gap.start(Transport::GapMs);
}

void Chunker::deliver()
{
    gap.stop();
    expected = 0;   // answered, or the answer was lost in this chunk
    if (chunk.isEmpty())
        return;
    const QByteArray whole = chunk;
    chunk.clear();
    handOn(whole);
}

void Chunker::clear()
{
    gap.stop();
    chunk.clear();
    expected = 0;
}

void Chunker::handOn(const QByteArray &bytes)
{
    // Stamped with the arrival of the chunk's first byte: its distance from
    // the request is the meter's answer time.
    qCDebug(lcWire).noquote() << chunkStart << "rx" << hexBytes(bytes);
    hand(bytes);
}
