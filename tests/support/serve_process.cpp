#include "tests/support/serve_process.h"

#include "tests/support/gateway_peer.h"
#include "tests/support/program.h"
#include "tests/support/wait.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <QtDebug>

Reply request(const QUrl &url, const QByteArray &method, int ms)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest r(url);
    r.setTransferTimeout(ms);
    QNetworkReply *reply = manager.sendCustomRequest(r, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(ms + 1000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.allow = reply->rawHeader("Allow");
    reply->deleteLater();
    return out;
}

Samples samplesOf(const QByteArray &text, const QString &port)
{
    Samples out;
    const QString portLabel = QStringLiteral("port=\"%1\"").arg(port);
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (!line.startsWith(QLatin1String("acmeter_")))
            continue;
        const qsizetype space = line.lastIndexOf(QLatin1Char(' '));
        QString key = line.left(space);
        if (!key.contains(QLatin1String("port=\""))) {
            qWarning() << "sample without the port label:" << line;
            continue;
        }
        if (!key.contains(portLabel))
            continue;   // another line's
        key.remove(QStringLiteral(",") + portLabel);
        key.remove(portLabel + QStringLiteral(","));
        key.remove(QStringLiteral("{") + portLabel + QStringLiteral("}"));
        out[key] = line.mid(space + 1).toDouble();
    }
    return out;
}

Serve::Serve(const QStringList &args, const QString &listen)
{
    proc.setProcessEnvironment(withoutDisplay());
    proc.setStandardInputFile(QProcess::nullDevice());
    QObject::connect(&proc, &QProcess::readyReadStandardError,
                     [this] { err += proc.readAllStandardError(); });
    proc.start(QStringLiteral(ACMETER_CLI_PATH),
               args + QStringList{QStringLiteral("--listen"), listen});
    proc.waitForStarted();
}

Serve::~Serve()
{
    if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        proc.waitForFinished();
    }
}

QUrl Serve::url()
{
    static const QRegularExpression serving(QStringLiteral("serving (http://\\S+)"));
    QRegularExpressionMatch m;
    waitUntil([&] { return (m = serving.match(QString::fromUtf8(err))).hasMatch(); }, 10000);
    return QUrl(m.captured(1));
}

Samples Serve::scrape(const QString &port)
{
    const Reply r = request(url());
    if (r.status != 200)
        qWarning() << "scrape answered" << r.status;
    return samplesOf(r.body, port);
}

bool Serve::scrapeUntil(const QString &port, const std::function<bool(const Samples &)> &done,
                        int ms)
{
    return waitUntil([&] { return done(scrape(port)); }, ms);
}

bool PrometheusServer::start(quint16 target, const QString &interval, const QString &timeout,
                             QByteArray *why)
{
    QFile config(dir.filePath(QStringLiteral("prometheus.yml")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(QStringLiteral("global:\n"
                                "  scrape_interval: %1\n"
                                "  scrape_timeout: %2\n"
                                "scrape_configs:\n"
                                "  - job_name: acmeter\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:%3']\n")
                     .arg(interval, timeout)
                     .arg(target)
                     .toUtf8());
    config.close();
    const quint16 apiPort = freePort();
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(path(),
                 {QStringLiteral("--config.file=") + config.fileName(),
                  QStringLiteral("--storage.tsdb.path=") + dir.filePath(QStringLiteral("data")),
                  QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(apiPort)});
    if (!server.waitForStarted())
        return false;
    api = QStringLiteral("http://127.0.0.1:%1").arg(apiPort);
    if (waitUntil([&] { return request(QUrl(api + "/-/ready"), "GET", 1000).status == 200; },
                  60000))
        return true;
    *why = server.readAll();
    return false;
}

PrometheusServer::~PrometheusServer()
{
    if (server.state() == QProcess::NotRunning)
        return;
    server.terminate();
    if (!server.waitForFinished(10000))
        server.kill();
}

QJsonArray PrometheusServer::query(const QString &promql, qint64 t)
{
    QUrl url(api + QStringLiteral("/api/v1/query"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("query"), promql);
    if (t)
        q.addQueryItem(QStringLiteral("time"), QString::number(t));
    url.setQuery(q);
    const QJsonObject o = QJsonDocument::fromJson(request(url).body).object();
    return o.value(QLatin1String("data")).toObject().value(QLatin1String("result")).toArray();
}

QString PrometheusServer::latest(const QString &promql)
{
    const QJsonArray result = query(promql);
    return result.isEmpty()
        ? QString()
        : result.first().toObject().value(QLatin1String("value")).toArray().at(1).toString();
}
