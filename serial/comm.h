// Comm1: the program's serial port, a small adapter with the few operations
// the window relies on. Behind it one transport (serial/transport.h),
// chosen by the port's name when it opens: the serial line, Modbus TCP or
// RTU over TCP. The transport lives on a thread of its own, as a serial
// component's reader does: bytes are taken in as they arrive, so the 100 ms
// gap that ends a chunk is measured from the last byte even while the
// window's thread pauses after a poll. Every chunk is handed to the
// window's thread through ReceiveData; the operations are called from the
// window's thread and never wait on the line. The port on the window's
// thread was measured against this and ends chunks late whenever that
// thread is busy (bench/README.md).
#pragma once

#include "serial/transport.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QThread>

class SerialTransport;

class TComm : public QObject {
    Q_OBJECT
public:
    using TParity = Transport::Parity;
    static constexpr TParity None = Transport::None;
    static constexpr TParity Odd = Transport::Odd;
    static constexpr TParity Even = Transport::Even;

    explicit TComm(QObject *parent = nullptr);
    ~TComm() override;

    // Settings of the next open. Data bits, stop bits and flow control never
    // change: 8 data bits, 1 stop bit, no flow control, DTR and RTS asserted.
    QString CommName = QStringLiteral("COM1");
    qint32 BaudRate = 9600;
    TParity Parity = None;
    static constexpr int ByteSize = 8;
    static constexpr int StopBits = 1;
    static constexpr int ReadIntervalTimeout = Transport::GapMs;   // ms of silence that end a chunk
    static constexpr int MaxChunk = Transport::MaxChunk;

    // Opens CommName with all settings; false (and closed) on any failure.
    // A network name (tcp://, rtu+tcp://) only begins to connect: false at
    // once for a malformed name, else true, and the outcome follows as
    // opened() or openFailed(); the window's thread never waits for it.
    bool StartComm();
    // Closes the port; nothing when it is not open. No chunk of the closed
    // session reaches ReceiveData afterwards.
    void StopComm();
    // Queues a copy of the bytes and returns at once; nothing is sent while
    // the port is not open.
    bool WriteCommData(const char *data, quint16 size);
    // Stored, and applied at once to an open port. A rate the port rejects
    // (or 0) leaves the port as it was and is logged; the automatic reopen
    // after an unplug keeps using the last rate the port took.
    void SetBaudRate(qint32 rate);
    void SetCommName(const QString &name) { CommName = name; }
    void SetParity(TParity parity) { Parity = parity; }

    // For a master that knows what its answers look like (Transport::FrameEnd).
    // Unset (the window's way), only the gap ends a chunk.
    using FrameEnd = Transport::FrameEnd;
    void SetFrameEnd(FrameEnd end);

    // Opened by StartComm and not yet stopped; the device itself may be gone
    // for a while (see deviceOpen).
    bool isStarted() const { return started; }
    bool deviceOpen() const;
    // The serial port on its own thread: for reading its settings and handle,
    // and for connections that run on that thread.
    const QSerialPort &serialPort() const;
    // The parity asked for when the port was last opened; a pseudo-terminal
    // drops it, so the line itself may not show it.
    TParity openedParity() const;
    // When bytes were last taken from the serial line (CLOCK_MONOTONIC µs,
    // -1 before any): with a chunk just delivered, its end's arrival, which
    // splits the time to the window into the way in and the gap.
    qint64 lastBytesRead() const;

    // "COMn" names the n-th UART; an absolute path is opened as it is; any
    // other name is taken relative to /dev.
    static QString devicePath(const QString &name);

    // A device that vanished, or a gateway that went away, is looked for
    // this often (serial/device_watch.h for the device's events).
    static constexpr int ReopenInterval = Transport::ReopenIntervalMs;
    // How long a connect to a gateway may take before it gives up.
    int ConnectTimeout = 3000;
    // Behind a gateway: how long a request is awaited. The window repeats
    // its poll and its write every tick; a slow gateway's answer to any copy
    // still answers it.
    int AnswerWindow = 3000;

    // The port open at present is a network one (Modbus TCP or RTU over TCP).
    bool isNetwork() const { return network; }

signals:
    void ReceiveData(QObject *Sender, const uint8_t *Buffer, quint16 BufferLength);
    // The outcome of StartComm on a network name; acmeter.serial has said
    // why it failed, and the port is closed again.
    void opened();
    void openFailed(const QString &reason);

private:
    template <typename F>
    void onPortThread(F f);
    void deliver(const QByteArray &chunk, quint64 number);

    QThread thread;
    QObject *anchor = nullptr;           // lives on thread: calls are made there through it
    SerialTransport *serial = nullptr;   // lives on thread, for the object's whole life
    Transport *network_ = nullptr;       // lives on thread, made for the first network name
    Transport *transport = nullptr;      // the one in use: serial or network_
    FrameEnd frameEnd;
    bool network = false;
    quint64 session = 0;   // numbers each StartComm; stale chunks are dropped
    bool started = false;
};
