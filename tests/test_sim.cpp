/*
 * acmeter-sim driven the way the app drives a meter: the real program as a
 * child process, its real pseudo-terminal, a real libmodbus RTU client.
 */
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ACMETER_SIM_PATH
#error "ACMETER_SIM_PATH must name the acmeter-sim binary"
#endif

namespace {

const int kNbRegs = 26;

/* Start settings as raw registers; 21..25 with --static: 50.0 A of the
   100-5 range, no alarm, 12.0 mA */
const uint16_t kStart[kNbRegs] = {0,    800, 0x00F6, 10, 0, 100, 10, 10, 8, 50,  0, 0,   0,
                                  1000, 0,   1,      3,  0, 0,   0,  30, 0, 500, 0, 120, 0};

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int32_t s32(const uint16_t *r)
{
    return static_cast<int32_t>(static_cast<uint32_t>(r[0]) << 16 | r[1]);
}

/* The simulator as a child: control lines to its stdin, replies from its
   stdout */
class Sim {
public:
    explicit Sim(const std::vector<std::string> &args = {})
    {
        int in[2], out[2];

        signal(SIGPIPE, SIG_IGN);
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            std::vector<char *> argv{const_cast<char *>(ACMETER_SIM_PATH)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        std::string first = line(3000);
        if (first.rfind("PORT ", 0) == 0)
            port = first.substr(5);
        else
            ADD_FAILURE() << "no PORT line, got '" << first << "'";
    }

    ~Sim()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (wait_exit(1000) == -1) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (to_ >= 0)
            close(to_);
        close(from_);
    }

    /* Sends one control line; returns its OK / ERR reply */
    std::string command(const std::string &cmd)
    {
        std::string l = cmd + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "write failed";
        for (;;) {
            l = line(3000);
            if (l.rfind("PORT ", 0) == 0)
                port = l.substr(5);
            else
                return l;
        }
    }

    void close_input()
    {
        close(to_);
        to_ = -1;
    }

    /* Exit status once the child has exited, -1 if it is still running */
    int wait_exit(int ms)
    {
        int status;
        for (int i = 0; i < ms / 10; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            sleep_ms(10);
        }
        return -1;
    }

    pid_t pid = -1;
    std::string port;

private:
    std::string line(int ms)
    {
        int64_t end = now_us() + ms * 1000LL;
        size_t eol;

        while ((eol = buf_.find('\n')) == std::string::npos) {
            pollfd p{from_, POLLIN, 0};
            char b[256];
            int left = static_cast<int>((end - now_us()) / 1000);
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return "";
            ssize_t n = read(from_, b, sizeof(b));
            if (n <= 0)
                return "";
            buf_.append(b, n);
        }
        std::string l = buf_.substr(0, eol);
        buf_.erase(0, eol + 1);
        return l;
    }

    int to_ = -1, from_ = -1;
    std::string buf_;
};

struct ModbusClose {
    void operator()(modbus_t *c) const
    {
        modbus_close(c);
        modbus_free(c);
    }
};
using Client = std::unique_ptr<modbus_t, ModbusClose>;

Client open_client(const std::string &path, int slave = 1, int timeout_ms = 1000)
{
    modbus_t *c = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    if (!c)
        return nullptr;
    modbus_set_slave(c, slave);
    modbus_set_response_timeout(c, timeout_ms / 1000, timeout_ms % 1000 * 1000);
    if (modbus_connect(c) < 0) {
        modbus_free(c);
        return nullptr;
    }
    return Client(c);
}

/* 0 when all nb registers arrived, else libmodbus's errno */
int read_regs(modbus_t *c, int addr, int nb, uint16_t *dest)
{
    errno = 0;
    return modbus_read_registers(c, addr, nb, dest) == nb ? 0 : errno;
}

int write_reg(modbus_t *c, int addr, uint16_t v)
{
    errno = 0;
    return modbus_write_register(c, addr, v) == 1 ? 0 : errno;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    return lines;
}

struct TempDir {
    TempDir()
    {
        char t[] = "/tmp/acmeter-sim-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(Sim, StartsWithPlausibleSettings)
{
    Sim sim({"--static"});
    ASSERT_FALSE(sim.port.empty());
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    uint16_t r[kNbRegs];
    ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0) << modbus_strerror(errno);
    for (int i = 0; i < kNbRegs; i++)
        EXPECT_EQ(r[i], kStart[i]) << "register " << i;

    /* All 26 in one answer: address, function, count, 52 data bytes, CRC */
    const uint8_t req[] = {1, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, 0, kNbRegs};
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(req)), 0);
    EXPECT_EQ(modbus_receive_confirmation(c.get(), rsp), 57);
}

