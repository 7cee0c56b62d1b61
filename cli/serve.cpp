#include "cli/serve.h"

#include "cli/http_endpoint.h"
#include "cli/output.h"
#include "cli/serve_config.h"
#include "cli/serve_metrics.h"
#include "cli/served_line.h"
#include "serial/signal_events.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <csignal>
#include <memory>
#include <variant>
#include <vector>

namespace {

// The line of the command line: --port, --baud, --parity, --timeout,
// --interval, --modbus-tcp, --read-only, and its meters by --address.
ServeConfig commandLineConfig(const CliLine &line)
{
    ServeConfig c;
    c.listen = line.listen;
    LineConfig l;
    l.port = line.port;
    l.baud = line.baud;
    l.parity = line.parity;
    l.timeoutMs = line.timeoutMs;
    l.intervalMs = line.intervalMs;
    l.backoffMaxMs = line.backoffMaxMs;
    l.modbusTcp = line.modbusTcp;
    l.readOnly = line.readOnly;
    for (const uint8_t a : line.addresses)
        l.meters.push_back({a, {}, {}});
    c.lines.push_back(l);
    return c;
}

class Plant {
public:
    explicit Plant(std::shared_ptr<PlantMetrics> metrics) : metrics(std::move(metrics)) { }

    // The lines of config, starting those that are new. False when one may
    // not be served (refuseUnopenable: its serial port is there and refuses).
    bool apply(const ServeConfig &config, bool refuseUnopenable)
    {
        const bool named = config.lines.size() > 1;
        // Unchanged lines keep polling and counting (their meters may
        // change), and their front ends keep their clients.
        std::vector<std::unique_ptr<ServedLine>> kept(config.lines.size());
        for (size_t k = 0; k < config.lines.size(); ++k) {
            const LineConfig &c = config.lines[k];
            // The file's check leaves one line a device: a line of the same
            // port and settings is the same line.
            const auto same = std::find_if(lines.begin(), lines.end(),
                                           [&](const auto &l) { return l && l->sameLine(c); });
            if (same != lines.end()) {
                (*same)->setMeters(c.meters);
                kept[k] = std::move(*same);
            }
        }
        // The others let go of their ports, and of their front ends'
        // addresses, before any new line takes them.
        lines.clear();
        bool ok = true;
        for (size_t k = 0; k < config.lines.size(); ++k) {
            if (kept[k])
                continue;
            kept[k] = std::make_unique<ServedLine>(config.lines[k], named);
            if (!kept[k]->start(refuseUnopenable))
                ok = false;
        }
        lines = std::move(kept);
        std::vector<std::shared_ptr<LineMetrics>> all;
        for (const auto &l : lines)
            all.push_back(l->metrics());
        metrics->setLines(all);
        return ok;
    }

private:
    std::shared_ptr<PlantMetrics> metrics;
    std::vector<std::unique_ptr<ServedLine>> lines;
};

// The file of --config, read and checked; --listen on the command line
// stands above the file's.
std::variant<ServeConfig, ConfigError> loadFile(const CliLine &line)
{
    auto loaded = loadServeConfig(line.config);
    if (ServeConfig *c = std::get_if<ServeConfig>(&loaded); c && line.listenGiven)
        c->listen = line.listen;
    return loaded;
}

}   // namespace

int runServe(const CliLine &line)
{
    ServeConfig config = commandLineConfig(line);
    const bool fromFile = !line.config.isEmpty();
    if (fromFile) {
        auto loaded = loadFile(line);
        if (const ConfigError *e = std::get_if<ConfigError>(&loaded)) {
            say(e->text());
            return 2;
        }
        config = std::get<ServeConfig>(std::move(loaded));
        if (line.check) {
            size_t meters = 0;
            for (const LineConfig &l : config.lines)
                meters += l.meters.size();
            say(QStringLiteral("%1: good, %2 lines, %3 meters")
                    .arg(line.config)
                    .arg(config.lines.size())
                    .arg(meters));
            return 0;
        }
    }

    auto metrics = std::make_shared<PlantMetrics>();
    int status = 0;
    QString error;
    const std::unique_ptr<HttpEndpoint> endpoint =
        HttpEndpoint::listen(config.listen, &status, &error);
    if (!endpoint) {
        say(error);
        return status;
    }
    endpoint->serve(metrics);

    QEventLoop loop;
    bool stopping = false;
    Plant plant(metrics);
    onSignals(&loop, {SIGINT, SIGTERM, SIGHUP}, [&](int signal) {
        if (signal != SIGHUP || !fromFile) {
            stopping = true;
            loop.quit();
            return;
        }
        // A file that no longer checks leaves everything as it was.
        auto loaded = loadFile(line);
        if (const ConfigError *e = std::get_if<ConfigError>(&loaded)) {
            say(QStringLiteral("not reloaded, going on as before: %1").arg(e->text()));
            return;
        }
        ServeConfig next = std::get<ServeConfig>(std::move(loaded));
        if (next.listen != config.listen)
            say(QStringLiteral("reloaded; the listen address changes only at a restart: still %1")
                    .arg(config.listen));
        next.listen = config.listen;
        plant.apply(next, false);
        config = next;
        say(QStringLiteral("reloaded %1").arg(line.config));
    });
    // From the command line, a serial port that is there and refuses is said
    // before anything is served.
    if (!plant.apply(config, !fromFile))
        return 3;

    say(QStringLiteral("serving http://%1/metrics").arg(endpoint->address()));
    while (!stopping)
        loop.exec();
    return 0;
}
