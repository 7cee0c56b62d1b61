// The HTTP side of acmeter-cli serve: prometheus-cpp's Exposer (civetweb
// inside) on the listen address, serving GET /metrics and nothing else.
#pragma once

#include <QString>

#include <memory>

namespace prometheus {
class Collectable;
class Exposer;
}   // namespace prometheus

class HttpEndpoint {
public:
    // Listens at ADDR:PORT (as the command line checked it). Null when it
    // cannot: *error is the line to say and *status the exit status.
    static std::unique_ptr<HttpEndpoint> listen(const QString &address, int *status,
                                                QString *error);
    ~HttpEndpoint();

    // What GET /metrics serves; kept as a weak reference.
    void serve(const std::shared_ptr<prometheus::Collectable> &metrics);

    // ADDR:PORT as listened on: with port 0, the port the system chose.
    QString address() const { return where; }

private:
    HttpEndpoint() = default;

    std::unique_ptr<prometheus::Exposer> exposer;
    QString where;
};
