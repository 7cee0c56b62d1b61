// The two network transports behind TComm: Modbus TCP (MBAP frames to a
// gateway, the meter's address as unit id) and RTU frames over a TCP
// stream (a transparent serial server). Both live on the port's thread, as
// the serial line does, and hand the window the RTU frames it knows.
#pragma once

#include "protocol/mbap.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <functional>

class TComm;

class TcpTransport : public QObject {
public:
    explicit TcpTransport(TComm *owner);

    // Begins the name lookup and the connect and returns at once; the
    // outcome reaches TComm::openResult. Later losses are retried once a
    // second for as long as the transport stays started.
    void start(const acm::PortName &name, const QString &shown, int connectTimeoutMs,
               quint64 number);
    void stop();
    // An RTU frame as the window builds it.
    void write(const QByteArray &rtu);

    std::atomic<bool> isOpen{false};   // read from the window's thread
    // RTU over TCP ends a frame by it as the serial line does; Modbus TCP
    // ends every frame by its MBAP length anyway.
    std::function<qsizetype(const QByteArray &)> frameEnd;

private:
    void connectNow();
    void onConnected();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onReadyRead();
    void onGap();
    void onConnectTimeout();
    void attemptFailed(const QString &why, bool away = false);
    void lost(const QString &why);
    void tryAgain();
    void readMbap();
    void drop(const QByteArray &bytes, const QString &why);
    void hand(const QByteArray &bytes);
    QString reason(QAbstractSocket::SocketError error) const;
    void tuneSocket();

    TComm *const owner;
    QTcpSocket socket;
    QTimer connectTimer;   // gives up a connect
    QTimer retry;          // once a second while the gateway is away
    QTimer gap;            // RTU over TCP: 100 ms of silence end a chunk; Modbus TCP: a
                           // frame cut short
    acm::PortName name;
    QString shown;
    int connectTimeout = 3000;
    quint64 session = 0;
    bool started = false;
    bool everOpened = false;   // the first connect answers StartComm; later ones are reconnects
    QString retryFailure;
    QByteArray rx;
    qint64 chunkStart = 0;
    // The Modbus TCP request in flight, and whether it was answered.
    uint16_t transaction = 0;
    uint8_t unit = 0;
    bool awaiting = false;
    QString lastDrop;   // said once until a good frame comes
};