TEST(Sim, WrittenSettingsReadBack)
{
    /* In write order: the input type goes before the range index it allows */
    const struct {
        int reg;
        uint16_t value;
    } writes[] = {
        {0, 0x0001}, {1, 0x2345}, {2, 0x00FB}, {3, 99},  {4, 0xFFFF},  {5, 0xFF38},
        {6, 99},     {7, 0},      {8, 100},    {9, 100}, {10, 0xFFFF}, {11, 0xFC18},
        {12, 0},     {13, 5000},  {15, 0},     {17, 1},  {16, 5},      {20, 60},
    };
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    uint16_t want[kNbRegs];
    std::copy(std::begin(kStart), std::end(kStart), want);
    for (const auto &w : writes) {
        ASSERT_EQ(write_reg(c.get(), w.reg, w.value), 0) << "register " << w.reg;
        want[w.reg] = w.value;

        uint16_t r[kNbRegs];
        ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
        for (int i = 0; i <= 20; i++)
            EXPECT_EQ(r[i], want[i]) << "register " << i << " after writing " << w.reg;
    }
}

TEST(Sim, AlarmPointWrittenInTwoHalvesReadsBackAsOneValue)
{
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    for (int32_t v : {-19999, 99999, 1200, -1}) {
        uint32_t u = static_cast<uint32_t>(v);
        ASSERT_EQ(write_reg(c.get(), 0, u >> 16), 0);
        ASSERT_EQ(write_reg(c.get(), 1, u & 0xFFFF), 0);
        uint16_t r[2];
        ASSERT_EQ(read_regs(c.get(), 0, 2, r), 0);
        EXPECT_EQ(s32(r), v);
    }
}

TEST(Sim, InputTypeAndRangeSelectFullScale)
{
    /* Measured value with --static is half of full scale, in tenths while
       dp is 1 */
    const struct {
        int reg;
        uint16_t value;
        int err;
        uint16_t range, input;
        int32_t shown;
    } steps[] = {
        {16, 12, 0, 12, 0, 5000},       /* 1000-5 */
        {17, 1, 0, 5, 1, 3300},         /* voltage: range clamped to 660V */
        {16, 6, EMBXILVAL, 5, 1, 3300}, /* no seventh voltage range */
        {16, 2, 0, 2, 1, 625},          /* 125V */
        {17, 0, 0, 2, 0, 250},          /* current again: 50-5 */
        {17, 2, EMBXILVAL, 2, 0, 250},  /* no third input type */
        {16, 16, EMBXILVAL, 2, 0, 250}, /* no seventeenth current range */
        {15, 0, 0, 2, 0, 25},           /* dp 0: whole amperes */
        {16, 15, 0, 15, 0, 1000},       /* 2000-5 */
    };
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << "write " << s.value << " to " << s.reg);
        EXPECT_EQ(write_reg(c.get(), s.reg, s.value), s.err);
        uint16_t r[kNbRegs];
        ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
        EXPECT_EQ(r[16], s.range);
        EXPECT_EQ(r[17], s.input);
        EXPECT_EQ(s32(r + 21), s.shown);
    }
}

TEST(Sim, RequestsOutsideTheMeterAreRefused)
{
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);
    uint16_t r[kNbRegs + 20];

    EXPECT_EQ(read_regs(c.get(), 10, 20, r), EMBXILADD);
    EXPECT_EQ(read_regs(c.get(), 26, 1, r), EMBXILADD);
    EXPECT_EQ(write_reg(c.get(), 26, 1), EMBXILADD);
    errno = 0;
    EXPECT_EQ(modbus_read_input_registers(c.get(), 0, 1, r), -1);
    EXPECT_EQ(errno, EMBXILFUN);

    ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
    for (int i = 0; i < kNbRegs; i++)
        EXPECT_EQ(r[i], kStart[i]) << "register " << i;
}

