// The serving loop: requests from the line, answers by the meters, out
// through the faults asked for, at the pace asked for.
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int64_t SplitGapUs = 150000;   // between the two parts of a split answer
constexpr int64_t TickUs = 100000;       // between model updates while idle

// CRC-16/MODBUS, as it goes on the wire: low byte first
unsigned crc16(const uint8_t *b, int n)
{
    unsigned crc = 0xFFFF;

    for (int i = 0; i < n; i++) {
        crc ^= b[i];
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void drain(int fd)
{
    uint8_t b[256];

    while (read(fd, b, sizeof(b)) > 0)
        ;
}

}   // namespace

int64_t nowUs()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int setFlags(int fd, int fl)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | fl) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0
        ? -1
        : 0;
}

Simulator::Simulator(const Settings &s, FILE *logFile)
    : settings(s), log(logFile), pty(s.link),
      tcp(s.tcp >= 0 ? "tcp" : "rtu+tcp", s.bind, s.tcp >= 0 ? s.tcp : s.rtuTcp)
{
    // Control only from a pipe or file: reading a terminal would stop a
    // backgrounded sim with SIGTTIN
    control = fcntl(STDIN_FILENO, F_GETFL) >= 0 && !isatty(STDIN_FILENO);

    for (long address : settings.addresses) {
        units.push_back({address, modbus_mapping_new(0, 0, RegisterCount, 0), {}});
        units.back().meter.init(units.back().map->tab_registers, settings.fixed, nowUs());
    }
}

Simulator::~Simulator()
{
    unplug();
    if (reader)
        modbus_free(reader);
    if (writer)
        modbus_free(writer);
    for (Unit &u : units)
        modbus_mapping_free(u.map);
    if (pair[0] >= 0)
        close(pair[0]);
    if (pair[1] >= 0)
        close(pair[1]);
}

// A reader context is cheap; a fresh one forgets libmodbus's RTU rule that
// the message after a request for another address is that meter's answer:
// on a point-to-point line nobody answers it, and the rule would swallow the
// master's next request.
void Simulator::newReader()
{
    if (reader)
        modbus_free(reader);
    // A Modbus TCP context is never connected: it only frames what comes
    // on the connection it is given
    reader = settings.line() == OnTcp ? modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT)
                                      : modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(reader, units.front().address);
    modbus_set_socket(reader, pty.fd());
    // Only called once select() saw data; never block on a stray wake-up
    modbus_set_indication_timeout(reader, 0, 100000);
}

bool Simulator::start()
{
    // The writer context only builds answers into the socketpair
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0 ||
        setFlags(pair[1], O_NONBLOCK) < 0) {
        perror("acmeter-sim: socketpair");
        return false;
    }
    writer = settings.line() == OnTcp ? modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT)
                                      : modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(writer, units.front().address);
    modbus_set_socket(writer, pair[0]);
    // libmodbus sleeps this long before some exception answers
    modbus_set_response_timeout(writer, 0, 1);
    return plug();
}

bool Simulator::plug()
{
    if (overTcp()) {
        const std::string why = tcp.open();
        if (!why.empty()) {
            fprintf(stderr, "acmeter-sim: %s\n", why.c_str());
            return false;
        }
    } else if (!pty.open()) {
        return false;
    }
    ++plugs;
    newReader();
    printf("PORT %s\n", overTcp() ? tcp.url().c_str() : pty.path().c_str());
    fflush(stdout);
    return true;
}

// As an unplugged USB adapter: the device node vanishes and whoever has it
// open gets a hang-up. As a gateway lost: every connection closes, and new
// ones are refused.
void Simulator::unplug()
{
    ++plugs;
    pty.close();
    tcp.close();
    if (reader)
        modbus_set_socket(reader, -1);
    queue.clear();
    lineFreeAt = 0;
}

// A connection that closed, or that takes no more of its answers, goes with
// whatever was still on its way to it: the number may come back as another
void Simulator::dropClient(int fd)
{
    tcp.drop(fd);
    std::erase_if(queue, [fd](const Chunk &c) { return c.fd == fd; });
}

