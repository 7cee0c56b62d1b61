// The serial line: QSerialPort with 8 data bits, 1 stop bit, no flow
// control, DTR and RTS asserted. A chunk ends 100 ms after its last byte,
// or at the master's frame end; an answer whose length the request told is
// taken in one read (single_read.h); a device that goes away is let go at
// once and watched for (device_watch.h).
#pragma once

#include "serial/chunker.h"
#include "serial/device_watch.h"
#include "serial/single_read.h"
#include "serial/transport.h"

#include <QSerialPort>

class SerialTransport : public Transport {
public:
    SerialTransport();

    Kind kind() const override { return SerialLine; }
    bool start(const Settings &settings, QString *why) override;
    void stop() override;
    void write(const QByteArray &rtu) override;
    void setBaudRate(qint32 rate) override;

    void aboutToWrite() override;
    void interrupt() override { single.interrupt(); }
    void resume() override { single.done(); }

    // For reading its settings and handle, and for calls on its thread.
    const QSerialPort &device() const { return port; }
    // The parity asked for at the last open; a pseudo-terminal drops it.
    Parity openedParity() const { return opened_; }
    // When bytes were last taken from the line (CLOCK_MONOTONIC µs, -1 before any).
    qint64 lastBytesRead() const { return single.lastRead; }

private:
    QString shownName() const;
    bool openDevice(QString *why);
    void onReadyRead();
    void onError(QSerialPort::SerialPortError error);
    void reopened();

    QSerialPort port;
    Chunker chunk;
    SingleRead single;
    DeviceWatch watch;
    Settings settings;
    bool started = false;
    bool everOpened = false;   // keepTrying: the first open may come only later
    std::atomic<Parity> opened_{None};
};
