// acmeter-sim: a simulated AC panel meter, Modbus RTU server on a
// pseudo-terminal. libmodbus does all framing and CRC work; answers pass
// through a socketpair so that faults can be applied on their way out.
// Qt reads the command line and nothing else: the loop that serves the line,
// the signal handling and the control lines are plain POSIX and libmodbus.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include "meter.h"

#ifndef ACMETER_VERSION
#error "ACMETER_VERSION must give the project's version"
#endif

namespace {

constexpr int64_t SplitGapUs = 150000;   // between the two parts of a split answer
constexpr int64_t TickUs = 100000;       // between model updates while idle
constexpr int64_t StaleUs = 1000000;     // before unread answers are dropped

// Everything a run is told, on the command line or by a control line
struct Settings {
    std::string link;
    std::string log;
    std::vector<long> addresses = {1};   // one meter each, sharing the line
    bool silent = false;
    long corruptEvery = 0;
    bool split = false;
    long delayMs = 0;
    bool exception = false;
    bool pace = false;
    bool fixed = false;
};

class Simulator;

// One row per setting: its option, its control line if it has one, the
// field it sets and the values it takes. The command line, the control
// lines and --help all read this table.
struct Option {
    const char *name;      // --name
    const char *command;   // control line word, nullptr for the command line only
    std::variant<bool Settings::*, long Settings::*, std::string Settings::*,
                 std::vector<long> Settings::*>
        field;
    long min, max;           // a number's (or each listed number's) limits
    const char *valueName;   // what --help calls the value
    const char *expected;    // the reason a bad value is refused
    const char *help;
    void (*changed)(Simulator &);   // run after a control line set it
};

int64_t nowUs()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Decimal, or hexadecimal after 0x; the whole text, within [min, max]
std::optional<long> parseNumber(const char *a, long min, long max)
{
    char *end;
    bool hex = a && (a[0] == '0' && (a[1] == 'x' || a[1] == 'X'));

    if (!a || !*a)
        return std::nullopt;
    errno = 0;
    long v = strtol(a, &end, hex ? 16 : 10);
    if (errno || *end || v < min || v > max)
        return std::nullopt;
    return v;
}

// Sets the option's field from a value given as text: on/off for a switch
// on a control line, the option's presence on the command line (value
// nullptr). Returns the reason when the value is refused.
const char *setField(Settings &s, const Option &o, const char *value)
{
    if (auto flag = std::get_if<bool Settings::*>(&o.field)) {
        if (!value || !strcmp(value, "on"))
            s.*(*flag) = true;
        else if (!strcmp(value, "off"))
            s.*(*flag) = false;
        else
            return "expected on or off";
    } else if (auto number = std::get_if<long Settings::*>(&o.field)) {
        std::optional<long> v = parseNumber(value, o.min, o.max);
        if (!v)
            return o.expected;
        s.*(*number) = *v;
    } else if (auto list = std::get_if<std::vector<long> Settings::*>(&o.field)) {
        // N or N,N,...: each within the limits, none twice
        std::vector<long> values;
        std::string item;
        std::string text = value ? value : "";
        for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
            end = text.find(',', start);
            item = text.substr(start, end == std::string::npos ? end : end - start);
            std::optional<long> v = parseNumber(item.c_str(), o.min, o.max);
            if (!v || std::find(values.begin(), values.end(), *v) != values.end())
                return o.expected;
            values.push_back(*v);
        }
        s.*(*list) = values;
    } else {
        if (!value || !*value)
            return o.expected;
        s.*std::get<std::string Settings::*>(o.field) = value;
    }
    return nullptr;
}

// Self-pipe: a signal wakes the loop's select(), since libmodbus retries
// its own select() on EINTR
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    int saved = errno;

    (void)!write(signalPipe[1], "x", 1);
    errno = saved;
}

int setFlags(int fd, int fl)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | fl) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0
        ? -1
        : 0;
}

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

// The kernel's struct termios2 (TCGETS2), which carries the baud rate as a
// number, custom rates included; glibc's headers do not declare it.
struct KernelTermios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios) == 44);

// One character on the line the master set up, as bits and bits per second.
// The pty's termios belongs to the slave, so the master's settings show
// through the fd we keep open; the kernel forces 8 data bits and clears
// PARENB on a pty, so a parity the master asked for is not seen.
struct LineRate {
    int bits = 0;
    long baud = 0;   // 0: pacing is off
};

