// A TCP port the meters answer on, as a gateway in front of their RS-485
// line would be: Modbus TCP, or RTU frames carried over the stream. Clients
// come and go; several may be connected at once.
#pragma once

#include <string>
#include <vector>

namespace sim {

class TcpServer {
public:
    // scheme names the port in what url() gives: tcp or rtu+tcp.
    TcpServer(std::string scheme, std::string address, long port)
        : scheme(std::move(scheme)), address(std::move(address)), port(port)
    {
    }
    ~TcpServer() { close(); }
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Listens on the address and port; a port 0 is chosen once, and kept
    // for every later open. Returns why it cannot, or an empty string.
    std::string open();
    // The listener and every connection go: clients see the connection
    // closed, and a new one refused until the next open.
    void close();
    bool isOpen() const { return listener >= 0; }
    int listenFd() const { return listener; }
    const std::vector<int> &clients() const { return connections; }
    // Takes a connection that waits on the listener.
    void accept();
    // Ends one connection.
    void drop(int fd);
    // The port's name, as acmeter takes it: tcp://127.0.0.1:1502,
    // rtu+tcp://[::1]:1502.
    std::string url() const { return name; }

private:
    std::string scheme, address;
    long port;
    std::string name;
    int listener = -1;
    std::vector<int> connections;
};

}   // namespace sim
