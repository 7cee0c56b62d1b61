// acmeter-cli serve as a test meets it: the real binary on a port the
// system picks, its exposition read as samples, and Debian's Prometheus
// server scraping it on loopback.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>

struct Reply {
    int status = 0;   // 0: no answer at all
    QByteArray body;
    QByteArray allow;
};

// One HTTP request on loopback, never through a proxy of the environment.
Reply request(const QUrl &url, const QByteArray &method = "GET", int ms = 5000);

// The samples of an exposition, "name{labels}" to value, with the label
// port="<port>" left out of the key (every sample must carry it; those of
// other ports are left out).
using Samples = QMap<QString, double>;
Samples samplesOf(const QByteArray &text, const QString &port);

// A running acmeter-cli serve (ACMETER_CLI_PATH of this build) on a port the
// system picks; killed when destroyed.
class Serve {
public:
    explicit Serve(const QStringList &args, const QString &listen = QStringLiteral("127.0.0.1:0"));
    ~Serve();
    // Where it serves, from its line "serving http://ADDR:PORT/metrics".
    QUrl url();
    Samples scrape(const QString &port);
    // Scrapes until done(samples) holds; false after ms.
    bool scrapeUntil(const QString &port, const std::function<bool(const Samples &)> &done, int ms);

    QProcess proc;
    QByteArray err;
};

// Debian's Prometheus server on loopback, scraping one target; stopped when
// destroyed.
class PrometheusServer {
public:
    static QString path() { return QStringLiteral("/usr/bin/prometheus"); }
    // Starts it scraping 127.0.0.1:target every interval (Prometheus's
    // durations, "1s"); false, with why, when it is not ready in a minute.
    bool start(quint16 target, const QString &interval, const QString &timeout, QByteArray *why);
    ~PrometheusServer();
    // The result of an instant query (at the time t, seconds since the
    // epoch, or now).
    QJsonArray query(const QString &promql, qint64 t = 0);
    // The newest value of one series, as the query API gives it; empty
    // while there is none.
    QString latest(const QString &promql);

private:
    QTemporaryDir dir;
    QProcess server;
    QString api;
};
