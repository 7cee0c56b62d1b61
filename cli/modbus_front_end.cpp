#include "cli/modbus_front_end.h"

#include "cli/output.h"
#include "protocol/mbap.h"
#include "serial/wire_log.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <climits>

// Each request's way through the front end, with its times in µs on
// CLOCK_MONOTONIC (the simulator's clock): read from the client, sent on
// the line, answered there, written back. Off unless asked for.
Q_LOGGING_CATEGORY(lcFrontEnd, "acmeter.frontend", QtInfoMsg)

namespace {

// Modbus's exception codes the front end gives of its own.
constexpr uint8_t IllegalFunction = 0x01;
constexpr uint8_t PathUnavailable = 0x0A;
constexpr uint8_t TargetFailed = 0x0B;

uint16_t wordAt(const QByteArray &b, qsizetype at)
{
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

qint64 nowMs()
{
    return monotonicMicroseconds() / 1000;
}

QByteArray mbapFrame(uint16_t transaction, uint8_t unit, const QByteArray &pdu)
{
    const acm::Frame f = acm::mbapFrame(
        transaction, unit, reinterpret_cast<const uint8_t *>(pdu.constData()), size_t(pdu.size()));
    return QByteArray(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
}

QByteArray exceptionPdu(uint8_t function, uint8_t code)
{
    QByteArray pdu;
    pdu.append(char(function | 0x80)).append(char(code));
    return pdu;
}

// The size of a request's PDU as its function fixes it: 0 where the
// function leaves it open (or this does not know it), -1 where the bytes
// given cannot even say.
qsizetype requestPduSize(const QByteArray &pdu)
{
    switch (uint8_t(pdu[0])) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
        return 5;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
        return 1;
    case 0x0F:
    case 0x10:   // start, count, byte count, the bytes
        return pdu.size() >= 6 ? 6 + uint8_t(pdu[5]) : -1;
    case 0x16:
        return 7;
    case 0x17:   // read start and count, write start and count, byte count, the bytes
        return pdu.size() >= 10 ? 10 + uint8_t(pdu[9]) : -1;
    case 0x18:
        return 3;
    default:
        return 0;
    }
}

// "ADDR:PORT" into its address and port; false for anything else.
bool splitListen(const QString &text, QHostAddress *address, quint16 *port)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint n = text.mid(colon + 1).toUInt(&ok);
    if (!ok || n > 65535 || !address->setAddress(host))
        return false;
    *port = quint16(n);
    return true;
}

}   // namespace

ModbusFrontEnd::ModbusFrontEnd(Line &line, const QString &listen, bool readOnly,
                               std::shared_ptr<LineMetrics> metrics, const QString &lineName,
                               QObject *parent)
    : QObject(parent), line(line), listenText(listen), readOnly(readOnly),
      metrics(std::move(metrics)), lineName(lineName), server(this)
{
    connect(&server, &QTcpServer::newConnection, this, &ModbusFrontEnd::onNewConnection);
}

ModbusFrontEnd::~ModbusFrontEnd()
{
    // The line outlives this: nothing of ours may stay in its queues.
    while (!clientsBySource.empty())
        drop(clientsBySource.begin()->first);
}

bool ModbusFrontEnd::listen(QString *why)
{
    QHostAddress address;
    quint16 port = 0;
    if (!splitListen(listenText, &address, &port)) {
        *why = QStringLiteral("not ADDR:PORT");
        return false;
    }
    if (!server.listen(address, port)) {
        *why = server.errorString();
        return false;
    }
    return true;
}

QString ModbusFrontEnd::address() const
{
    const QHostAddress a = server.serverAddress();
    const QString host = a.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(a.toString())
        : a.toString();
    return QStringLiteral("%1:%2").arg(host).arg(server.serverPort());
}

