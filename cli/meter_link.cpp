#include "cli/meter_link.h"

#include <QDeadlineTimer>

namespace {

// The length of the answer that chunk begins, once all of it is there and
// its CRC holds: 5 + 2N bytes for a read of N registers, 8 for the echo of
// a write, 5 for an exception. 0 while it is incomplete, and for anything
// else: junk is left to the gap, after which the line starts afresh.
qsizetype answerEnd(const QByteArray &chunk)
{
    if (chunk.size() < 3)
        return 0;
    const uint8_t function = uint8_t(chunk[1]);
    qsizetype length = 0;
    if (function & 0x80)
        length = 5;
    else if (function == 3)
        length = 5 + uint8_t(chunk[2]);
    else if (function == 6)
        length = acm::FrameLength;
    if (length == 0 || chunk.size() < length)
        return 0;
    return acm::isWholeFrame(reinterpret_cast<const uint8_t *>(chunk.constData()), size_t(length))
        ? length
        : 0;
}

}   // namespace

MeterLink::MeterLink(const QString &port, qint32 baud, TComm::TParity parity, int timeoutMs)
    : timeoutMs(timeoutMs)
{
    comm.CommName = port;
    comm.BaudRate = baud;
    comm.Parity = parity;
    // A master that knows its answers need not wait out the gap after each.
    comm.SetFrameEnd(answerEnd);
    // A gateway's connect is bounded by the same timeout as an answer.
    comm.ConnectTimeout = timeoutMs;
    connect(&comm, &TComm::ReceiveData, this,
            [this](QObject *, const uint8_t *buffer, quint16 length) {
                chunks.push_back({std::chrono::system_clock::now(),
                                  QByteArray(reinterpret_cast<const char *>(buffer), length)});
                loop.quit();
            });
    alarm.setSingleShot(true);
    // A timeout is the user's: the coarse timer would end it up to 5% early.
    alarm.setTimerType(Qt::PreciseTimer);
    connect(&alarm, &QTimer::timeout, &loop, &QEventLoop::quit);
}

bool MeterLink::open()
{
    if (!comm.StartComm())
        return false;
    if (!comm.isNetwork())
        return true;
    // A gateway connects off this thread: wait for the outcome, which comes
    // within the connect timeout.
    bool done = false, ok = false;
    const auto a = connect(&comm, &TComm::opened, this, [&] {
        done = ok = true;
        loop.quit();
    });
    const auto b = connect(&comm, &TComm::openFailed, this, [&] {
        done = true;
        loop.quit();
    });
    while (!done && !stopped)
        loop.exec();
    disconnect(a);
    disconnect(b);
    return ok && !stopped;
}

void MeterLink::interrupt()
{
    stopped = true;
    loop.quit();
}

bool MeterLink::nextChunk(int ms, Chunk *chunk)
{
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    while (chunks.empty() && !stopped) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        alarm.start(int(left));
        loop.exec();
    }
    alarm.stop();
    if (chunks.empty() || stopped)
        return false;
    *chunk = std::move(chunks.front());
    chunks.pop_front();
    return true;
}

MeterLink::Outcome MeterLink::exchange(const acm::Frame &request, const IsAnswer &isAnswer)
{
    Outcome out;
    for (int t = 0; t < Tries && !stopped; ++t) {
        // What came in before this request answers none of its tries.
        chunks.clear();
        // A device that went away (a pulled adapter, a gateway that closed
        // the connection) answers nothing: the poll is over at once, not
        // after every try has waited its time for what cannot come. The
        // caller paces its rounds.
        if (comm.isStarted() && !comm.deviceOpen()) {
            out.gone = true;
            break;
        }
        comm.WriteCommData(reinterpret_cast<const char *>(request.data()),
                           static_cast<quint16>(request.size()));
        const QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
        bool garbled = false;
        Chunk c;
        while (!garbled && nextChunk(int(deadline.remainingTime()), &c)) {
            const auto *bytes = reinterpret_cast<const uint8_t *>(c.bytes.constData());
            const size_t length = size_t(c.bytes.size());
            if (isAnswer(bytes, length)) {
                out.kind = Outcome::Answered;
                out.chunk = c.bytes;
                out.time = c.time;
                return out;
            }
            if (const int code = acm::exceptionCode(bytes, length, request[0], request[1]);
                code >= 0) {
                out.kind = Outcome::Exception;
                out.code = code;
                out.time = c.time;
                return out;
            }
            garbled = !acm::isWholeFrame(bytes, length);
        }
        if (stopped)
            break;
        ++(garbled ? out.garbled : out.silent);
    }
    out.kind = stopped ? Outcome::Interrupted : Outcome::NoAnswer;
    return out;
}

void MeterLink::idle(int ms)
{
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    Chunk ignored;
    while (nextChunk(int(deadline.remainingTime()), &ignored)) { }
}

QString exceptionName(int code)
{
    switch (code) {
    case 0x01:
        return QStringLiteral("illegal function");
    case 0x02:
        return QStringLiteral("illegal data address");
    case 0x03:
        return QStringLiteral("illegal data value");
    case 0x04:
        return QStringLiteral("server device failure");
    case 0x05:
        return QStringLiteral("acknowledge");
    case 0x06:
        return QStringLiteral("server device busy");
    case 0x08:
        return QStringLiteral("memory parity error");
    case 0x0A:
        return QStringLiteral("gateway path unavailable");
    case 0x0B:
        return QStringLiteral("gateway target device failed to respond");
    }
    return QStringLiteral("unknown code");
}
