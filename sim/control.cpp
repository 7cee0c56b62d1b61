// The control lines: settings switched at run time, registers held, the
// line unplugged and plugged, noise sent, quit.
#include "sim/simulator.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace sim {

// The meter a control line names by its address; the first without one
Simulator::Unit *Simulator::meterNamed(const char *address)
{
    if (!address)
        return &units.front();
    std::optional<long> a = parseNumber(address, 1, 247);
    return a ? unitFor(*a) : nullptr;
}

// A set measured register stays as set until unset
void Simulator::setRegister(Unit &unit, int reg, long v)
{
    unit.map->tab_registers[reg] = (uint16_t)v;
    unit.meter.frozen[reg] = reg >= Value;
    unit.meter.update(nowUs());
}

// Returns true on quit
bool Simulator::command(char *line)
{
    char *save;
    char *cmd = strtok_r(line, " \t\r", &save);
    char *a = strtok_r(NULL, " \t\r", &save);
    char *b = strtok_r(NULL, " \t\r", &save);
    char *c = strtok_r(NULL, " \t\r", &save);
    const char *err = NULL;
    const Option *option;

    const bool plugged = pty.isOpen() || tcp.isOpen();

    if (!cmd)
        return false;
    if ((option = optionForCommand(cmd))) {
        // A switch wants on or off here; its bare option means on
        err = !(option->lines & settings.line()) ? "means nothing on this line"
            : a || !std::holds_alternative<bool Settings::*>(option->field)
            ? setField(settings, *option, a)
            : "expected on or off";
        if (!err && option->changed)
            option->changed(*this);
    } else if (!strcmp(cmd, "set")) {
        std::optional<long> reg = parseNumber(a, 0, RegisterCount - 1);
        std::optional<long> v = parseNumber(b, -32768, 65535);
        Unit *unit = meterNamed(c);
        if (!reg)
            err = "no such register";
        else if (!v)
            err = "expected a 16-bit value";
        else if (!unit)
            err = "no such meter";
        else
            setRegister(*unit, *reg, *v);
    } else if (!strcmp(cmd, "unset")) {
        std::optional<long> reg = parseNumber(a, 0, RegisterCount - 1);
        Unit *unit = meterNamed(b);
        if (!reg) {
            err = "no such register";
        } else if (!unit) {
            err = "no such meter";
        } else {
            unit->meter.frozen[*reg] = false;
            unit->meter.update(nowUs());
        }
    } else if (!strcmp(cmd, "mute") || !strcmp(cmd, "unmute")) {
        // One meter of several powered off, and on again
        Unit *unit = a ? meterNamed(a) : nullptr;
        if (!unit)
            err = "no such meter";
        else
            unit->muted = !strcmp(cmd, "mute");
    } else if (!strcmp(cmd, "unplug")) {
        if (!plugged)
            err = "not plugged";
        else
            unplug();
    } else if (!strcmp(cmd, "plug")) {
        if (plugged)
            err = "already plugged";
        else if (!plug())
            err = overTcp() ? "cannot listen" : "cannot make a pty";
    } else if (!strcmp(cmd, "send")) {
        // Raw bytes on the line, as noise or a stray device would put them
        uint8_t raw[256];
        int n = 0;
        for (const char *p = a; p && p[0] && p[1] && n < (int)sizeof(raw); p += 2) {
            char hex[3] = {p[0], p[1], 0};
            char *end;
            raw[n++] = (uint8_t)strtoul(hex, &end, 16);
            if (*end)
                n = -1000;
        }
        if (n <= 0 || (a && strlen(a) % 2))
            err = "expected hex bytes";
        else if (!plugged)
            err = "not plugged";
        else if (overTcp() && tcp.clients().empty())
            err = "no client connected";
        else if (!overTcp() && write(pty.fd(), raw, n) != n)
            err = "write failed";
        else if (overTcp())
            // Over TCP, to every client: the stream each one reads
            for (int fd : tcp.clients())
                if (write(fd, raw, n) != n)
                    err = "write failed";
    } else if (!strcmp(cmd, "quit")) {
        printf("OK\n");
        fflush(stdout);
        return true;
    } else {
        err = "unknown command";
    }

    if (err)
        printf("ERR %s\n", err);
    else
        printf("OK\n");
    fflush(stdout);
    return false;
}

// Returns true on quit
bool Simulator::readControl()
{
    char b[512];
    size_t eol;
    ssize_t n = read(STDIN_FILENO, b, sizeof(b));

    if (n <= 0) {
        // End of input only ends control, not the meter
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            control = false;
        return false;
    }
    controlLine.append(b, n);
    while ((eol = controlLine.find('\n')) != std::string::npos) {
        std::string cmd = controlLine.substr(0, eol);

        controlLine.erase(0, eol + 1);
        if (command(cmd.data()))
            return true;
    }
    return false;
}

}   // namespace sim
