// The master of one line, for the programs without a window: one
// transport (serial/transport.h) and a queue of requests from any number of
// sources (a command, the collector's rounds, clients of a Modbus TCP front
// end), one on the wire at a time, as Modbus wants. Each request has its
// timeout and its tries; sources take turns, so none can starve another.
// Several lines run at once on one thread: nothing here blocks it. A
// serial line's transport reads on a thread of its own, where it may wait
// in the kernel for an answer's bytes; everything else stays on the line's.
//
// An answer ends as soon as its length is complete and its CRC holds (the
// line knows what it asked); anything else still ends at the 100 ms gap,
// which is how the line finds its feet after junk. A chunk is the answer
// only when it is that meter's: on a line shared by several meters a late
// answer of another is waited past, and a chunk with a bad CRC costs a try.
#pragma once

#include "line/cadence.h"
#include "protocol/frame.h"
#include "serial/transport.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QThread;

class Line : public QObject {
    Q_OBJECT
public:
    static constexpr int DefaultTries = 3;

    struct Settings {
        QString port;   // as acmeter takes it: a serial device, tcp://, rtu+tcp://
        qint32 baud = 9600;
        Transport::Parity parity = Transport::None;
        int timeoutMs = 1000;   // per try, and for a gateway's connect
        int tries = DefaultTries;
        // A port not there at open is waited for: a device not plugged in
        // yet is watched for, a gateway not up yet connected once a second.
        bool keepTrying = false;
    };

    // What became of a request.
    struct Outcome {
        enum Kind { Answered, Exception, NoAnswer, Interrupted } kind = NoAnswer;
        QByteArray chunk;                             // Answered: the answer as it came
        std::chrono::system_clock::time_point time;   // when it arrived
        std::chrono::microseconds elapsed{0};         // from its try's request to its answer
        int code = 0;                                 // Exception
        // NoAnswer: tries without an answer, with a bad CRC, and with a
        // whole frame of that meter that was not the answer (why: the last).
        int silent = 0, garbled = 0, wrong = 0;
        std::string wrongWhy;
        bool gone = false;   // the device went away, or was not there
    };

    // Whether a chunk is the awaited answer. Unset: the request's own
    // answer by acm::judgeAnswer (address, function, count, echo).
    using IsAnswer = std::function<bool(const uint8_t *chunk, size_t length)>;

    struct Request {
        acm::Frame frame;
        IsAnswer isAnswer;
        int tries = 0;       // 0: the line's
        int timeoutMs = 0;   // 0: the line's
        int source = 0;      // requests of different sources take turns
        // May wait for another source's request that is due while it would
        // be on the wire (line/cadence.h), once and briefly: the collector's
        // polls, whose interval has room, so that a master asking at a
        // steady pace through the front end keeps its pace.
        bool yields = false;
        std::function<void(const Outcome &)> done;
    };

    explicit Line(const Settings &settings, QObject *parent = nullptr);
    ~Line() override;

    // Opens a serial line now; begins a gateway's connect, whose outcome
    // follows as opened() or openFailed(). False, with why, for what fails
    // at once (acmeter.serial has said it, with the port's name).
    bool open(QString *why = nullptr);
    void close();
    // The device is open, the gateway connected.
    bool isOpen() const;
    bool isNetwork() const { return kind != Transport::SerialLine; }
    const Settings &settings() const { return s; }
    // A serial line's rate and parity, between requests (a scan of the
    // settings): a new rate goes to the open port; a new parity reopens it,
    // as the port takes its parity only at open. False, with why, when the
    // reopen fails. Nothing to do on a gateway.
    bool setFraming(qint32 baud, Transport::Parity parity, QString *why = nullptr);

    // Queues a request; its done is called once, on this thread, when it is
    // answered, refused, given up, or interrupted. Returns its ticket.
    quint64 submit(Request request);
    // Drops a waiting request, or the one on the wire (its answer, when it
    // comes, is taken and dropped): done is called with Interrupted.
    void cancel(quint64 ticket);
    // Every request of a source, as cancel.
    void cancelSource(int source);
    // Requests waiting, beside the one on the wire.
    size_t waiting() const;
    bool busy() const { return current.has_value(); }

signals:
    void opened();
    void openFailed(const QString &why);
    void lost(const QString &why);
    void back();

private:
    struct Entry {
        quint64 ticket;
        Request request;
    };
    struct InFlight {
        Entry entry;
        int triesLeft;
        int timeoutMs;
        Outcome outcome;
        std::chrono::steady_clock::time_point sentAt;
        bool wrongThisTry = false;
    };

    void schedule();
    void pump();
    void take(std::map<int, std::deque<Entry>>::iterator queue);
    std::optional<std::chrono::steady_clock::time_point> holdUntil(int source) const;
    void startTry();
    void onChunk(const QByteArray &chunk);
    void onTimeout();
    void endTry(bool garbled);
    void finish(Outcome::Kind kind);
    void onLost();

    template <typename F>
    void onTransportThread(F f);
    void connectTransport();

    Settings s;
    Transport::Kind kind;
    Transport *transport = nullptr;
    QThread *portThread = nullptr;   // a serial line's transport lives there
    quint64 generation = 0;          // numbers each open; stale signals are dropped
    QTimer timer;                    // the try on the wire
    // Waiting requests by source, and the source served last: the next
    // request comes from the next source that has one.
    std::map<int, std::deque<Entry>> queues;
    int lastSource = 0;
    // Each source's pace, and the yielding request held for a due one.
    std::map<int, Cadence> cadences;
    QTimer hold;
    quint64 heldTicket = 0;
    int heldSource = 0;
    std::optional<InFlight> current;
    quint64 tickets = 0;
    bool pumpQueued = false;
};