TEST(Sim, AlarmAndTransmitterFollowTheValue)
{
    /* AL-HI 80.0 off below 79.0, AL-lo 10.0 off above 11.0, 4-20 mA over
       0.0..100.0 */
    const struct {
        int32_t value;
        uint16_t alarm, out;
    } steps[] = {
        {500, 0, 120}, {800, 2, 168}, {795, 2, 167},  {789, 0, 166}, {100, 1, 56},
        {105, 1, 57},  {111, 0, 58},  {1200, 2, 200}, {-50, 1, 40},
    };
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);
    ASSERT_EQ(write_reg(c.get(), 3, 0), 0);
    ASSERT_EQ(write_reg(c.get(), 7, 0), 0);

    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << "value " << s.value);
        uint32_t u = static_cast<uint32_t>(s.value);
        ASSERT_EQ(sim.command("set 21 " + std::to_string(u >> 16)), "OK");
        ASSERT_EQ(sim.command("set 22 " + std::to_string(u & 0xFFFF)), "OK");
        uint16_t r[4];
        ASSERT_EQ(read_regs(c.get(), 21, 4, r), 0);
        EXPECT_EQ(s32(r), s.value);
        EXPECT_EQ(r[2], s.alarm);
        EXPECT_EQ(r[3], s.out);
    }
}

TEST(Sim, HighAlarmWaitsForItsDelayAndFaultCodeHolds)
{
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);
    uint16_t alarm;

    ASSERT_EQ(write_reg(c.get(), 3, 5), 0); /* HI.del 0.5 s */
    ASSERT_EQ(sim.command("set 22 900"), "OK");
    ASSERT_EQ(read_regs(c.get(), 23, 1, &alarm), 0);
    EXPECT_EQ(alarm, 0);
    sleep_ms(700);
    ASSERT_EQ(read_regs(c.get(), 23, 1, &alarm), 0);
    EXPECT_EQ(alarm, 2);

    ASSERT_EQ(sim.command("set 23 3"), "OK");
    ASSERT_EQ(sim.command("set 22 500"), "OK");
    ASSERT_EQ(read_regs(c.get(), 23, 1, &alarm), 0);
    EXPECT_EQ(alarm, 3);
    ASSERT_EQ(sim.command("unset 23"), "OK");
    ASSERT_EQ(read_regs(c.get(), 23, 1, &alarm), 0);
    EXPECT_EQ(alarm, 0);
}

TEST(Sim, MovingValueChangesOnEveryPoll)
{
    Sim sim;
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);
    int32_t last = INT32_MIN;

    for (int i = 0; i < 6; i++) {
        uint16_t r[4];
        ASSERT_EQ(read_regs(c.get(), 21, 4, r), 0);
        int32_t v = s32(r);
        EXPECT_NE(v, last) << "poll " << i;
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 1000); /* 100.0 A full scale */
        /* transmitter from the same value: 4 mA at 0.0, 20 mA at 100.0 */
        EXPECT_EQ(r[3], 40 + std::lround(0.16 * v));
        last = v;
        sleep_ms(200);
    }
}

TEST(Sim, FaultOptionsShapeTheAnswers)
{
    const struct {
        std::vector<std::string> args;
        std::vector<int> errs; /* per poll */
        int min_ms;
    } cases[] = {
        {{"--corrupt-every", "1"}, {EMBBADCRC, EMBBADCRC}, 0},
        {{"--corrupt-every", "3"}, {0, 0, EMBBADCRC, 0, 0, EMBBADCRC}, 0},
        {{"--exception"}, {EMBXSFAIL, EMBXSFAIL}, 0},
        {{"--silent"}, {ETIMEDOUT}, 900},
        {{"--delay", "300"}, {0}, 300},
        {{"--split"}, {0}, 140},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args[0]);
        Sim sim(k.args);
        Client c = open_client(sim.port);
        ASSERT_TRUE(c);
        for (int err : k.errs) {
            uint16_t r[kNbRegs];
            int64_t t = now_us();
            EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), err) << modbus_strerror(errno);
            EXPECT_GE(now_us() - t, k.min_ms * 1000LL);
        }
    }
}

