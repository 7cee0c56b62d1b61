#include "cli/http_endpoint.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

#include <CivetServer.h>
#include <civetweb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Each connection holds a civetweb worker from its first byte until its
// request is answered, and anyone who reaches --listen can open many and
// send a byte a second. So: workers enough that 32 such clients leave
// plenty for the scrapes, and a request head not whole after 5 s is given
// up (civetweb's 30 s would let a few clients keep every worker busy). No
// keep-alive: a connection is one request, so the 5 s bounds the whole of
// it. An idle worker costs about 30 kB of resident memory.
const char *const WorkerThreads = "64";
const char *const RequestTimeoutMs = "5000";

// civetweb's feature bit for IPv6 (mg_check_feature).
constexpr unsigned FeatureIpv6 = 8;

enum class Verdict { Serve, NotFound, NotAllowed };

// Read-only: GET /metrics and nothing else.
Verdict verdictOn(std::string_view method, std::string_view path)
{
    if (path != "/metrics")
        return Verdict::NotFound;
    return method == "GET" ? Verdict::Serve : Verdict::NotAllowed;
}

// What GET /metrics serves, for the answers written here rather than by
// prometheus-cpp's handler (which keeps its own list, out of reach).
std::mutex servedMutex;
std::vector<std::weak_ptr<prometheus::Collectable>> served;

std::string exposition()
{
    std::vector<prometheus::MetricFamily> families;
    {
        const std::lock_guard<std::mutex> lock(servedMutex);
        for (const std::weak_ptr<prometheus::Collectable> &c : served)
            if (const std::shared_ptr<prometheus::Collectable> live = c.lock())
                for (prometheus::MetricFamily &f : live->Collect())
                    families.push_back(std::move(f));
    }
    return prometheus::TextSerializer().Serialize(families);
}

// A whole answer written as bytes: status line, headers, body. civetweb's
// own header calls refuse a request it took for a WebSocket handshake (its
// error page then goes out without a status line), and a request it never
// handed to a handler has no answer at all; this serves both.
int answer(mg_connection *conn, std::string_view method, Verdict verdict)
{
    int status = 200;
    const char *reason = "OK";
    const char *allow = "";
    std::string body;
    switch (verdict) {
    case Verdict::Serve:
        body = exposition();
        break;
    case Verdict::NotFound:
        status = 404;
        reason = "Not Found";
        body = "Error 404: Not Found\nOnly /metrics is served here.\n";
        break;
    case Verdict::NotAllowed:
        status = 405;
        reason = "Method Not Allowed";
        allow = "Allow: GET\r\n";
        body = "/metrics is read with GET only.\n";
        break;
    }
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + allow +
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) +
        "\r\n"
        "Connection: close\r\n\r\n";
    mg_write(conn, head.data(), head.size());
    if (method != "HEAD")
        mg_write(conn, body.data(), body.size());
    return status;
}

