#include "cli/http_endpoint.h"

#include <prometheus/exposer.h>

#include <CivetServer.h>
#include <civetweb.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Read-only: GET /metrics is served (by prometheus-cpp's handler); any other
// path is 404, any other method on it 405. Called by civetweb before its own
// handling; 0 lets the request through.
int onlyMetrics(mg_connection *conn)
{
    const mg_request_info *request = mg_get_request_info(conn);
    const std::string_view uri = request->local_uri ? request->local_uri : "";
    if (uri != "/metrics") {
        mg_send_http_error(conn, 404, "%s", "Only /metrics is served here.\n");
        return 404;
    }
    if (std::strcmp(request->request_method, "GET") == 0)
        return 0;
    static const char body[] = "/metrics is read with GET only.\n";
    mg_response_header_start(conn, 405);
    mg_response_header_add(conn, "Allow", "GET", -1);
    mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(sizeof body - 1).c_str(), -1);
    mg_response_header_send(conn);
    if (std::strcmp(request->request_method, "HEAD") != 0)
        mg_write(conn, body, sizeof body - 1);
    return 405;
}

}   // namespace

std::unique_ptr<HttpEndpoint> HttpEndpoint::listen(const QString &address, int *status,
                                                   QString *error)
{
    std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint);
    CivetCallbacks callbacks;
    callbacks.begin_request = onlyMetrics;
    try {
        endpoint->exposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", address.toStdString(), "num_threads", "2"},
            &callbacks);
    } catch (const std::exception &e) {
        *status = 3;
        *error =
            QStringLiteral("cannot listen on %1: %2").arg(address, QString::fromUtf8(e.what()));
        return nullptr;
    }
    // With port 0 the system chose one: say which.
    endpoint->where = address;
    if (const std::vector<int> ports = endpoint->exposer->GetListeningPorts(); !ports.empty())
        endpoint->where = address.left(address.lastIndexOf(QLatin1Char(':')) + 1) +
            QString::number(ports.front());
    return endpoint;
}

HttpEndpoint::~HttpEndpoint() = default;

void HttpEndpoint::serve(const std::shared_ptr<prometheus::Collectable> &metrics)
{
    exposer->RegisterCollectable(metrics);
}