TEST(Sim, ControlLinesSwitchFaultsAtRunTime)
{
    const struct {
        const char *cmd;
        int err;
        int min_ms, max_ms;
    } steps[] = {
        {"corrupt 1", EMBBADCRC, 0, 1000},    {"corrupt 0", 0, 0, 1000},
        {"exception on", EMBXSFAIL, 0, 1000}, {"exception off", 0, 0, 1000},
        {"silent on", ETIMEDOUT, 500, 1000},  {"silent off", 0, 0, 1000},
        {"delay 250", 0, 250, 1000},          {"delay 0", 0, 0, 200},
        {"split on", 0, 140, 1000},           {"split off", 0, 0, 140},
    };
    Sim sim({"--static"});
    Client c = open_client(sim.port, 1, 600);
    ASSERT_TRUE(c);

    for (const auto &s : steps) {
        SCOPED_TRACE(s.cmd);
        ASSERT_EQ(sim.command(s.cmd), "OK");
        uint16_t r[kNbRegs];
        int64_t t = now_us();
        EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), s.err) << modbus_strerror(errno);
        int64_t ms = (now_us() - t) / 1000;
        EXPECT_GE(ms, s.min_ms);
        EXPECT_LE(ms, s.max_ms);
    }
}

TEST(Sim, BadControlLinesAreRefusedAndChangeNothing)
{
    Sim sim({"--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    for (const char *bad : {"set 26 1", "set 20 70000", "set 20", "corrupt -1", "delay x",
                            "split maybe", "frobnicate", "plug"})
        EXPECT_EQ(sim.command(bad).rfind("ERR ", 0), 0u) << bad;

    uint16_t r[kNbRegs];
    ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
    for (int i = 0; i < kNbRegs; i++)
        EXPECT_EQ(r[i], kStart[i]) << "register " << i;
}

TEST(Sim, SplitAnswerArrivesInTwoPartsWithAGap)
{
    Sim sim({"--split", "--static"});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    const uint8_t req[] = {1, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, 0, kNbRegs};
    ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(req)), 0);

    int fd = modbus_get_socket(c.get());
    int total = 0, before_gap = 0;
    int64_t last = now_us(), gap = 0;
    while (total < 57) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << "answer stopped after " << total << " bytes";
        uint8_t b[256];
        ssize_t n = read(fd, b, sizeof(b));
        ASSERT_GT(n, 0);
        int64_t t = now_us();
        if (total > 0 && t - last > gap) {
            gap = t - last;
            before_gap = total;
        }
        total += n;
        last = t;
    }
    EXPECT_EQ(total, 57);
    EXPECT_GE(gap, 120000);
    EXPECT_EQ(before_gap, 28);
}

TEST(Sim, LogHoldsEachRequestWithItsTime)
{
    TempDir dir;
    std::string log = dir.path + "/requests.log";
    Sim sim({"--static", "--log", log});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);

    uint16_t r[kNbRegs];
    int64_t t0 = now_us();
    ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
    int64_t t1 = now_us();

    /* Write of 45 to register 20; the answer echoes the request */
    const uint8_t req[] = {1, MODBUS_FC_WRITE_SINGLE_REGISTER, 0, 20, 0, 45};
    const uint8_t echo[] = {1, 6, 0, 20, 0, 45, 0x09, 0xD3};
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(req)), 0);
    ASSERT_EQ(modbus_receive_confirmation(c.get(), rsp), 8);
    EXPECT_EQ(memcmp(rsp, echo, sizeof(echo)), 0);
    int64_t t2 = now_us();

    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 2u);
    const struct {
        int64_t from, to;
        const char *hex;
    } want[] = {{t0, t1, "01030000001AC401"}, {t1, t2, "01060014002D09D3"}};
    for (int i = 0; i < 2; i++) {
        long long t = 0;
        char hex[600] = "";
        ASSERT_EQ(sscanf(lines[i].c_str(), "%lld %599s", &t, hex), 2) << lines[i];
        EXPECT_GE(t, want[i].from);
        EXPECT_LE(t, want[i].to);
        EXPECT_STREQ(hex, want[i].hex);
    }
}