LineRate lineRate(int slaveFd)
{
    KernelTermios t;

    if (slaveFd < 0 || ioctl(slaveFd, _IOR('T', 0x2A, KernelTermios), &t) < 0 || t.c_ospeed == 0)
        return {};
    const tcflag_t size = t.c_cflag & CSIZE;
    const int data = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    return {1 + data + (t.c_cflag & PARENB ? 1 : 0) + (t.c_cflag & CSTOPB ? 2 : 1),
            (long)t.c_ospeed};
}

// Where a symlink points; empty when path is not a symlink
std::string linkTarget(const std::string &path)
{
    char b[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), b, sizeof(b) - 1);

    return n > 0 ? std::string(b, n) : std::string();
}

// --link replaces nothing but a link such as this program makes: a symlink
// to /dev/pts/N, whether that pty is gone (a simulator that was killed) or
// alive; or nothing at all. A file, a directory or a link elsewhere is
// someone else's. Returns why the path is refused, or nullptr.
const char *linkRefusal(const std::string &path)
{
    struct stat st;

    if (lstat(path.c_str(), &st) < 0)
        return errno == ENOENT ? nullptr : strerror(errno);
    if (!S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode) ? "is a directory, not a link to a pty; left as it is"
                                   : "exists and is not a link to a pty; left as it is";
    const std::string target = linkTarget(path);
    const std::string pts = "/dev/pts/";
    const bool ptsName = target.size() > pts.size() && target.compare(0, pts.size(), pts) == 0 &&
        target.find_first_not_of("0123456789", pts.size()) == std::string::npos;
    // A pts number that lives again belongs to some other terminal now: it is
    // still a device, never a file to keep
    if (!ptsName || (stat(target.c_str(), &st) < 0 ? errno != ENOENT : !S_ISCHR(st.st_mode)))
        return "is a link, but not to a pty; left as it is";
    return nullptr;
}

// An answer, or part of one, on its way out
struct Chunk {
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
    bool start();   // the first pty, then run()
    void run();

private:
    bool plug();
    bool makeLink();
    void removeLink();
    void newReader();
    void unplug();
    void push(int64_t due, const uint8_t *b, int n);
    int64_t nextSendAt() const;
    void sendDue(int64_t now);
    void dropStale(int64_t now);
    void logRequest(int64_t now, const uint8_t *req, int len);
    struct Unit;
    Unit *unitFor(long address);
    Unit *meterNamed(const char *address);
    void foreignRequest(const uint8_t *req);
    void request(const uint8_t *req, int len);
    void reply(Unit &unit, const uint8_t *req, int len);
    void setRegister(Unit &unit, int reg, long v);
    bool command(char *line);
    bool readControl();

    FILE *log;
    int master = -1, slaveFd = -1;   // pty ends, -1 while unplugged
    std::string path;
    modbus_t *reader = nullptr, *writer = nullptr;
    int pair[2] = {-1, -1};
    // A meter per address, each with registers of its own; the first
    // address is the reader's.
    struct Unit {
        long address;
        modbus_mapping_t *map;
        sim::Meter meter;
    };
    std::vector<Unit> units;
    std::vector<Chunk> queue;
    int64_t lineFreeAt = 0;   // a paced answer ends its last character here

    bool control;
    std::string controlLine;

    int unread = 0;
    int64_t unreadSince = 0;
};