// One request, or the end of the connection, from fd
void Simulator::receive(int fd)
{
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    int rc;

    modbus_set_socket(reader, fd);
    rc = modbus_receive(reader, req);
    if (rc > 0) {
        request(fd, req, rc);
    } else if (rc == 0) {
        foreignRequest(fd, req);
        newReader();
    } else if (overTcp() && (errno == ECONNRESET || errno == EPIPE || errno == EBADF)) {
        dropClient(fd);
    } else {
        drain(fd);   // drop the rest of a broken frame
    }
}

void Simulator::push(int fd, int64_t due, const uint8_t *b, int n)
{
    auto at = std::upper_bound(queue.begin(), queue.end(), due,
                               [](int64_t d, const Chunk &c) { return d < c.due; });

    queue.insert(at, Chunk{fd, due, std::vector<uint8_t>(b, b + n)});
}

// When the next byte in the queue goes out; the queue is not empty
int64_t Simulator::nextSendAt() const
{
    const Chunk &c = queue.front();

    if (c.sent > 0)
        return c.byteDue(c.sent);
    // A paced line carries one answer at a time
    return settings.pace ? std::max(c.due, lineFreeAt) : c.due;
}

void Simulator::sendDue(int64_t now)
{
    while (!queue.empty() && nextSendAt() <= now) {
        Chunk &c = queue.front();
        size_t n = c.bytes.size();

        if (c.sent == 0) {
            c.start = now;
            // Over TCP, the serial side of the server sets the pace
            c.rate = !settings.pace ? LineRate{} : overTcp() ? LineRate{10, 9600} : pty.rate();
        }
        // Every byte whose time has come, in one write: at high rates the
        // loop wakes up less often than a character lasts
        while (n > c.sent && c.byteDue(n - 1) > now)
            --n;
        // A full pty buffer means nobody reads: the bytes are lost, as on a
        // line. A stream cannot lose bytes: a client that reads none of its
        // answers is let go.
        const ssize_t want = n - c.sent;
        if (write(c.fd, c.bytes.data() + c.sent, want) != want && overTcp()) {
            dropClient(c.fd);
            continue;
        }
        c.sent = n;
        if (c.sent < c.bytes.size())
            return;
        lineFreeAt = c.byteDue(c.sent);
        queue.erase(queue.begin());
    }
}

void Simulator::logRequest(int64_t now, const uint8_t *req, int len)
{
    int i;

    if (!log)
        return;
    fprintf(log, "%lld ", (long long)now);
    for (i = 0; i < len; i++)
        fprintf(log, "%02X", req[i]);
    fputc('\n', log);
    fflush(log);
}

Simulator::Unit *Simulator::unitFor(long address)
{
    for (Unit &u : units)
        if (u.address == address)
            return &u;
    return nullptr;
}

