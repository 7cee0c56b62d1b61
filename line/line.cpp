#include "line/line.h"

#include "protocol/modbus_rules.h"
#include "serial/comm.h"
#include "serial/wire_log.h"

#include <QThread>

#include <algorithm>

Line::Line(const Settings &settings, QObject *parent)
    : QObject(parent), s(settings), kind(Transport::kindOf(settings.port)), timer(this)
{
    transport = makeTransport(kind);
    // The line knows what it asked: an answer ends by its length, not by
    // the gap after it.
    transport->setFrameEnd([](const QByteArray &chunk) {
        return qsizetype(acm::completeAnswerLength(
            reinterpret_cast<const uint8_t *>(chunk.constData()), size_t(chunk.size())));
    });
    if (kind == Transport::SerialLine) {
        // A serial line reads on a thread of its own, as the window's port
        // does: an answer of known length is taken in one read instead of a
        // wake-up for each byte, and a line at 9600 baud never holds up the
        // others on this thread while its bytes come in.
        portThread = new QThread(this);
        portThread->setObjectName(QStringLiteral("line"));
        transport->setMayBlock(true);
        transport->moveToThread(portThread);
        portThread->start();
    } else {
        transport->setParent(this);
    }
    timer.setSingleShot(true);
    // A timeout is the user's: the coarse timer would end it up to 5% early.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &Line::onTimeout);
    hold.setSingleShot(true);
    hold.setTimerType(Qt::PreciseTimer);
    connect(&hold, &QTimer::timeout, this, &Line::pump);
}

Line::~Line()
{
    // Whoever still waits is told; nothing more is sent.
    for (auto &[source, queue] : queues)
        queue.clear();
    if (current)
        current.reset();
    onTransportThread([this] { transport->stop(); });
    if (portThread) {
        onTransportThread([this] { delete transport; });
        portThread->quit();
        portThread->wait();
    }
}

template <typename F>
void Line::onTransportThread(F f)
{
    if (!portThread) {
        f();
        return;
    }
    // A read waiting for an answer's bytes lets go of the thread first.
    transport->interrupt();
    QMetaObject::invokeMethod(
        transport,
        [this, &f] {
            transport->resume();
            f();
        },
        Qt::BlockingQueuedConnection);
}

// Connected afresh with each open: whatever the transport still had on
// its way from before carries the old number and is dropped.
void Line::connectTransport()
{
    disconnect(transport, nullptr, this, nullptr);
    const quint64 g = ++generation;
    connect(transport, &Transport::received, this, [this, g](const QByteArray &chunk) {
        if (g == generation)
            onChunk(chunk);
    });
    connect(transport, &Transport::opened, this, [this, g] {
        if (g == generation)
            emit opened();
    });
    connect(transport, &Transport::openFailed, this, [this, g](const QString &why) {
        if (g == generation)
            emit openFailed(why);
    });
    connect(transport, &Transport::lost, this, [this, g](const QString &why) {
        if (g != generation)
            return;
        onLost();
        emit lost(why);
    });
    connect(transport, &Transport::back, this, [this, g] {
        if (g == generation)
            emit back();
    });
}

bool Line::open(QString *why)
{
    Transport::Settings t;
    t.name = s.port;
    if (kind == Transport::SerialLine) {
        t.path = s.port.isEmpty() ? QString() : TComm::devicePath(s.port);
        t.baud = s.baud;
        t.parity = s.parity;
    } else {
        t.net = acm::parsePortName(s.port.toStdString());
        if (!t.net.error.empty()) {
            const QString error = QString::fromStdString(t.net.error);
            qCWarning(lcSerial).noquote()
                << QStringLiteral("cannot open %1: %2").arg(s.port, error);
            if (why)
                *why = error;
            return false;
        }
    }
    // A gateway's connect is bounded by the same timeout as an answer, and
    // a request is awaited over all its tries.
    t.connectTimeoutMs = s.timeoutMs;
    t.answerWindowMs = s.timeoutMs * std::max(1, s.tries);
    t.keepTrying = s.keepTrying;
    connectTransport();
    bool ok = false;
    onTransportThread([&] { ok = transport->start(t, why); });
    return ok;
}