bool ModbusFrontEnd::onlyReads(const QByteArray &pdu)
{
    switch (uint8_t(pdu[0])) {
    case 0x01:   // coils, discrete inputs, holding and input registers
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x07:   // exception status
    case 0x0B:   // the comm event counter and log
    case 0x0C:
    case 0x11:   // server id
    case 0x14:   // file record
    case 0x18:   // FIFO queue
        return true;
    case 0x2B:   // device identification, and no other of its kinds
        return pdu.size() >= 2 && uint8_t(pdu[1]) == 0x0E;
    default:
        // Writes, and diagnostics (08), which can put a meter into
        // listen-only mode.
        return false;
    }
}

void ModbusFrontEnd::sayOnce(acm::SaidOnce &once, const QString &reason, const QString &text)
{
    if (!once.shouldSay(reason.toStdString(), nowMs()))
        return;
    const uint64_t quiet = once.keptQuiet();
    say(quiet ? QStringLiteral("%1 (and %2 more since it was last said)").arg(text).arg(quiet)
              : text);
}

ModbusFrontEnd::Client *ModbusFrontEnd::clientOf(int source)
{
    const auto it = clientsBySource.find(source);
    return it == clientsBySource.end() ? nullptr : it->second.get();
}

void ModbusFrontEnd::onNewConnection()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        const QString peer =
            QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        if (clientsBySource.size() >= size_t(MaxClients)) {
            sayOnce(refusedSaid, QStringLiteral("full"),
                    QStringLiteral("Modbus TCP %1: closed a client from %2 at once: %3 clients are "
                                   "connected already")
                        .arg(address(), peer)
                        .arg(MaxClients));
            socket->close();
            socket->deleteLater();
            continue;
        }
        // A source of its own on the line: the sources take turns there.
        do {
            nextSource = nextSource == INT_MAX ? 1 : nextSource + 1;
        } while (clientsBySource.count(nextSource));
        auto c = std::make_unique<Client>();
        c->socket = socket;
        c->source = nextSource;
        c->peer = peer;
        // Qt reads no more than this ahead of us: past MaxWaiting the
        // client's bytes stay in the kernel, and TCP holds it back.
        socket->setReadBufferSize(qint64(acm::MbapMaxLength) * 4);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        c->partial = new QTimer(this);
        c->partial->setSingleShot(true);
        const int source = c->source;
        connect(c->partial, &QTimer::timeout, this, [this, source] {
            if (Client *c = clientOf(source); c && !c->rx.isEmpty())
                malformed(*c, QStringLiteral("a truncated frame"),
                          QStringLiteral("%1 bytes, then nothing for %2 s")
                              .arg(c->rx.size())
                              .arg(TruncatedMs / 1000));
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, source] {
            if (Client *c = clientOf(source))
                readFrom(*c);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, source] {
            if (Client *c = clientOf(source); c && c->socket->bytesToWrite() <= MaxUnsent)
                readFrom(*c);
        });
        // Never within a signal of the socket, which it deletes.
        connect(socket, &QTcpSocket::disconnected, this, [this, source] {
            QMetaObject::invokeMethod(
                this, [this, source] { drop(source); }, Qt::QueuedConnection);
        });
        clientsBySource.emplace(source, std::move(c));
        if (socket->bytesAvailable() > 0)
            readFrom(*clientOf(source));
    }
}

void ModbusFrontEnd::readFrom(Client &c)
{
    if (c.closing)
        return;
    const qsizetype had = c.rx.size();
    bool read = false;   // bytes came from the client in this call
    for (;;) {
        if (c.requests.size() >= MaxWaiting || c.socket->bytesToWrite() > MaxUnsent) {
            // Read on when it has drained; the bytes wait, they are not late.
            c.partial->stop();
            return;
        }
        const qsizetype header = qsizetype(acm::MbapHeaderLength);
        if (c.rx.size() < header) {
            c.rx += c.socket->read(header - c.rx.size());
            read = read || c.rx.size() > had;
            if (c.rx.size() < header)
                break;
        }
        const uint16_t protocol = wordAt(c.rx, 2);
        const uint16_t length = wordAt(c.rx, 4);
        if (protocol != 0) {
            malformed(c, QStringLiteral("a protocol id other than 0"),
                      QStringLiteral("protocol id %1").arg(protocol));
            return;
        }
        if (length < 2) {
            malformed(
                c, QStringLiteral("a length field no request can have"),
                QStringLiteral("length %1, too short for a unit id and a function").arg(length));
            return;
        }
        const qsizetype total = qsizetype(length) + 6;
        if (size_t(total) > acm::MbapMaxLength) {
            malformed(c, QStringLiteral("more than 260 bytes"),
                      QStringLiteral("length %1: %2 bytes in all").arg(length).arg(total));
            return;
        }
        if (c.rx.size() < total) {
            const qsizetype before = c.rx.size();
            c.rx += c.socket->read(total - c.rx.size());
            read = read || c.rx.size() > before;
            if (c.rx.size() < total)
                break;
        }
        const QByteArray frame = c.rx;
        c.rx.clear();
        take(c, frame);
        if (c.closing)
            return;
    }
    // Part of a frame, or none: its rest is awaited a few seconds at most
    // from the last byte that came.
    if (c.rx.isEmpty())
        c.partial->stop();
    else if (read || !c.partial->isActive())
        c.partial->start(TruncatedMs);
}