// clang-format off
const Option Options[] = {
    {"link", nullptr, &Settings::link, 0, 0, "PATH", "expected a path",
     "Keep a symlink to the pty at PATH (replaced atomically, removed at exit and on unplug). "
     "PATH must be new or a link to a /dev/pts/N; anything else is left untouched and refused.",
     nullptr},
    {"address", nullptr, &Settings::addresses, 1, 247, "N", "expected Modbus addresses",
     "Modbus address; N,N,... answers several, each a meter with registers of its own. Other "
     "addresses are ignored, broadcasts (0) are applied to every meter without an answer.",
     nullptr},
    {"silent", "silent", &Settings::silent, 0, 0, nullptr, nullptr,
     "Receive (and log) requests but never answer or apply them.", nullptr},
    {"corrupt-every", "corrupt", &Settings::corruptEvery, 0, 1000000, "N",
     "expected a count, 0 for off",
     "Break the CRC of every Nth answer (1: every answer, 0: none); a control line counts from then.",
     [](Simulator &s) { s.answerCount = 0; }},
    {"split", "split", &Settings::split, 0, 0, nullptr, nullptr,
     "Send each answer in two halves, 150 ms apart.", nullptr},
    {"delay", "delay", &Settings::delayMs, 0, 600000, "MS", "expected milliseconds",
     "Answer MS milliseconds late.", nullptr},
    {"exception", "exception", &Settings::exception, 0, 0, nullptr, nullptr,
     "Answer everything with exception 04 (server failure).", nullptr},
    {"pace", "pace", &Settings::pace, 0, 0, nullptr, nullptr,
     "Send each answer at the character rate of the baud rate and framing the master set on "
     "the pty: start bit, data bits, parity bit if PARENB, stop bits by CSTOPB. A pty never "
     "shows parity, so 8E1 paces as 8N1. 57 bytes at 9600 baud: 59 ms as 8N1, 65 ms as 8N2.",
     nullptr},
    {"log", nullptr, &Settings::log, 0, 0, "FILE", "expected a file name",
     "Append '<CLOCK_MONOTONIC us> <request hex>' to FILE for each request to these meters.",
     nullptr},
    {"static", nullptr, &Settings::fixed, 0, 0, nullptr, nullptr,
     "Hold the measured value at half of full scale.", nullptr},
};
// clang-format on

const Option *optionForCommand(const char *word)
{
    for (const Option &o : Options)
        if (o.command && !strcmp(o.command, word))
            return &o;
    return nullptr;
}

