// A line's Modbus TCP front end: serve owns the RS-485 line, its one
// master, so Modbus TCP clients (the window on tcp://, mbpoll, a SCADA
// program) reach its meters here, as through a TCP-to-RTU gateway in front
// of the line. Each request goes onto the line as an RTU frame, the unit id
// as the meter's address, taking its turn with the collector's polls and
// the other clients' requests (a client is a source of its own on the
// Line, so a client that floods costs the others one turn each, never the
// line); the answer goes back under the client's transaction id.
//
// Modbus has no authentication: whoever reaches the port may read, and
// (unless read only) write, every meter on the line. It listens on the
// address the operator names, loopback in every example.
//
// On the main thread, as the Line: nothing here blocks.
#pragma once

#include "cli/serve_metrics.h"
#include "line/line.h"
#include "protocol/said_once.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

class QTcpSocket;
class QTimer;

class ModbusFrontEnd : public QObject {
public:
    // Clients connected at once; the next is closed as soon as it connects.
    static constexpr int MaxClients = 16;
    // Requests of one client awaiting their answers; past them the client
    // is read no further until one is answered (TCP holds the rest back),
    // so many requests are never refused for being many.
    static constexpr size_t MaxWaiting = 16;
    // Bytes that stop mid-frame this long close the client.
    static constexpr int TruncatedMs = 3000;
    // Answers written that the client has not taken, beyond which it is
    // read no further: one that never reads cannot make them pile up here.
    static constexpr qint64 MaxUnsent = 64 * 1024;

    // listen: "ADDR:PORT" ("[::1]:PORT"); lineName names the line in
    // messages.
    ModbusFrontEnd(Line &line, const QString &listen, bool readOnly,
                   std::shared_ptr<LineMetrics> metrics, const QString &lineName,
                   QObject *parent = nullptr);
    ~ModbusFrontEnd() override;

    // Binds and listens; false, with why, when it cannot.
    bool listen(QString *why);
    // Where it listens, with the port the system chose for port 0.
    QString address() const;
    bool isListening() const { return server.isListening(); }
    int clients() const { return int(clientsBySource.size()); }

    // Whether a request only reads: the others are refused when read only.
    static bool onlyReads(const QByteArray &pdu);

private:
    // One request of a client, in the order they came: answers go back in
    // that order.
    struct Slot {
        uint16_t transaction;
        uint8_t unit;
        QByteArray pdu;
        quint64 ticket = 0;   // on the line; 0: answered by the front end itself
        QByteArray answer;    // the MBAP answer, once there
        // When its last byte was read, went onto the line (-1: not known)
        // and was answered there, in µs; the requests on the line before it.
        qint64 readUs = 0, onLineUs = -1, answeredUs = -1;
        size_t behind = 0;
    };
    struct Client {
        QTcpSocket *socket = nullptr;
        int source = 0;
        QString peer;
        QByteArray rx;   // the frame being read, at most one
        QTimer *partial = nullptr;
        std::deque<Slot> requests;
        bool closing = false;
    };

    void onNewConnection();
    void readFrom(Client &c);
    void take(Client &c, const QByteArray &frame);
    void submit(Client &c, Slot slot);
    void onDone(int source, quint64 ticket, const Line::Outcome &o);
    void flush(Client &c);
    void malformed(Client &c, const QString &reason, const QString &detail);
    void drop(int source);
    void sayOnce(acm::SaidOnce &once, const QString &reason, const QString &text);
    Client *clientOf(int source);

    Line &line;
    QString listenText;
    bool readOnly;
    std::shared_ptr<LineMetrics> metrics;
    QString lineName;
    QTcpServer server;
    std::map<int, std::unique_ptr<Client>> clientsBySource;
    int nextSource = 0;
    acm::SaidOnce malformedSaid, refusedSaid;
};