void ModbusFrontEnd::take(Client &c, const QByteArray &frame)
{
    Slot s;
    s.transaction = wordAt(frame, 0);
    s.unit = uint8_t(frame[6]);
    s.pdu = frame.mid(qsizetype(acm::MbapHeaderLength));
    s.readUs = monotonicMicroseconds();
    const uint8_t function = uint8_t(s.pdu[0]);
    const qsizetype size = requestPduSize(s.pdu);
    if (size < 0 || (size > 0 && size != s.pdu.size())) {
        malformed(c, QStringLiteral("a length that disagrees with its PDU"),
                  QStringLiteral("length %1 for a request of function %2 that takes %3")
                      .arg(frame.size() - 6)
                      .arg(function, 2, 16, QLatin1Char('0'))
                      .arg(size < 0 ? QStringLiteral("more") : QString::number(size + 1)));
        return;
    }
    // Refused here, nothing sent: a function code no request has, a unit id
    // that is no meter's address (0 is a broadcast, which no meter would
    // answer; 248-255 are reserved), a write on a read-only front end, a
    // line whose device is gone.
    uint8_t refusal = 0;
    if (function == 0 || (function & 0x80))
        refusal = IllegalFunction;
    else if (s.unit == 0 || s.unit > 247)
        refusal = PathUnavailable;
    else if (readOnly && !onlyReads(s.pdu))
        refusal = IllegalFunction;
    else if (!line.isOpen())
        refusal = PathUnavailable;
    if (refusal) {
        metrics->gatewayRequest("refused");
        s.answer = mbapFrame(s.transaction, s.unit, exceptionPdu(function, refusal));
        c.requests.push_back(std::move(s));
        flush(c);
        return;
    }
    submit(c, std::move(s));
}

void ModbusFrontEnd::submit(Client &c, Slot s)
{
    // The same transaction again while it waits (a client that tries again,
    // as the window does every tick until answered) gets that one's answer:
    // a retry costs the line nothing.
    const auto copy = std::find_if(c.requests.begin(), c.requests.end(), [&](const Slot &o) {
        return o.ticket && o.answer.isEmpty() && o.transaction == s.transaction &&
            o.unit == s.unit && o.pdu == s.pdu;
    });
    if (copy != c.requests.end()) {
        s.ticket = copy->ticket;
        s.behind = copy->behind;
        c.requests.push_back(std::move(s));
        return;
    }
    Line::Request r;
    const QByteArray mbap = mbapFrame(s.transaction, s.unit, s.pdu);
    r.frame =
        acm::rtuFromMbap(reinterpret_cast<const uint8_t *>(mbap.constData()), size_t(mbap.size()));
    // One try: the client has a timeout and tries of its own, and three of
    // the line's for a meter that is not there would hold the line for
    // three timeouts per request, the collector's turns included.
    r.tries = 1;
    r.source = c.source;
    // isAnswer unset: the line takes an answer by its CRC, address and
    // function (and for reads and writes, count and echo), so another
    // meter's late answer never goes back as this one's.
    const int source = c.source;
    const std::shared_ptr<quint64> ticket = std::make_shared<quint64>(0);
    r.done = [this, source, ticket](const Line::Outcome &o) { onDone(source, *ticket, o); };
    s.behind = line.waiting() + (line.busy() ? 1 : 0);
    s.ticket = *ticket = line.submit(std::move(r));
    c.requests.push_back(std::move(s));
}

