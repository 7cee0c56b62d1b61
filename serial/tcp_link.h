// What the two network transports share: the connection to the gateway.
// The name lookup and the connect run off the caller's thread and give up
// after the connect timeout; the first outcome is opened() or openFailed().
// Later, the gateway closing the connection, a write error, or 3 s without
// it acknowledging what was sent (TCP_USER_TIMEOUT; keepalive probes cover
// an idle line) is a loss: the socket is let go at once and a connect tried
// once a second. The loss is said once. A connection made again is back
// only once an answer has come through it: a gateway that takes every
// connect and closes it at once is one loss, not a loss and a return twice
// a second.
#pragma once

#include "protocol/said_once.h"
#include "serial/transport.h"

#include <QTcpSocket>
#include <QTimer>

class TcpLink : public Transport {
public:
    TcpLink();

    bool start(const Settings &settings, QString *why) override;
    void stop() override;

protected:
    // The bytes that came in; and the connection was made (again).
    virtual void bytesIn(const QByteArray &bytes) = 0;
    virtual void connectionMade() { }
    // A subclass's frame handed on: its answer came through.
    void deliver(const QByteArray &frame);
    // Bytes to the gateway; false while not connected.
    bool send(const QByteArray &bytes);

    Settings settings;

private:
    void connectNow();
    void tuneSocket();
    void onConnected();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onReadyRead();
    void onConnectTimeout();
    void attemptFailed(const QString &why, bool away);
    void lose(const QString &why);
    void tryAgain();
    QString reason(QAbstractSocket::SocketError error) const;

    QTcpSocket socket;
    QTimer connectTimer;   // gives up a connect
    QTimer retry;          // once a second while the gateway is away
    bool started = false;
    bool everOpened = false;   // the first connect answers start(); later ones are reconnects
    bool announced = false;    // said to be there (opened or back), and not lost since
    bool openFailedSaid = false;
    acm::SaidOnce retryFailure;
};
