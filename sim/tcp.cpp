#include "sim/tcp.h"

#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

// A gateway serves a few masters at once; more are turned away
constexpr size_t MaxClients = 8;

}   // namespace

// Our own listen rather than libmodbus's: its getaddrinfo() asks for
// AI_ADDRCONFIG, which hides ::1 on a machine with no IPv6 beyond loopback.
// libmodbus still does all the framing on the connections.
std::string TcpServer::open()
{
    addrinfo hints{}, *list = nullptr;
    const std::string service = std::to_string(port);

    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &list))
        return address + ": " + gai_strerror(rc);

    std::string why = address + ": no address to listen on";
    for (addrinfo *a = list; a && listener < 0; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        if (s < 0) {
            why = std::string("socket: ") + strerror(errno);
            continue;
        }
        // The port is taken again at once after an unplug, whatever its
        // closed connections still hold
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(s, a->ai_addr, a->ai_addrlen) < 0 || listen(s, 8) < 0) {
            why = address + " port " + service + ": " + strerror(errno);
            ::close(s);
            continue;
        }
        listener = s;
    }
    freeaddrinfo(list);
    if (listener < 0)
        return why;

    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &len);
    getnameinfo(reinterpret_cast<sockaddr *>(&bound), len, host, sizeof(host), serv, sizeof(serv),
                NI_NUMERICHOST | NI_NUMERICSERV);
    port = atol(serv);
    name = scheme + "://" +
        (bound.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
        serv;
    return {};
}

void TcpServer::close()
{
    for (int fd : connections)
        ::close(fd);
    connections.clear();
    if (listener >= 0)
        ::close(listener);
    listener = -1;
}

void TcpServer::accept()
{
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int on = 1;

    if (fd < 0)
        return;
    if (connections.size() >= MaxClients) {
        ::close(fd);
        return;
    }
    // An answer goes out as soon as it is written, as a gateway sends it
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connections.push_back(fd);
}

void TcpServer::drop(int fd)
{
    auto it = std::find(connections.begin(), connections.end(), fd);
    if (it == connections.end())
        return;
    ::close(fd);
    connections.erase(it);
}

}   // namespace sim