bool containsNoCase(const char *text, std::string_view word)
{
    const std::string_view t = text ? text : "";
    return std::search(t.begin(), t.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != t.end();
}

// As civetweb 1.15 decides it: "Connection: upgrade" with "Upgrade:
// websocket" makes a request a WebSocket handshake, whatever its method.
bool takenForWebSocket(const mg_connection *conn)
{
    return containsNoCase(mg_get_header(conn, "Connection"), "upgrade") &&
        containsNoCase(mg_get_header(conn, "Upgrade"), "websocket");
}

// Set on a connection once its request has had an answer (one request a
// connection: no keep-alive).
char answeredMark;

// Called by civetweb for every request it handles, before its own
// handling; 0 lets GET /metrics through to prometheus-cpp's handler.
int onlyMetrics(mg_connection *conn)
{
    mg_set_user_connection_data(conn, &answeredMark);
    const mg_request_info *request = mg_get_request_info(conn);
    const Verdict verdict =
        verdictOn(request->request_method, request->local_uri ? request->local_uri : "");
    if (verdict == Verdict::Serve && !takenForWebSocket(conn))
        return 0;
    return answer(conn, request->request_method, verdict);
}

// civetweb answers a request it cannot parse itself (400, 413, 505, ...).
int civetwebError(mg_connection *conn, int, const char *)
{
    mg_set_user_connection_data(conn, &answeredMark);
    return 1;   // civetweb's own page
}

// The path of a request target: the origin form as it is, the absolute
// form ("http://host/metrics", which a server must accept) from the slash
// after its host; without the query, and decoded as civetweb decodes.
std::string pathOf(std::string_view target)
{
    if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
        const size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    target = target.substr(0, target.find_first_of("?#"));
    std::string decoded(target.size() + 1, '\0');
    const int n =
        mg_url_decode(target.data(), int(target.size()), decoded.data(), int(decoded.size()), 0);
    decoded.resize(n < 0 ? 0 : size_t(n));
    return decoded;
}

// civetweb closes a connection without a word when the request was whole
// but reached no handler: the absolute form naming a host or port not its
// own, and "*". Such a request is answered here, before the close.
void answerUnanswered(const mg_connection *conn)
{
    if (mg_get_user_connection_data(conn) == &answeredMark)
        return;
    const mg_request_info *request = mg_get_request_info(conn);
    if (!request->request_method || !request->request_uri)
        return;   // no whole request came: nothing to answer
    // The callback gets the connection as const; writing to it is what
    // civetweb's own handlers do at this point.
    auto *writable = const_cast<mg_connection *>(conn);
    answer(writable, request->request_method,
           verdictOn(request->request_method, pathOf(request->request_uri)));
}

// ADDR:PORT (as the command line checked it) as a socket address; false
// when ADDR is not an address of its family.
bool socketAddress(const QString &address, sockaddr_storage *out, socklen_t *length)
{
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    QString host = address.left(colon);
    const auto port = uint16_t(address.mid(colon + 1).toUInt());
    *out = {};
    if (host.startsWith(QLatin1Char('['))) {
        host = host.mid(1, host.size() - 2);
        auto *a = reinterpret_cast<sockaddr_in6 *>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        *length = sizeof *a;
        return inet_pton(AF_INET6, host.toLatin1().constData(), &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    *length = sizeof *a;
    return inet_pton(AF_INET, host.toLatin1().constData(), &a->sin_addr) == 1;
}

// Binds the address (without listening, so no connection is taken and
// dropped) to learn why civetweb could not, which it does not say: 0 when
// it can be bound, else errno. SO_REUSEADDR as civetweb binds: a port with
// connections of a run before in TIME_WAIT is free to it.
int bindError(const sockaddr_storage &address, socklen_t length)
{
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int error =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

QString bindErrorText(int error)
{
    switch (error) {
    case EADDRINUSE:
        return QStringLiteral("address already in use");
    case EADDRNOTAVAIL:
        return QStringLiteral("not an address of this machine");
    case EACCES:
        return QStringLiteral("permission denied (a port below 1024 needs privilege)");
    default:
        return QString::fromLocal8Bit(std::strerror(error)).toLower();
    }
}

}   // namespace

std::unique_ptr<HttpEndpoint> HttpEndpoint::listen(const QString &address, int *status,
                                                   QString *error)
{
    const QString port = address.mid(address.lastIndexOf(QLatin1Char(':')) + 1);
    const bool ipv6 = address.startsWith(QLatin1Char('['));
    // Asked of the library at run time: a civetweb built with IPv6 serves it.
    if (ipv6 && !mg_check_feature(FeatureIpv6)) {
        *status = 2;
        *error = QStringLiteral("cannot listen on %1: this build's HTTP server has no IPv6; "
                                "listen on an IPv4 address, such as 127.0.0.1:%2 or 0.0.0.0:%2")
                     .arg(address, port);
        return nullptr;
    }
    sockaddr_storage socket;
    socklen_t length = 0;
    if (!socketAddress(address, &socket, &length)) {
        *status = 2;
        *error = QStringLiteral("cannot listen on %1: not an IPv%2 address")
                     .arg(address, ipv6 ? QLatin1String("6") : QLatin1String("4"));
        return nullptr;
    }
    if (const int e = bindError(socket, length)) {
        *status = 3;
        *error = QStringLiteral("cannot listen on %1: %2").arg(address, bindErrorText(e));
        return nullptr;
    }

    std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint);
    CivetCallbacks callbacks;
    callbacks.begin_request = onlyMetrics;
    callbacks.http_error = civetwebError;
    callbacks.connection_close = answerUnanswered;
    try {
        endpoint->exposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", address.toStdString(), "num_threads",
                                     WorkerThreads, "request_timeout_ms", RequestTimeoutMs,
                                     "enable_keep_alive", "no"},
            &callbacks);
    } catch (const std::exception &e) {
        // Taken between the look and civetweb's own bind, or another cause.
        *status = 3;
        const int again = bindError(socket, length);
        *error = QStringLiteral("cannot listen on %1: %2")
                     .arg(address, again ? bindErrorText(again) : QString::fromUtf8(e.what()));
        return nullptr;
    }
    // With port 0 the system chose one: say which.
    endpoint->where = address;
    if (const std::vector<int> ports = endpoint->exposer->GetListeningPorts(); !ports.empty())
        endpoint->where = address.left(address.lastIndexOf(QLatin1Char(':')) + 1) +
            QString::number(ports.front());
    return endpoint;
}

HttpEndpoint::~HttpEndpoint()
{
    exposer.reset();   // its workers are done before what they serve goes
    const std::lock_guard<std::mutex> lock(servedMutex);
    served.clear();
}

void HttpEndpoint::serve(const std::shared_ptr<prometheus::Collectable> &metrics)
{
    exposer->RegisterCollectable(metrics);
    const std::lock_guard<std::mutex> lock(servedMutex);
    served.push_back(metrics);
}
