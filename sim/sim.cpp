/*
 * acmeter-sim: a simulated AC panel meter, Modbus RTU server on a
 * pseudo-terminal. libmodbus does all framing and CRC work; answers pass
 * through a socketpair so that faults can be applied on their way out.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include "meter.h"

#define SIM_SPLIT_GAP 150000 /* us between the two parts of a split answer */
#define SIM_TICK 100000      /* us between model updates while idle */
#define SIM_STALE 1000000    /* us before unread answers are dropped */

struct sim_chunk_t {
    int64_t due;
    std::vector<uint8_t> b;
};

struct sim_t {
    const char *link;
    int addr; /* our Modbus address */
    bool silent, split, exception;
    int corrupt, delay;
    unsigned long nb_answers;
    FILE *log;

    int master, slave_fd; /* pty ends, -1 while unplugged */
    std::string path;
    modbus_t *in, *out;
    int pair[2];
    modbus_mapping_t *map;
    sim_meter_t meter;
    std::vector<sim_chunk_t> queue;

    bool control;
    std::string line;

    int inq;
    int64_t inq_since;
};

static int sim_sig_pipe[2];

static int64_t sim_now(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void sim_on_signal(int)
{
    int saved = errno;

    (void)!write(sim_sig_pipe[1], "x", 1);
    errno = saved;
}

static int sim_set_flags(int fd, int fl)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | fl) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0
        ? -1
        : 0;
}

static void sim_drain(int fd)
{
    uint8_t b[256];

    while (read(fd, b, sizeof(b)) > 0)
        ;
}