void ModbusFrontEnd::onDone(int source, quint64 ticket, const Line::Outcome &o)
{
    if (o.kind == Line::Outcome::Interrupted)
        return;   // its client went away
    Client *c = clientOf(source);
    if (!c || c->closing)
        return;
    const qint64 now = monotonicMicroseconds();
    for (Slot &s : c->requests) {
        if (s.ticket != ticket || !s.answer.isEmpty())
            continue;
        const uint8_t function = uint8_t(s.pdu[0]);
        // An answer no Modbus TCP frame holds is as good as none.
        const bool fits = size_t(o.chunk.size()) + 4 <= acm::MbapMaxLength;
        if (o.kind == Line::Outcome::Answered && fits) {
            metrics->gatewayRequest("answered");
            // The meter's frame, CRC checked by the line, as the MBAP answer.
            s.answer = mbapFrame(s.transaction, s.unit, o.chunk.mid(1, o.chunk.size() - 3));
        } else if (o.kind == Line::Outcome::Exception) {
            metrics->gatewayRequest("exception");
            s.answer = mbapFrame(s.transaction, s.unit, exceptionPdu(function, uint8_t(o.code)));
        } else {
            metrics->gatewayRequest(o.gone ? "refused" : "timeout");
            s.answer = mbapFrame(s.transaction, s.unit,
                                 exceptionPdu(function, o.gone ? PathUnavailable : TargetFailed));
        }
        s.answeredUs = now;
        if (o.kind == Line::Outcome::Answered)
            s.onLineUs = now - o.elapsed.count();
    }
    flush(*c);
    readFrom(*c);
}

void ModbusFrontEnd::flush(Client &c)
{
    // In the order the requests came.
    while (!c.requests.empty() && !c.requests.front().answer.isEmpty()) {
        const Slot &s = c.requests.front();
        c.socket->write(s.answer);
        if (lcFrontEnd().isDebugEnabled())
            qCDebug(lcFrontEnd).noquote()
                << QStringLiteral("client %1 transaction %2 unit %3 function %4 read %5 line %6 "
                                  "answered %7 written %8 behind %9")
                       .arg(c.source)
                       .arg(s.transaction)
                       .arg(s.unit)
                       .arg(uint8_t(s.pdu[0]))
                       .arg(s.readUs)
                       .arg(s.onLineUs)
                       .arg(s.answeredUs)
                       .arg(monotonicMicroseconds())
                       .arg(s.behind);
        c.requests.pop_front();
    }
}

void ModbusFrontEnd::malformed(Client &c, const QString &reason, const QString &detail)
{
    metrics->gatewayRequest("malformed");
    // Said once, whichever client: a client that keeps coming back with the
    // same fault fills no log.
    sayOnce(malformedSaid, reason,
            QStringLiteral("Modbus TCP %1: closed the client %2: %3 (%4)")
                .arg(address(), c.peer, reason, detail));
    c.closing = true;
    c.partial->stop();
    line.cancelSource(c.source);
    c.requests.clear();
    c.socket->disconnectFromHost();
    // A client that takes none of what is still to be written is let go
    // all the same.
    const int source = c.source;
    QTimer::singleShot(TruncatedMs, this, [this, source] { drop(source); });
}

void ModbusFrontEnd::drop(int source)
{
    const auto it = clientsBySource.find(source);
    if (it == clientsBySource.end())
        return;
    // Its requests leave the line's queue; the one on the wire, if any, is
    // let go and its answer dropped when it comes.
    line.cancelSource(source);
    std::unique_ptr<Client> c = std::move(it->second);
    clientsBySource.erase(it);
    c->socket->disconnect(this);
    c->socket->abort();
    c->socket->deleteLater();
    delete c->partial;
}
