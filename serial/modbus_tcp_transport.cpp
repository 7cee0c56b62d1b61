#include "serial/modbus_tcp_transport.h"

#include "protocol/mbap.h"
#include "serial/wire_log.h"

#include <algorithm>

namespace {

qint64 nowMs()
{
    return monotonicMicroseconds() / 1000;
}

}   // namespace

ModbusTcpTransport::ModbusTcpTransport() : partial(this)
{
    partial.setSingleShot(true);
    connect(&partial, &QTimer::timeout, this, &ModbusTcpTransport::onPartial);
}

bool ModbusTcpTransport::start(const Settings &s, QString *why)
{
    inFlight.clear();
    rx.clear();
    partial.stop();
    dropped.clear();
    return TcpLink::start(s, why);
}

void ModbusTcpTransport::stop()
{
    TcpLink::stop();
    inFlight.clear();
    rx.clear();
    partial.stop();
}

void ModbusTcpTransport::connectionMade()
{
    // A new connection carries no answer to what the old one was asked.
    inFlight.clear();
    answered.clear();
    rx.clear();
    partial.stop();
}

void ModbusTcpTransport::expire(qint64 now)
{
    std::erase_if(inFlight,
                  [&](const Request &r) { return now - r.sentMs >= settings.answerWindowMs; });
}

void ModbusTcpTransport::settle()
{
    inFlight.clear();
    answered.clear();
}

void ModbusTcpTransport::write(const QByteArray &rtu)
{
    if (!isOpen())
        return;
    const qint64 now = nowMs();
    expire(now);
    const auto *p = reinterpret_cast<const uint8_t *>(rtu.constData());
    auto copy = std::find_if(inFlight.begin(), inFlight.end(),
                             [&](const Request &r) { return r.rtu == rtu; });
    uint16_t id = copy != inFlight.end() ? copy->transaction : uint16_t(transaction + 1);
    const auto mbap = acm::mbapFromRtu(id, p, size_t(rtu.size()));
    if (!mbap) {
        qCWarning(lcSerial).noquote() << QStringLiteral("not sent to %1: not a whole RTU frame: %2")
                                             .arg(settings.name, hexBytes(rtu));
        return;
    }
    if (copy != inFlight.end()) {
        copy->sentMs = now;   // awaited from its last copy on
        ++copy->copies;
    } else {
        transaction = id;
        if (inFlight.size() >= MaxInFlight)
            inFlight.pop_front();
        inFlight.push_back({id, p[0], p[1], rtu, now});
    }
    send(QByteArray(reinterpret_cast<const char *>(mbap->data()), qsizetype(mbap->size())));
}

// Whether bytes that came after a pause begin the answer to a request
// awaited: its transaction id, protocol 0, a length a frame can have, its
// unit. A frame in hand whose rest has not come was then cut short by the
// gateway: what follows is the next frame, not its tail.
bool ModbusTcpTransport::beginsAwaitedFrame(const QByteArray &bytes) const
{
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.constData());
    if (size_t(bytes.size()) < acm::MbapHeaderLength ||
        acm::mbapFrameLength(p, size_t(bytes.size())) <= 0)
        return false;
    const uint16_t id = uint16_t(p[0] << 8 | p[1]);
    return std::any_of(inFlight.begin(), inFlight.end(),
                       [&](const Request &r) { return r.transaction == id && r.unit == p[6]; });
}

void ModbusTcpTransport::bytesIn(const QByteArray &bytes)
{
    const qint64 now = nowMs();
    if (!rx.isEmpty() && now - lastBytesMs >= GapMs && beginsAwaitedFrame(bytes)) {
        drop(rx, QStringLiteral("truncated: the next frame began before the rest came"));
        rx.clear();
    }
    lastBytesMs = now;
    if (rx.isEmpty())
        // However it is segmented, a frame's rest is awaited as long as its
        // request would be, and no longer.
        partial.start(settings.answerWindowMs);
    rx.append(bytes);
    readFrames();
}

void ModbusTcpTransport::readFrames()
{
    while (!rx.isEmpty()) {
        const auto *p = reinterpret_cast<const uint8_t *>(rx.constData());
        const long length = acm::mbapFrameLength(p, size_t(rx.size()));
        if (length < 0) {
            // No frame boundary can be found after a bad header on a stream.
            drop(rx, QStringLiteral("a header no Modbus TCP frame has"));
            rx.clear();
            break;
        }
        if (length == 0 || rx.size() < length)
            return;   // complete by its length, whenever the rest comes
        const QByteArray frame = rx.left(length);
        rx.remove(0, length);
        partial.start(settings.answerWindowMs);
        qCDebug(lcWire).noquote() << monotonicMicroseconds() << "rx" << hexBytes(frame);
        const auto *f = reinterpret_cast<const uint8_t *>(frame.constData());
        expire(nowMs());
        const uint16_t id = uint16_t(f[0] << 8 | f[1]);
        const auto request = std::find_if(inFlight.begin(), inFlight.end(),
                                          [id](const Request &r) { return r.transaction == id; });
        acm::MbapVerdict v = request == inFlight.end()
            ? acm::MbapVerdict::StaleTransaction
            : acm::checkMbapAnswer(f, size_t(frame.size()), request->transaction, request->unit);
        // The frame is known by the header and judged apart from its id: a
        // bad length is said as that, not as a stale id.
        if (request == inFlight.end()) {
            const acm::MbapVerdict shape = acm::checkMbapAnswer(f, size_t(frame.size()), id, f[6]);
            if (shape != acm::MbapVerdict::Good)
                v = shape;
        }
        if (v == acm::MbapVerdict::Good && (f[7] & 0x7F) != request->function) {
            drop(frame, QStringLiteral("an answer of another function than its request's"));
            continue;
        }
        if (v == acm::MbapVerdict::StaleTransaction) {
            const auto done = std::find_if(answered.begin(), answered.end(),
                                           [id](const Answered &a) { return a.transaction == id; });
            if (done != answered.end() && done->copiesLeft > 0) {
                // Another copy's answer to a request already answered.
                --done->copiesLeft;
                qCDebug(lcWire).noquote() << monotonicMicroseconds() << "dropped" << hexBytes(frame)
                                          << "the answer to a copy already answered";
                continue;
            }
        }
        if (v != acm::MbapVerdict::Good) {
            drop(frame, QString::fromLatin1(acm::verdictText(v)));
            continue;
        }
        answered.push_back({id, request->copies - 1});
        inFlight.erase(request);
        if (answered.size() > MaxInFlight)
            answered.pop_front();
        const acm::Frame out = acm::rtuFromMbap(f, size_t(frame.size()));
        deliver(QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size())));
    }
    partial.stop();
}

void ModbusTcpTransport::onPartial()
{
    if (rx.isEmpty())
        return;
    drop(rx, QStringLiteral("truncated: the rest of the frame never came"));
    rx.clear();
}

void ModbusTcpTransport::drop(const QByteArray &bytes, const QString &why)
{
    qCDebug(lcWire).noquote() << monotonicMicroseconds() << "dropped" << hexBytes(bytes) << why;
    // A gateway that keeps sending the same fault beside good answers is said
    // once, and again when the reason changes or after a quiet while.
    if (dropped.shouldSay(why.toStdString(), nowMs())) {
        const uint64_t since = dropped.keptQuiet();
        qCWarning(lcSerial).noquote()
            << QStringLiteral("dropped a frame from %1: %2%3")
                   .arg(settings.name, why,
                        since ? QStringLiteral(" (and %1 more since it was last said)").arg(since)
                              : QString());
    }
}