bool Line::setFraming(qint32 baud, Transport::Parity parity, QString *why)
{
    if (kind != Transport::SerialLine)
        return true;
    if (parity != s.parity || !transport->isOpen()) {
        close();
        s.baud = baud;
        s.parity = parity;
        return open(why);
    }
    if (baud != s.baud) {
        s.baud = baud;
        onTransportThread([&] { transport->setBaudRate(baud); });
    }
    return true;
}

void Line::close()
{
    ++generation;
    onTransportThread([this] { transport->stop(); });
}

bool Line::isOpen() const
{
    return transport->isOpen();
}

size_t Line::waiting() const
{
    size_t n = 0;
    for (const auto &[source, queue] : queues)
        n += queue.size();
    return n;
}

quint64 Line::submit(Request request)
{
    const quint64 ticket = ++tickets;
    cadences[request.source].asked(std::chrono::steady_clock::now());
    queues[request.source].push_back({ticket, std::move(request)});
    schedule();
    return ticket;
}

void Line::cancel(quint64 ticket)
{
    for (auto &[source, queue] : queues) {
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [ticket](const Entry &e) { return e.ticket == ticket; });
        if (it != queue.end()) {
            Entry e = std::move(*it);
            queue.erase(it);
            if (e.request.done)
                e.request.done(Outcome{Outcome::Interrupted});
            return;
        }
    }
    if (current && current->entry.ticket == ticket)
        finish(Outcome::Interrupted);
}

void Line::cancelSource(int source)
{
    cadences.erase(source);   // a client that left is not waited for
    const auto it = queues.find(source);
    if (it != queues.end()) {
        std::deque<Entry> dropped = std::move(it->second);
        queues.erase(it);
        for (Entry &e : dropped)
            if (e.request.done)
                e.request.done(Outcome{Outcome::Interrupted});
    }
    if (current && current->entry.request.source == source)
        finish(Outcome::Interrupted);
}

// The next request goes out from the event loop, never from inside a
// done(): whoever submits from there is not re-entered.
void Line::schedule()
{
    if (pumpQueued || current)
        return;
    pumpQueued = true;
    QMetaObject::invokeMethod(this, &Line::pump, Qt::QueuedConnection);
}

void Line::pump()
{
    pumpQueued = false;
    if (current)
        return;
    // While a request is held, one of another source goes first: the one
    // it is held for, when it comes in time.
    if (hold.isActive()) {
        for (auto it = queues.begin(); it != queues.end(); ++it)
            if (it->first != heldSource && !it->second.empty()) {
                hold.stop();
                take(it);
                return;
            }
        return;
    }
    // The first source after the one served last that has a request.
    auto it = queues.upper_bound(lastSource);
    for (size_t k = 0; k < queues.size(); ++k, ++it) {
        if (it == queues.end())
            it = queues.begin();
        if (!it->second.empty())
            break;
    }
    if (it == queues.end() || it->second.empty())
        return;
    const Entry &e = it->second.front();
    if (e.request.yields && e.ticket != heldTicket) {
        if (const auto until = holdUntil(it->first)) {
            heldTicket = e.ticket;
            heldSource = it->first;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                *until - std::chrono::steady_clock::now());
            hold.start(std::max<int>(0, int(wait.count())));
            return;
        }
    }
    take(it);
}

// The earliest due request of another source that would come while this
// source's next request is on the wire, with the time to wait for it.
std::optional<std::chrono::steady_clock::time_point> Line::holdUntil(int source) const
{
    const auto own = cadences.find(source);
    if (own == cadences.end())
        return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> until;
    for (const auto &[other, cadence] : cadences) {
        if (other == source)
            continue;
        if (const auto t = holdFor(cadence, now, own->second.onWire());
            t && (!until || *t < *until))
            until = t;
    }
    return until;
}

