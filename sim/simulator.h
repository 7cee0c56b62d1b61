// The meters on one line and the loop that serves them: requests in, each
// answered by its meter, answers out through the faults asked for.
// libmodbus does all framing and CRC work; answers pass through a
// socketpair so that faults can be applied on their way out.
#pragma once

#include "sim/meter.h"
#include "sim/options.h"
#include "sim/pty.h"
#include "sim/tcp.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <modbus/modbus.h>

namespace sim {

int64_t nowUs();
// Adds file status flags, and close-on-exec; -1 on failure.
int setFlags(int fd, int fl);

// An answer, or part of one, on its way out
struct Chunk {
    int fd;        // where it goes: the pty, or the connection the request came on
    int64_t due;   // when its first byte goes out
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    int64_t start = 0;    // when its first byte went out
    LineRate rate = {};   // fixed when the first byte goes out

    // When byte k goes out: k characters after the first
    int64_t byteDue(size_t k) const
    {
        return rate.baud ? start + (int64_t)k * rate.bits * 1000000 / rate.baud : start;
    }
};

class Simulator {
public:
    Settings settings;
    unsigned long answerCount = 0;   // since corrupt-every was set

    Simulator(const Settings &s, FILE *log);
    ~Simulator();
    bool start();   // the first pty or listener, then run()
    // Serves until quit, or until stopFd is readable (a signal).
    void run(int stopFd);

private:
    struct Unit;

    // serve.cpp
    bool overTcp() const { return settings.line() != OnPty; }
    // Where a request's unit id sits, and its function after it
    int header() const { return settings.line() == OnTcp ? 7 : 1; }
    bool plug();
    void newReader();
    void unplug();
    void push(int fd, int64_t due, const uint8_t *b, int n);
    int64_t nextSendAt() const;
    void sendDue(int64_t now);
    void logRequest(int64_t now, const uint8_t *req, int len);
    Unit *unitFor(long address);
    void receive(int fd);
    void dropClient(int fd);
    void foreignRequest(int fd, const uint8_t *req);
    void request(int fd, const uint8_t *req, int len);
    void reply(int fd, Unit &unit, const uint8_t *req, int len);

    // control.cpp
    Unit *meterNamed(const char *address);
    void setRegister(Unit &unit, int reg, long v);
    bool command(char *line);
    bool readControl();

    FILE *log;
    Pty pty;
    TcpServer tcp;
    modbus_t *reader = nullptr, *writer = nullptr;
    int pair[2] = {-1, -1};
    // A meter per address, each with registers of its own; the first
    // address is the reader's.
    struct Unit {
        long address;
        modbus_mapping_t *map;
        Meter meter;
        bool muted = false;   // powered off: hears nothing, answers nothing
    };
    std::vector<Unit> units;
    std::vector<Chunk> queue;
    int64_t lineFreeAt = 0;    // a paced answer ends its last character here
    unsigned long plugs = 0;   // each plug and unplug, which replace the fds

    bool control;
    std::string controlLine;
};

}   // namespace sim