static int sim_link(sim_t *s)
{
    std::string tmp;

    if (!s->link)
        return 0;
    /* rename() replaces the link in one step: a reader never sees it missing */
    tmp = std::string(s->link) + ".tmp";
    unlink(tmp.c_str());
    if (symlink(s->path.c_str(), tmp.c_str()) < 0 || rename(tmp.c_str(), s->link) < 0) {
        fprintf(stderr, "acmeter-sim: %s: %s\n", s->link, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

/* A reader context is cheap; a fresh one forgets libmodbus's RTU rule that
   the message after a request for another address is that meter's answer:
   on a point-to-point line nobody answers it, and the rule would swallow the
   master's next request. */
static void sim_reader(sim_t *s)
{
    if (s->in)
        modbus_free(s->in);
    s->in = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(s->in, s->addr);
    modbus_set_socket(s->in, s->master);
    /* Only called once select() saw data; never block on a stray wake-up */
    modbus_set_indication_timeout(s->in, 0, 100000);
}

static int sim_plug(sim_t *s)
{
    struct termios tios;
    char name[256];

    /* Raw, or the line discipline would eat or translate bytes such as
       0x03, 0x0D and 0x11 */
    memset(&tios, 0, sizeof(tios));
    cfmakeraw(&tios);
    cfsetspeed(&tios, B9600);
    if (openpty(&s->master, &s->slave_fd, name, &tios, NULL) < 0) {
        fprintf(stderr, "acmeter-sim: openpty: %s\n", strerror(errno));
        return -1;
    }
    /* slave_fd stays open, never read: without it every client close would
       hang up the master and make it read EIO */
    sim_set_flags(s->master, O_NONBLOCK);
    sim_set_flags(s->slave_fd, 0);
    s->path = name;
    s->inq = 0;
    sim_reader(s);
    if (sim_link(s) < 0)
        return -1;
    printf("PORT %s\n", name);
    fflush(stdout);
    return 0;
}

/* As an unplugged USB adapter: the device node vanishes and whoever has it
   open gets a hang-up */
static void sim_unplug(sim_t *s)
{
    if (s->master >= 0)
        close(s->master);
    if (s->slave_fd >= 0)
        close(s->slave_fd);
    s->master = s->slave_fd = -1;
    modbus_set_socket(s->in, -1);
    s->queue.clear();
    if (s->link)
        unlink(s->link);
}

static void sim_push(sim_t *s, int64_t due, const uint8_t *b, int n)
{
    auto at = std::upper_bound(s->queue.begin(), s->queue.end(), due,
                               [](int64_t d, const sim_chunk_t &c) { return d < c.due; });

    s->queue.insert(at, sim_chunk_t{due, std::vector<uint8_t>(b, b + n)});
}

static void sim_send_due(sim_t *s, int64_t now)
{
    while (!s->queue.empty() && s->queue.front().due <= now) {
        const std::vector<uint8_t> &b = s->queue.front().b;

        /* A full pty buffer means nobody reads: the bytes are lost, as on a
           line */
        (void)!write(s->master, b.data(), b.size());
        s->queue.erase(s->queue.begin());
    }
}

/* Bytes left unread on the slave side would greet the next program that
   opens the port; a real port drops them when nobody has it open */
static void sim_stale(sim_t *s, int64_t now)
{
    int n = 0;

    if (s->slave_fd < 0 || ioctl(s->slave_fd, FIONREAD, &n) < 0)
        return;
    if (n == 0 || n != s->inq) {
        s->inq = n;
        s->inq_since = now;
    } else if (now - s->inq_since > SIM_STALE) {
        tcflush(s->slave_fd, TCIFLUSH);
        s->inq = 0;
    }
}

static void sim_log(sim_t *s, int64_t now, const uint8_t *req, int len)
{
    int i;

    if (!s->log)
        return;
    fprintf(s->log, "%lld ", (long long)now);
    for (i = 0; i < len; i++)
        fprintf(s->log, "%02X", req[i]);
    fputc('\n', s->log);
    fflush(s->log);
}

static void sim_request(sim_t *s, const uint8_t *req, int len)
{
    int64_t now = sim_now();
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    int code, n;

    sim_log(s, now, req, len);
    if (s->silent)
        return;

    sim_meter_update(&s->meter, now);
    if (s->exception)
        code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    else if (req[1] != MODBUS_FC_READ_HOLDING_REGISTERS &&
             req[1] != MODBUS_FC_WRITE_SINGLE_REGISTER &&
             req[1] != MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
        code = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    else
        code = sim_meter_check(&s->meter, req, len);

    if (code)
        modbus_reply_exception(s->out, req, code);
    else if (modbus_reply(s->out, req, len, s->map) >= 0)
        sim_meter_written(&s->meter, req, len);

    n = read(s->pair[1], rsp, sizeof(rsp));
    /* Broadcasts are applied but never answered */
    if (n <= 0 || req[0] == MODBUS_BROADCAST_ADDRESS)
        return;

    s->nb_answers++;
    if (s->corrupt > 0 && s->nb_answers % s->corrupt == 0)
        rsp[n - 1] ^= 0xFF;
    now += s->delay * 1000LL;
    if (s->split && n > 1) {
        sim_push(s, now, rsp, n / 2);
        sim_push(s, now + SIM_SPLIT_GAP, rsp + n / 2, n - n / 2);
    } else {
        sim_push(s, now, rsp, n);
    }
}

static int sim_number(const char *a, long min, long max, long *v)
{
    char *end;
    bool hex = a && (a[0] == '0' && (a[1] == 'x' || a[1] == 'X'));

    if (!a || !*a)
        return -1;
    errno = 0;
    *v = strtol(a, &end, hex ? 16 : 10);
    return errno || *end || *v < min || *v > max ? -1 : 0;
}

static const char *sim_switch(const char *a, bool *flag)
{
    if (a && !strcmp(a, "on"))
        *flag = true;
    else if (a && !strcmp(a, "off"))
        *flag = false;
    else
        return "expected on or off";
    return NULL;
}

/* A set measured register stays as set until unset */
static void sim_set(sim_t *s, int reg, long v)
{
    s->map->tab_registers[reg] = (uint16_t)v;
    s->meter.frozen[reg] = reg >= SIM_VALUE;
    sim_meter_update(&s->meter, sim_now());
}

/* Returns 1 on quit */
static int sim_command(sim_t *s, char *line)
{
    char *save;
    char *cmd = strtok_r(line, " \t\r", &save);
    char *a = strtok_r(NULL, " \t\r", &save);
    char *b = strtok_r(NULL, " \t\r", &save);
    const char *err = NULL;
    long reg, v;

    if (!cmd)
        return 0;
    if (!strcmp(cmd, "silent")) {
        err = sim_switch(a, &s->silent);
    } else if (!strcmp(cmd, "split")) {
        err = sim_switch(a, &s->split);
    } else if (!strcmp(cmd, "exception")) {
        err = sim_switch(a, &s->exception);
    } else if (!strcmp(cmd, "corrupt")) {
        if (sim_number(a, 0, 1000000, &v) < 0) {
            err = "expected a count, 0 for off";
        } else {
            s->corrupt = v;
            s->nb_answers = 0;
        }
    } else if (!strcmp(cmd, "delay")) {
        if (sim_number(a, 0, 600000, &v) < 0)
            err = "expected milliseconds";
        else
            s->delay = v;
    } else if (!strcmp(cmd, "set")) {
        if (sim_number(a, 0, SIM_NB_REGS - 1, &reg) < 0)
            err = "no such register";
        else if (sim_number(b, -32768, 65535, &v) < 0)
            err = "expected a 16-bit value";
        else
            sim_set(s, reg, v);
    } else if (!strcmp(cmd, "unset")) {
        if (sim_number(a, 0, SIM_NB_REGS - 1, &reg) < 0) {
            err = "no such register";
        } else {
            s->meter.frozen[reg] = false;
            sim_meter_update(&s->meter, sim_now());
        }
    } else if (!strcmp(cmd, "unplug")) {
        if (s->master < 0)
            err = "not plugged";
        else
            sim_unplug(s);
    } else if (!strcmp(cmd, "plug")) {
        if (s->master >= 0)
            err = "already plugged";
        else if (sim_plug(s) < 0)
            err = "cannot make a pty";
    } else if (!strcmp(cmd, "send")) {
        /* Raw bytes on the line, as noise or a stray device would put them */
        uint8_t raw[256];
        int n = 0;
        for (const char *p = a; p && p[0] && p[1] && n < (int)sizeof(raw); p += 2) {
            char pair[3] = {p[0], p[1], 0};
            char *end;
            raw[n++] = (uint8_t)strtoul(pair, &end, 16);
            if (*end)
                n = -1000;
        }
        if (n <= 0 || (a && strlen(a) % 2))
            err = "expected hex bytes";
        else if (s->master < 0)
            err = "not plugged";
        else if (write(s->master, raw, n) != n)
            err = "write failed";
    } else if (!strcmp(cmd, "quit")) {
        printf("OK\n");
        fflush(stdout);
        return 1;
    } else {
        err = "unknown command";
    }

    if (err)
        printf("ERR %s\n", err);
    else
        printf("OK\n");
    fflush(stdout);
    return 0;
}

/* Returns 1 on quit */
static int sim_control(sim_t *s)
{
    char b[512];
    size_t eol;
    ssize_t n = read(STDIN_FILENO, b, sizeof(b));

    if (n <= 0) {
        /* End of input only ends control, not the meter */
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            s->control = false;
        return 0;
    }
    s->line.append(b, n);
    while ((eol = s->line.find('\n')) != std::string::npos) {
        std::string cmd = s->line.substr(0, eol);

        s->line.erase(0, eol + 1);
        if (sim_command(s, cmd.data()))
            return 1;
    }
    return 0;
}

static void sim_loop(sim_t *s)
{
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];

    for (;;) {
        int64_t now = sim_now();
        int64_t wait = SIM_TICK;
        int fd = s->master;
        struct timeval tv;
        fd_set set;
        int rc;

        if (!s->queue.empty())
            wait = std::clamp<int64_t>(s->queue.front().due - now, 0, wait);
        tv.tv_sec = wait / 1000000;
        tv.tv_usec = wait % 1000000;

        FD_ZERO(&set);
        FD_SET(sim_sig_pipe[0], &set);
        if (s->control)
            FD_SET(STDIN_FILENO, &set);
        if (fd >= 0)
            FD_SET(fd, &set);
        rc = select(std::max(fd, sim_sig_pipe[0]) + 1, &set, NULL, NULL, &tv);
        if (rc < 0 && errno != EINTR) {
            fprintf(stderr, "acmeter-sim: select: %s\n", strerror(errno));
            return;
        }
        if (rc > 0 && FD_ISSET(sim_sig_pipe[0], &set))
            return;
        if (rc > 0 && s->control && FD_ISSET(STDIN_FILENO, &set) && sim_control(s))
            return;

        /* The command may have replaced the pty under the same fd number */
        if (rc > 0 && fd >= 0 && fd == s->master && FD_ISSET(fd, &set)) {
            rc = modbus_receive(s->in, req);
            if (rc > 0)
                sim_request(s, req, rc);
            else if (rc == 0)
                sim_reader(s);
            else
                sim_drain(fd); /* drop the rest of a broken frame */
        }

        now = sim_now();
        if (s->master >= 0) {
            sim_send_due(s, now);
            sim_stale(s, now);
        }
        sim_meter_update(&s->meter, now);
    }
}

static void sim_usage(FILE *f)
{
    fprintf(f,
            "usage: acmeter-sim [options]\n"
            "  --link PATH          keep a symlink to the pty at PATH\n"
            "  --address N          Modbus address, 1..247 (default 1)\n"
            "  --silent             receive but never answer\n"
            "  --corrupt-every N    break the CRC of every Nth answer\n"
            "  --split              send each answer in two parts, 150 ms apart\n"
            "  --delay MS           wait MS milliseconds before answering\n"
            "  --exception          answer everything with exception 04\n"
            "  --log FILE           append each received request to FILE\n"
            "  --static             hold the measured value at half scale\n"
            "Control lines on a non-terminal stdin: silent on|off, corrupt N,\n"
            "split on|off, delay MS, exception on|off, set REG VALUE, unset REG,\n"
            "unplug, plug, quit.\n");
}

int main(int argc, char **argv)
{
    static const struct option opts[] = {{"link", required_argument, NULL, 'L'},
                                         {"address", required_argument, NULL, 'a'},
                                         {"silent", no_argument, NULL, 's'},
                                         {"corrupt-every", required_argument, NULL, 'c'},
                                         {"split", no_argument, NULL, 'p'},
                                         {"delay", required_argument, NULL, 'd'},
                                         {"exception", no_argument, NULL, 'e'},
                                         {"log", required_argument, NULL, 'l'},
                                         {"static", no_argument, NULL, 'S'},
                                         {"help", no_argument, NULL, 'h'},
                                         {NULL, 0, NULL, 0}};
    sim_t s{};
    const char *log = NULL;
    bool fixed = false;
    long v;
    int c, rc;

    s.addr = 1;
    s.master = s.slave_fd = -1;
    s.pair[0] = s.pair[1] = -1;
    while ((c = getopt_long(argc, argv, "", opts, NULL)) != -1) {
        switch (c) {
        case 'L':
            s.link = optarg;
            break;
        case 'a':
            if (sim_number(optarg, 1, 247, &v) < 0) {
                fprintf(stderr, "acmeter-sim: --address wants 1..247\n");
                return 2;
            }
            s.addr = v;
            break;
        case 's':
            s.silent = true;
            break;
        case 'c':
            if (sim_number(optarg, 0, 1000000, &v) < 0) {
                fprintf(stderr, "acmeter-sim: --corrupt-every wants a count\n");
                return 2;
            }
            s.corrupt = v;
            break;
        case 'p':
            s.split = true;
            break;
        case 'd':
            if (sim_number(optarg, 0, 600000, &v) < 0) {
                fprintf(stderr, "acmeter-sim: --delay wants milliseconds\n");
                return 2;
            }
            s.delay = v;
            break;
        case 'e':
            s.exception = true;
            break;
        case 'l':
            log = optarg;
            break;
        case 'S':
            fixed = true;
            break;
        case 'h':
            sim_usage(stdout);
            return 0;
        default:
            sim_usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        sim_usage(stderr);
        return 2;
    }

    if (pipe2(sim_sig_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        perror("acmeter-sim: pipe");
        return 1;
    }
    struct sigaction sa { };
    sa.sa_handler = sim_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    if (log && !(s.log = fopen(log, "a"))) {
        fprintf(stderr, "acmeter-sim: %s: %s\n", log, strerror(errno));
        return 1;
    }
    /* Control only from a pipe or file: reading a terminal would stop a
       backgrounded sim with SIGTTIN */
    s.control = fcntl(STDIN_FILENO, F_GETFL) >= 0 && !isatty(STDIN_FILENO);

    s.map = modbus_mapping_new(0, 0, SIM_NB_REGS, 0);
    sim_meter_init(&s.meter, s.map->tab_registers, fixed, sim_now());

    /* The writer context only builds answers into the socketpair */
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s.pair) < 0 ||
        sim_set_flags(s.pair[1], O_NONBLOCK) < 0) {
        perror("acmeter-sim: socketpair");
        return 1;
    }
    s.out = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(s.out, s.addr);
    modbus_set_socket(s.out, s.pair[0]);
    /* libmodbus sleeps this long before some exception answers */
    modbus_set_response_timeout(s.out, 0, 1);

    rc = sim_plug(&s) < 0 ? 1 : 0;
    if (rc == 0)
        sim_loop(&s);

    sim_unplug(&s);
    modbus_free(s.in);
    modbus_free(s.out);
    modbus_mapping_free(s.map);
    close(s.pair[0]);
    close(s.pair[1]);
    if (s.log)
        fclose(s.log);
    return rc;
}