void Line::take(std::map<int, std::deque<Entry>>::iterator it)
{
    lastSource = it->first;
    Entry e = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty())
        queues.erase(it);
    const int tries = e.request.tries > 0 ? e.request.tries : s.tries;
    const int timeoutMs = e.request.timeoutMs > 0 ? e.request.timeoutMs : s.timeoutMs;
    current = InFlight{std::move(e), std::max(1, tries), timeoutMs, {}, {}, false};
    startTry();
}

void Line::startTry()
{
    // A device that went away (a pulled adapter, a gateway that closed the
    // connection) answers nothing: the request is over at once, not after
    // every try has waited its time for what cannot come.
    if (!transport->isOpen()) {
        current->outcome.gone = true;
        finish(Outcome::NoAnswer);
        return;
    }
    --current->triesLeft;
    current->wrongThisTry = false;
    const acm::Frame &f = current->entry.request.frame;
    current->sentAt = std::chrono::steady_clock::now();
    const QByteArray bytes(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
    if (portThread) {
        transport->aboutToWrite();
        QMetaObject::invokeMethod(
            transport, [t = transport, bytes] { t->write(bytes); }, Qt::QueuedConnection);
    } else {
        transport->write(bytes);
    }
    timer.start(current->timeoutMs);
}

void Line::onChunk(const QByteArray &chunk)
{
    if (!current)
        return;   // a late answer to a request that is over
    const auto *bytes = reinterpret_cast<const uint8_t *>(chunk.constData());
    const size_t length = size_t(chunk.size());
    const Request &r = current->entry.request;
    const acm::AnswerFit fit = acm::judgeAnswer(r.frame, bytes, length);
    const bool answer = r.isAnswer ? r.isAnswer(bytes, length) : fit.kind == acm::AnswerFit::Answer;
    if (answer) {
        Outcome &o = current->outcome;
        o.chunk = chunk;
        o.time = std::chrono::system_clock::now();
        o.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - current->sentAt);
        finish(Outcome::Answered);
        return;
    }
    switch (fit.kind) {
    case acm::AnswerFit::Exception:
        current->outcome.code = fit.code;
        current->outcome.time = std::chrono::system_clock::now();
        finish(Outcome::Exception);
        return;
    case acm::AnswerFit::Garbled:
        // Not a whole frame: this try's answer is lost.
        endTry(true);
        return;
    case acm::AnswerFit::Answer:
    case acm::AnswerFit::Wrong:
        // That meter, but not what was asked (or not what the caller
        // takes): said when the request fails; its answer may still come.
        current->wrongThisTry = true;
        current->outcome.wrongWhy =
            fit.kind == acm::AnswerFit::Wrong ? fit.why : std::string("an answer it did not take");
        return;
    case acm::AnswerFit::Foreign:
    case acm::AnswerFit::Echo:
        return;   // another meter's late answer, or the request echoed: wait on
    }
}

void Line::onTimeout()
{
    if (current)
        endTry(false);
}

void Line::endTry(bool garbled)
{
    timer.stop();
    Outcome &o = current->outcome;
    if (garbled)
        ++o.garbled;
    else if (current->wrongThisTry)
        ++o.wrong;
    else
        ++o.silent;
    if (current->triesLeft > 0) {
        startTry();
        return;
    }
    finish(Outcome::NoAnswer);
}

void Line::onLost()
{
    // The request on the wire can get no answer now.
    if (current) {
        current->outcome.gone = true;
        finish(Outcome::NoAnswer);
    }
}

void Line::finish(Outcome::Kind kind)
{
    timer.stop();
    InFlight done = std::move(*current);
    current.reset();
    // Whatever comes now for this request is no answer to the next one.
    if (portThread)
        QMetaObject::invokeMethod(
            transport, [t = transport] { t->settle(); }, Qt::QueuedConnection);
    else
        transport->settle();
    done.outcome.kind = kind;
    if (kind == Outcome::Answered || kind == Outcome::Exception) {
        const auto it = cadences.find(done.entry.request.source);
        if (it != cadences.end())
            it->second.tookOnWire(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - done.sentAt));
    }
    schedule();
    if (done.entry.request.done)
        done.entry.request.done(done.outcome);
}
