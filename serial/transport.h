// One way to the meters: the serial line, Modbus TCP to a gateway, or RTU
// frames over a TCP stream. Whoever talks to meters (the window's Comm1,
// the shell tool's line) holds one transport, chosen by the port's name
// when it starts, and speaks RTU frames to it whatever it is: a transport
// takes the request as the window builds it and hands back the frame the
// meter sent. What it has to say comes back as signals: a chunk received,
// opened (a gateway's connect, which happens off the caller's thread),
// lost and back.
//
// A transport lives on one thread and is called there; the few calls
// another thread may make are marked. It says why a port would not open,
// and what became of it, on acmeter.serial, and every frame on acmeter.wire.
#pragma once

#include "protocol/mbap.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class Transport : public QObject {
    Q_OBJECT
public:
    enum Parity { None, Odd, Even };
    enum Kind { SerialLine, ModbusTcp, RtuOverTcp };

    // 100 ms of silence end a chunk on a serial line and on RTU over TCP.
    static constexpr int GapMs = 100;
    // A chunk is handed on in pieces of at most this many bytes.
    static constexpr int MaxChunk = 2048;
    // While a device or a gateway is away it is looked for once a second.
    static constexpr int ReopenIntervalMs = 1000;

    struct Settings {
        QString name;   // as the operator typed it, for messages
        // A serial line: its device, rate and parity (8 data bits, 1 stop bit).
        QString path;
        qint32 baud = 9600;
        Parity parity = None;
        // A gateway: its host and port.
        acm::PortName net;
        int connectTimeoutMs = 3000;
        // Modbus TCP: how long a request sent is awaited, and the rest of a
        // frame cut short.
        int answerWindowMs = 3000;
        // Keep trying a port that will not open at start, as after a loss:
        // a gateway not up yet is connected once a second, a device not
        // plugged in yet is watched for. openFailed() says why, once.
        bool keepTrying = false;
    };

    // A master that knows what its answers look like: given the bytes of
    // the chunk so far, the length of the whole frame they begin, once it
    // is complete and good, else 0. Such a frame is handed on at once,
    // without waiting for the gap; the gap still ends anything else, which
    // is how the line finds its feet again after junk. Unset (the window's
    // way), only the gap ends a chunk.
    using FrameEnd = std::function<qsizetype(const QByteArray &chunk)>;

    explicit Transport(QObject *parent = nullptr) : QObject(parent) { }

    // The kind of a port name: a serial device unless it is tcp:// or
    // rtu+tcp://.
    static Kind kindOf(const QString &name);

    virtual Kind kind() const = 0;
    // Opens a serial line now: true when open. Begins a gateway's connect:
    // true at once, and the outcome follows as opened() or openFailed().
    // False, with why, for what fails at once; acmeter.serial has said it.
    virtual bool start(const Settings &settings, QString *why) = 0;
    // Closes; nothing of the closed session is delivered afterwards.
    virtual void stop() = 0;
    // An RTU frame; nothing is sent while the port is not open.
    virtual void write(const QByteArray &rtu) = 0;
    // A serial line's rate, applied at once to an open port.
    virtual void setBaudRate(qint32 rate) { Q_UNUSED(rate); }
    // Nothing written so far is awaited any more: a Modbus TCP transport
    // forgets its requests in flight, so a late answer to one of them can
    // never pass for the answer to the next.
    virtual void settle() { }
    void setFrameEnd(FrameEnd end) { frameEnd = std::move(end); }
    // The transport has a thread of its own, which may wait in the kernel
    // for an answer's bytes (a serial line takes an answer of known length
    // in one read, and hands a whole frame on at once). Set before it starts.
    void setMayBlock(bool may) { mayBlock = may; }

    // From any thread: the device is open (the gateway connected).
    bool isOpen() const { return open; }
    // From any thread, just before a write is queued for this transport's
    // thread, and around a call that needs that thread at once: a serial
    // line waiting for an answer's bytes then lets go of its thread.
    virtual void aboutToWrite() { }
    virtual void interrupt() { }
    virtual void resume() { }

signals:
    // A chunk (serial line, RTU over TCP) or an answer (Modbus TCP, as the
    // RTU frame the meter would have sent).
    void received(const QByteArray &chunk);
    void opened();
    void openFailed(const QString &why);
    void lost(const QString &why);
    void back();

protected:
    FrameEnd frameEnd;
    bool mayBlock = false;
    std::atomic<bool> open{false};
};

// The transport for a port of that kind: a table of backends, one per kind.
Transport *makeTransport(Transport::Kind kind);