// libmodbus reads a request for another address to its end and hands it
// back unchecked, with 0 for its length: a request for one of the other
// meters is taken from there, once its length and CRC say it is whole.
void Simulator::foreignRequest(int fd, const uint8_t *req)
{
    int len = 0;

    if (units.size() < 2 || !unitFor(req[0]))
        return;
    // The lengths libmodbus reads a request of these functions by
    if (req[1] >= MODBUS_FC_READ_COILS && req[1] <= MODBUS_FC_WRITE_SINGLE_REGISTER)
        len = 8;
    else if (req[1] == MODBUS_FC_WRITE_MULTIPLE_COILS ||
             req[1] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
        len = 9 + req[6];
    if (len > 0 && crc16(req, len - 2) == (unsigned)(req[len - 2] | req[len - 1] << 8))
        request(fd, req, len);
}

// Over Modbus TCP the unit id picks the meter; libmodbus hands every
// request up, whatever its unit id
void Simulator::request(int fd, const uint8_t *req, int len)
{
    const uint8_t unit = req[header() - 1];

    // Another's request is no business of these meters, as on the line
    if (unit != MODBUS_BROADCAST_ADDRESS && !unitFor(unit))
        return;
    logRequest(nowUs(), req, len);
    // A meter at another rate than the master's hears garbage: no request
    if (settings.silent || (settings.baud && pty.rate().baud != settings.baud))
        return;
    // A broadcast reaches every meter
    for (Unit &u : units)
        if ((unit == MODBUS_BROADCAST_ADDRESS || unit == u.address) && !u.muted)
            reply(fd, u, req, len);
}

void Simulator::reply(int fd, Unit &unit, const uint8_t *req, int len)
{
    int64_t now = nowUs();
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    int code, n;
    Meter &meter = unit.meter;
    // The meter reads the request from its address on, as on the line
    const uint8_t *pdu = req + header() - 1;
    const int pduLength = len - (header() - 1);

    meter.update(now);
    if (settings.exception)
        code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    else if (pdu[1] != MODBUS_FC_READ_HOLDING_REGISTERS &&
             pdu[1] != MODBUS_FC_WRITE_SINGLE_REGISTER &&
             pdu[1] != MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
        code = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    else
        code = meter.check(pdu, pduLength);

    if (code)
        modbus_reply_exception(writer, req, code);
    else if (modbus_reply(writer, req, len, unit.map) >= 0)
        meter.written(pdu, pduLength);

    n = read(pair[1], rsp, sizeof(rsp));
    // Broadcasts are applied but never answered
    if (n <= 0 || pdu[0] == MODBUS_BROADCAST_ADDRESS)
        return;

    answerCount++;
    // Only a frame with a CRC has one to break
    if (settings.line() != OnTcp && settings.corruptEvery > 0 &&
        answerCount % settings.corruptEvery == 0)
        rsp[n - 1] ^= 0xFF;
    now += settings.delayMs * 1000LL;
    if (settings.split && n > 1) {
        push(fd, now, rsp, n / 2);
        push(fd, now + SplitGapUs, rsp + n / 2, n - n / 2);
    } else {
        push(fd, now, rsp, n);
    }
}

void Simulator::run(int stopFd)
{
    for (;;) {
        int64_t now = nowUs();
        int64_t wait = TickUs;
        // What may bring a request: the pty, or the listener and its clients
        std::vector<int> fds;
        struct timeval tv;
        fd_set set;
        int rc, top = stopFd;

        if (pty.isOpen())
            fds.push_back(pty.fd());
        if (tcp.isOpen()) {
            fds.push_back(tcp.listenFd());
            fds.insert(fds.end(), tcp.clients().begin(), tcp.clients().end());
        }
        if (!queue.empty())
            wait = std::clamp<int64_t>(nextSendAt() - now, 0, wait);
        tv.tv_sec = wait / 1000000;
        tv.tv_usec = wait % 1000000;

        FD_ZERO(&set);
        FD_SET(stopFd, &set);
        if (control)
            FD_SET(STDIN_FILENO, &set);
        for (int fd : fds) {
            FD_SET(fd, &set);
            top = std::max(top, fd);
        }
        rc = select(top + 1, &set, NULL, NULL, &tv);
        if (rc < 0 && errno != EINTR) {
            fprintf(stderr, "acmeter-sim: select: %s\n", strerror(errno));
            return;
        }
        if (rc > 0 && FD_ISSET(stopFd, &set))
            return;
        const unsigned long before = plugs;
        if (rc > 0 && control && FD_ISSET(STDIN_FILENO, &set) && readControl())
            return;

        // A control line that unplugged or plugged made these fds stale
        for (int fd : fds) {
            if (rc <= 0 || plugs != before || !FD_ISSET(fd, &set))
                continue;
            if (fd == tcp.listenFd())
                tcp.accept();
            else if (fd == pty.fd() ||
                     std::find(tcp.clients().begin(), tcp.clients().end(), fd) !=
                         tcp.clients().end())
                receive(fd);
        }

        now = nowUs();
        sendDue(now);
        pty.dropStale(now);
        for (Unit &u : units)
            u.meter.update(now);
    }
}

}   // namespace sim