TEST(Sim, RequestWithBadCrcGetsNoAnswer)
{
    TempDir dir;
    std::string log = dir.path + "/requests.log";
    Sim sim({"--static", "--log", log});
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);
    int fd = modbus_get_socket(c.get());

    /* Read of all registers with the last CRC byte wrong */
    const uint8_t bad[] = {1, 3, 0, 0, 0, kNbRegs, 0xC4, 0x00};
    ASSERT_EQ(write(fd, bad, sizeof(bad)), static_cast<ssize_t>(sizeof(bad)));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "answered a broken request";

    uint16_t r[kNbRegs];
    EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(read_lines(log).size(), 1u);
}

TEST(Sim, AnswersOnlyItsOwnAddress)
{
    Sim sim({"--address", "7", "--static"});
    Client c = open_client(sim.port, 7, 300);
    ASSERT_TRUE(c);
    uint16_t r[kNbRegs];

    EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
    modbus_set_slave(c.get(), 1);
    EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), ETIMEDOUT);
    /* Right after a request for another meter: must not be taken for that
       meter's answer */
    modbus_set_slave(c.get(), 7);
    EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);

    /* Broadcast writes are applied, or refused, without an answer */
    const uint8_t bad[] = {MODBUS_BROADCAST_ADDRESS, MODBUS_FC_WRITE_SINGLE_REGISTER, 0, 17, 0, 9};
    const uint8_t good[] = {
        MODBUS_BROADCAST_ADDRESS, MODBUS_FC_WRITE_SINGLE_REGISTER, 0, 20, 0, 45};
    for (const uint8_t *req : {bad, good}) {
        ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(good)), 0);
        pollfd p{modbus_get_socket(c.get()), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0) << "answered a broadcast to register " << int(req[3]);
    }
    ASSERT_EQ(read_regs(c.get(), 20, 1, r), 0);
    EXPECT_EQ(r[0], 45);
}

TEST(Sim, ClientCanReopenAndNeverSeesStaleAnswers)
{
    Sim sim({"--static"});
    uint16_t r[kNbRegs];
    {
        Client c = open_client(sim.port, 1, 100);
        ASSERT_TRUE(c);
        ASSERT_EQ(sim.command("delay 300"), "OK");
        EXPECT_EQ(read_regs(c.get(), 20, 1, r), ETIMEDOUT);
    }
    /* The late one-register answer lands after the client has gone; it must
       not greet the next client */
    sleep_ms(1600);
    ASSERT_EQ(sim.command("delay 0"), "OK");
    Client c = open_client(sim.port);
    ASSERT_TRUE(c);
    EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(r[20], 30);
}

TEST(Sim, UnplugHangsUpAndPlugComesBackAtTheLink)
{
    TempDir dir;
    std::string link = dir.path + "/meter";
    Sim sim({"--static", "--link", link});
    ASSERT_EQ(std::filesystem::read_symlink(link).string(), sim.port);

    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sim.command("unplug"), "OK");

    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << p.revents;
    char b[8];
    errno = 0;
    ssize_t n = read(fd, b, sizeof(b));
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << strerror(errno);
    EXPECT_EQ(write(fd, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_FALSE(exists(link));

    sim.port.clear();
    ASSERT_EQ(sim.command("plug"), "OK");
    ASSERT_FALSE(sim.port.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.port);

    Client c = open_client(link);
    ASSERT_TRUE(c);
    uint16_t r[kNbRegs];
    EXPECT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0) << modbus_strerror(errno);
}

TEST(Sim, StopsCleanlyAndRemovesTheLink)
{
    for (int sig : {SIGTERM, SIGINT, 0}) {
        SCOPED_TRACE(sig ? strsignal(sig) : "quit");
        TempDir dir;
        std::string link = dir.path + "/meter";
        Sim sim({"--link", link});
        ASSERT_TRUE(exists(link));
        Client c = open_client(link);
        ASSERT_TRUE(c);
        uint16_t r[kNbRegs];

        if (sig) {
            /* End of control input must not stop the meter */
            sim.close_input();
            sleep_ms(50);
            ASSERT_EQ(read_regs(c.get(), 0, kNbRegs, r), 0);
            kill(sim.pid, sig);
        } else {
            ASSERT_EQ(sim.command("quit"), "OK");
        }
        int status = sim.wait_exit(1000);
        ASSERT_NE(status, -1) << "still running after 1 s";
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(exists(link));
    }
}

}   // namespace