Simulator::Simulator(const Settings &s, FILE *logFile) : settings(s), log(logFile)
{
    // Control only from a pipe or file: reading a terminal would stop a
    // backgrounded sim with SIGTTIN
    control = fcntl(STDIN_FILENO, F_GETFL) >= 0 && !isatty(STDIN_FILENO);

    for (long address : settings.addresses) {
        units.push_back({address, modbus_mapping_new(0, 0, sim::RegisterCount, 0), {}});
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

bool Simulator::makeLink()
{
    if (settings.link.empty())
        return true;
    // Checked again at each plug: the path may have changed hands
    if (const char *why = linkRefusal(settings.link)) {
        fprintf(stderr, "acmeter-sim: %s: %s\n", settings.link.c_str(), why);
        return false;
    }
    // rename() replaces the link in one step: a reader never sees it
    // missing. The temporary name is one nobody holds: symlink() never
    // overwrites, so another's file of that name is never touched.
    for (int k = 0; k < 100; k++) {
        const std::string tmp =
            settings.link + ".tmp" + std::to_string(getpid()) + (k ? "." + std::to_string(k) : "");
        if (symlink(path.c_str(), tmp.c_str()) < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        if (rename(tmp.c_str(), settings.link.c_str()) < 0) {
            const int err = errno;
            unlink(tmp.c_str());
            errno = err;
            break;
        }
        return true;
    }
    fprintf(stderr, "acmeter-sim: %s: %s\n", settings.link.c_str(), strerror(errno));
    return false;
}

// The link goes only while it still names this pty: another's file at the
// path is left alone
void Simulator::removeLink()
{
    if (!settings.link.empty() && linkTarget(settings.link) == path)
        unlink(settings.link.c_str());
}

// A reader context is cheap; a fresh one forgets libmodbus's RTU rule that
// the message after a request for another address is that meter's answer:
// on a point-to-point line nobody answers it, and the rule would swallow the
// master's next request.
void Simulator::newReader()
{
    if (reader)
        modbus_free(reader);
    reader = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(reader, units.front().address);
    modbus_set_socket(reader, master);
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
    writer = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(writer, units.front().address);
    modbus_set_socket(writer, pair[0]);
    // libmodbus sleeps this long before some exception answers
    modbus_set_response_timeout(writer, 0, 1);
    return plug();
}

bool Simulator::plug()
{
    struct termios tios;
    char name[256];

    // Raw, or the line discipline would eat or translate bytes such as
    // 0x03, 0x0D and 0x11
    memset(&tios, 0, sizeof(tios));
    cfmakeraw(&tios);
    cfsetspeed(&tios, B9600);
    if (openpty(&master, &slaveFd, name, &tios, NULL) < 0) {
        fprintf(stderr, "acmeter-sim: openpty: %s\n", strerror(errno));
        return false;
    }
    // slaveFd stays open, never read: without it every client close would
    // hang up the master and make it read EIO
    setFlags(master, O_NONBLOCK);
    setFlags(slaveFd, 0);
    path = name;
    unread = 0;
    newReader();
    if (!makeLink())
        return false;
    printf("PORT %s\n", name);
    fflush(stdout);
    return true;
}

// As an unplugged USB adapter: the device node vanishes and whoever has it
// open gets a hang-up
void Simulator::unplug()
{
    if (master >= 0)
        close(master);
    if (slaveFd >= 0)
        close(slaveFd);
    master = slaveFd = -1;
    if (reader)
        modbus_set_socket(reader, -1);
    queue.clear();
    lineFreeAt = 0;
    removeLink();
}

void Simulator::push(int64_t due, const uint8_t *b, int n)
{
    auto at = std::upper_bound(queue.begin(), queue.end(), due,
                               [](int64_t d, const Chunk &c) { return d < c.due; });

    queue.insert(at, Chunk{due, std::vector<uint8_t>(b, b + n)});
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
            c.rate = settings.pace ? lineRate(slaveFd) : LineRate{};
        }
        // Every byte whose time has come, in one write: at high rates the
        // loop wakes up less often than a character lasts
        while (n > c.sent && c.byteDue(n - 1) > now)
            --n;
        // A full pty buffer means nobody reads: the bytes are lost, as on a
        // line
        (void)!write(master, c.bytes.data() + c.sent, n - c.sent);
        c.sent = n;
        if (c.sent < c.bytes.size())
            return;
        lineFreeAt = c.byteDue(c.sent);
        queue.erase(queue.begin());
    }
}

// Bytes left unread on the slave side would greet the next program that
// opens the port; a real port drops them when nobody has it open
void Simulator::dropStale(int64_t now)
{
    int n = 0;

    if (slaveFd < 0 || ioctl(slaveFd, FIONREAD, &n) < 0)
        return;
    if (n == 0 || n != unread) {
        unread = n;
        unreadSince = now;
    } else if (now - unreadSince > StaleUs) {
        tcflush(slaveFd, TCIFLUSH);
        unread = 0;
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

// The meter a control line names by its address; the first without one
Simulator::Unit *Simulator::meterNamed(const char *address)
{
    if (!address)
        return &units.front();
    std::optional<long> a = parseNumber(address, 1, 247);
    return a ? unitFor(*a) : nullptr;
}

// libmodbus reads a request for another address to its end and hands it
// back unchecked, with 0 for its length: a request for one of the other
// meters is taken from there, once its length and CRC say it is whole.
void Simulator::foreignRequest(const uint8_t *req)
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
        request(req, len);
}

void Simulator::request(const uint8_t *req, int len)
{
    logRequest(nowUs(), req, len);
    if (settings.silent)
        return;
    // A broadcast reaches every meter
    for (Unit &u : units)
        if (req[0] == MODBUS_BROADCAST_ADDRESS || req[0] == u.address)
            reply(u, req, len);
}

void Simulator::reply(Unit &unit, const uint8_t *req, int len)
{
    int64_t now = nowUs();
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    int code, n;
    sim::Meter &meter = unit.meter;

    meter.update(now);
    if (settings.exception)
        code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    else if (req[1] != MODBUS_FC_READ_HOLDING_REGISTERS &&
             req[1] != MODBUS_FC_WRITE_SINGLE_REGISTER &&
             req[1] != MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
        code = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    else
        code = meter.check(req, len);

    if (code)
        modbus_reply_exception(writer, req, code);
    else if (modbus_reply(writer, req, len, unit.map) >= 0)
        meter.written(req, len);

    n = read(pair[1], rsp, sizeof(rsp));
    // Broadcasts are applied but never answered
    if (n <= 0 || req[0] == MODBUS_BROADCAST_ADDRESS)
        return;

    answerCount++;
    if (settings.corruptEvery > 0 && answerCount % settings.corruptEvery == 0)
        rsp[n - 1] ^= 0xFF;
    now += settings.delayMs * 1000LL;
    if (settings.split && n > 1) {
        push(now, rsp, n / 2);
        push(now + SplitGapUs, rsp + n / 2, n - n / 2);
    } else {
        push(now, rsp, n);
    }
}

// A set measured register stays as set until unset
void Simulator::setRegister(Unit &unit, int reg, long v)
{
    unit.map->tab_registers[reg] = (uint16_t)v;
    unit.meter.frozen[reg] = reg >= sim::Value;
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

    if (!cmd)
        return false;
    if ((option = optionForCommand(cmd))) {
        // A switch wants on or off here; its bare option means on
        err = a || !std::holds_alternative<bool Settings::*>(option->field)
            ? setField(settings, *option, a)
            : "expected on or off";
        if (!err && option->changed)
            option->changed(*this);
    } else if (!strcmp(cmd, "set")) {
        std::optional<long> reg = parseNumber(a, 0, sim::RegisterCount - 1);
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
        std::optional<long> reg = parseNumber(a, 0, sim::RegisterCount - 1);
        Unit *unit = meterNamed(b);
        if (!reg) {
            err = "no such register";
        } else if (!unit) {
            err = "no such meter";
        } else {
            unit->meter.frozen[*reg] = false;
            unit->meter.update(nowUs());
        }
    } else if (!strcmp(cmd, "unplug")) {
        if (master < 0)
            err = "not plugged";
        else
            unplug();
    } else if (!strcmp(cmd, "plug")) {
        if (master >= 0)
            err = "already plugged";
        else if (!plug())
            err = "cannot make a pty";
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
        else if (master < 0)
            err = "not plugged";
        else if (write(master, raw, n) != n)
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

void Simulator::run()
{
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];

    for (;;) {
        int64_t now = nowUs();
        int64_t wait = TickUs;
        int fd = master;
        struct timeval tv;
        fd_set set;
        int rc;

        if (!queue.empty())
            wait = std::clamp<int64_t>(nextSendAt() - now, 0, wait);
        tv.tv_sec = wait / 1000000;
        tv.tv_usec = wait % 1000000;

        FD_ZERO(&set);
        FD_SET(signalPipe[0], &set);
        if (control)
            FD_SET(STDIN_FILENO, &set);
        if (fd >= 0)
            FD_SET(fd, &set);
        rc = select(std::max(fd, signalPipe[0]) + 1, &set, NULL, NULL, &tv);
        if (rc < 0 && errno != EINTR) {
            fprintf(stderr, "acmeter-sim: select: %s\n", strerror(errno));
            return;
        }
        if (rc > 0 && FD_ISSET(signalPipe[0], &set))
            return;
        if (rc > 0 && control && FD_ISSET(STDIN_FILENO, &set) && readControl())
            return;

        // The command may have replaced the pty under the same fd number
        if (rc > 0 && fd >= 0 && fd == master && FD_ISSET(fd, &set)) {
            rc = modbus_receive(reader, req);
            if (rc > 0) {
                request(req, rc);
            } else if (rc == 0) {
                foreignRequest(req);
                newReader();
            } else
                drain(fd);   // drop the rest of a broken frame
        }

        now = nowUs();
        if (master >= 0) {
            sendDue(now);
            dropStale(now);
        }
        for (Unit &u : units)
            u.meter.update(now);
    }
}

// ---------------------------------------------------------------------------
// The command line

int usageError(const QString &message)
{
    fprintf(stderr, "acmeter-sim: %s\n", qPrintable(message));
    return 2;
}

QString helpText(const QCommandLineParser &parser)
{
    const auto item = [](const QString &command, const QString &what) {
        return QStringLiteral("    %1 %2\n").arg(command, -18).arg(what);
    };
    QString commands;
    for (const Option &o : Options) {
        if (o.command)
            commands += item(QString::fromLatin1(o.command) + QLatin1Char(' ') +
                                 QString::fromLatin1(o.valueName ? o.valueName : "on|off"),
                             QStringLiteral("as --") + QString::fromLatin1(o.name));
    }
    // Qt names the program by argv[0], or a placeholder without an
    // application object: the usage line is ours
    return QStringLiteral("Usage: acmeter-sim [options]\n") +
        parser.helpText().section(QLatin1Char('\n'), 1) +
        QStringLiteral("\nControl lines:\n"
                       "  When stdin is a pipe or a file, each line is a command, answered with\n"
                       "  OK or ERR <reason> on stdout.\n") +
        commands +
        item(QStringLiteral("set REG VALUE [N]"),
             QStringLiteral("store a raw 16-bit value (in the meter at address N)")) +
        item(QString(), QStringLiteral("(21..25 then stay as set until unset)")) +
        item(QStringLiteral("unset REG [N]"), QStringLiteral("let the model update REG again")) +
        item(QStringLiteral("unplug"), QStringLiteral("close the pty as a pulled adapter would")) +
        item(QStringLiteral("plug"), QStringLiteral("make a fresh pty, print a new PORT line")) +
        item(QStringLiteral("send HEX"), QStringLiteral("write these raw bytes on the line")) +
        item(QStringLiteral("quit"), QStringLiteral("stop")) +
        QStringLiteral("\nStops on SIGINT, SIGTERM, SIGHUP or quit, and removes the link.\n");
}

// Fills settings from the command line. Returns the exit status when the
// program is to end here (help, version, bad usage), else -1.
int parseCommandLine(int argc, char **argv, Settings &settings)
{
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    QStringList args;

    parser.setApplicationDescription(
        QStringLiteral("A simulated AC panel meter: a Modbus RTU server on a pseudo-terminal.\n"
                       "The first line on stdout, PORT /dev/pts/N, names the port to open."));
    parser.addOption(help);
    parser.addOption(version);
    for (const Option &o : Options) {
        QString text = QString::fromUtf8(o.help);
        if (std::holds_alternative<long Settings::*>(o.field))
            text += QStringLiteral(" %1..%2, default %3.")
                        .arg(o.min)
                        .arg(o.max)
                        .arg(Settings{}.*std::get<long Settings::*>(o.field));
        if (auto list = std::get_if<std::vector<long> Settings::*>(&o.field))
            text += QStringLiteral(" Each %1..%2, default %3.")
                        .arg(o.min)
                        .arg(o.max)
                        .arg((Settings{}.*(*list)).front());
        if (o.command)
            text +=
                QStringLiteral(" Control line: %1 %2.")
                    .arg(QString::fromLatin1(o.command),
                         o.valueName ? QString::fromLatin1(o.valueName) : QStringLiteral("on|off"));
        parser.addOption(
            QCommandLineOption(QString::fromLatin1(o.name), text,
                               o.valueName ? QString::fromLatin1(o.valueName) : QString()));
    }

    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(args))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        fputs(qPrintable(helpText(parser)), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        printf("acmeter-sim %s\n", ACMETER_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'")
                              .arg(parser.positionalArguments().constFirst()));

    for (const Option &o : Options) {
        const QString name = QString::fromLatin1(o.name);
        if (!parser.isSet(name))
            continue;
        const QByteArray value = parser.value(name).toLocal8Bit();
        const bool flag = std::holds_alternative<bool Settings::*>(o.field);
        if (const char *why = setField(settings, o, flag ? nullptr : value.constData())) {
            if (std::holds_alternative<long Settings::*>(o.field) ||
                std::holds_alternative<std::vector<long> Settings::*>(o.field))
                return usageError(QStringLiteral("--%1: %2 (%3..%4), not '%5'")
                                      .arg(name, QString::fromLatin1(why))
                                      .arg(o.min)
                                      .arg(o.max)
                                      .arg(QString::fromLocal8Bit(value)));
            return usageError(QStringLiteral("--%1: %2").arg(name, QString::fromLatin1(why)));
        }
    }
    // Before anything is made: a path that is not ours is refused untouched
    if (!settings.link.empty())
        if (const char *why = linkRefusal(settings.link))
            return usageError(QStringLiteral("--link: %1: %2")
                                  .arg(QString::fromStdString(settings.link), QString::fromUtf8(why)));
    return -1;
}

}   // namespace

int main(int argc, char **argv)
{
    Settings settings;
    FILE *log = nullptr;
    int rc = parseCommandLine(argc, argv, settings);

    if (rc >= 0)
        return rc;

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        perror("acmeter-sim: pipe");
        return 1;
    }
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    if (!settings.log.empty() && !(log = fopen(settings.log.c_str(), "a"))) {
        fprintf(stderr, "acmeter-sim: %s: %s\n", settings.log.c_str(), strerror(errno));
        return 1;
    }

    {
        Simulator sim(settings, log);
        if (sim.start())
            sim.run();
        else
            rc = 1;
    }
    if (log)
        fclose(log);
    return rc < 0 ? 0 : rc;
}
