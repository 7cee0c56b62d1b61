// acmeter-sim driven the way the app drives a meter: the real program as a
// child process, its real pseudo-terminal, a real libmodbus RTU client.
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "tests/support/clock.h"
#include "tests/support/program.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace acm;

namespace {

// Start settings as raw registers; 21..25 with --static: 50.0 A of the
// 100-5 range, no alarm, 12.0 mA.
// clang-format off
const uint16_t StartRegisters[RegisterCount] = {0,    800, 0x00F6, 10, 0, 100, 10, 10, 8, 50,  0, 0,   0,
                                                1000, 0,   1,      3,  0, 0,   0,  30, 0, 500, 0, 120, 0};
// clang-format on

int32_t s32(const uint16_t *r)
{
    return static_cast<int32_t>(static_cast<uint32_t>(r[0]) << 16 | r[1]);
}

// The simulator with args; the test fails when it does not announce a port.
std::unique_ptr<SimProcess> startSim(const QStringList &args = {})
{
    auto sim = std::make_unique<SimProcess>();
    if (!sim->start(args))
        ADD_FAILURE() << "acmeter-sim did not announce its port";
    return sim;
}

// Sends a control line; returns its OK / ERR reply.
std::string command(SimProcess &sim, const std::string &line)
{
    return sim.command(QByteArray::fromStdString(line)).toStdString();
}

struct ModbusClose {
    void operator()(modbus_t *c) const
    {
        modbus_close(c);
        modbus_free(c);
    }
};
using Client = std::unique_ptr<modbus_t, ModbusClose>;

Client openClient(const QString &path, int slave = 1, int timeoutMs = 1000)
{
    modbus_t *c = modbus_new_rtu(path.toLocal8Bit().constData(), 9600, 'N', 8, 1);
    if (!c)
        return nullptr;
    modbus_set_slave(c, slave);
    modbus_set_response_timeout(c, timeoutMs / 1000, timeoutMs % 1000 * 1000);
    if (modbus_connect(c) < 0) {
        modbus_free(c);
        return nullptr;
    }
    return Client(c);
}

// 0 when all count registers arrived, else libmodbus's errno.
int readRegisters(modbus_t *c, int first, int count, uint16_t *dest)
{
    errno = 0;
    return modbus_read_registers(c, first, count, dest) == count ? 0 : errno;
}

int writeRegister(modbus_t *c, int reg, uint16_t value)
{
    errno = 0;
    return modbus_write_register(c, reg, value) == 1 ? 0 : errno;
}

std::vector<std::string> readLines(const QString &path)
{
    QFile f(path);
    std::vector<std::string> lines;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &l : f.readAll().split('\n'))
            if (!l.isEmpty())
                lines.push_back(l.toStdString());
    return lines;
}

bool exists(const QString &path)
{
    struct stat st;
    return lstat(path.toLocal8Bit().constData(), &st) == 0;
}

TEST(Sim, StartsWithPlausibleSettings)
{
    auto sim = startSim({"--static"});
    ASSERT_FALSE(sim->port().isEmpty());
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    uint16_t r[RegisterCount];
    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    for (int i = 0; i < RegisterCount; i++)
        EXPECT_EQ(r[i], StartRegisters[i]) << "register " << i;

    // All 26 in one answer: address, function, count, 52 data bytes, CRC
    const uint8_t req[] = {1, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, 0, RegisterCount};
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(req)), 0);
    EXPECT_EQ(modbus_receive_confirmation(c.get(), rsp), AnswerLength);
}

TEST(Sim, WrittenSettingsReadBack)
{
    // In write order: the input type goes before the range index it allows
    const struct {
        int reg;
        uint16_t value;
    } writes[] = {
        {RegHighAlarm, 0x0001}, {RegHighAlarm + 1, 0x2345},
        {RegHighOff, 0x00FB},   {RegHighDelay, 99},
        {RegLowAlarm, 0xFFFF},  {RegLowAlarm + 1, 0xFF38},
        {RegLowOff, 99},        {RegLowDelay, 0},
        {RegAveraging, 100},    {RegSampling, 100},
        {RegOutputLow, 0xFFFF}, {RegOutputLow + 1, 0xFC18},
        {RegOutputHigh, 0},     {RegOutputHigh + 1, 5000},
        {RegDecimalPoint, 0},   {RegInputType, 1},
        {RegRange, 5},          {RegReturnTime, 60},
    };
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    uint16_t want[RegisterCount];
    std::copy(std::begin(StartRegisters), std::end(StartRegisters), want);
    for (const auto &w : writes) {
        ASSERT_EQ(writeRegister(c.get(), w.reg, w.value), 0) << "register " << w.reg;
        want[w.reg] = w.value;

        uint16_t r[RegisterCount];
        ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
        for (int i = 0; i <= RegReturnTime; i++)
            EXPECT_EQ(r[i], want[i]) << "register " << i << " after writing " << w.reg;
    }
}

TEST(Sim, AlarmPointWrittenInTwoHalvesReadsBackAsOneValue)
{
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    for (int32_t v : {-19999, 99999, 1200, -1}) {
        uint32_t u = static_cast<uint32_t>(v);
        ASSERT_EQ(writeRegister(c.get(), RegHighAlarm, u >> 16), 0);
        ASSERT_EQ(writeRegister(c.get(), RegHighAlarm + 1, u & 0xFFFF), 0);
        uint16_t r[2];
        ASSERT_EQ(readRegisters(c.get(), RegHighAlarm, 2, r), 0);
        EXPECT_EQ(s32(r), v);
    }
}

TEST(Sim, InputTypeAndRangeSelectFullScale)
{
    // Measured value with --static is half of full scale, in tenths while
    // dp is 1
    const struct {
        int reg;
        uint16_t value;
        int err;
        uint16_t range, input;
        int32_t shown;
    } steps[] = {
        {RegRange, 12, 0, 12, 0, 5000},            // 1000-5
        {RegInputType, 1, 0, 5, 1, 3300},          // voltage: range clamped to 660V
        {RegRange, 6, EMBXILVAL, 5, 1, 3300},      // no seventh voltage range
        {RegRange, 2, 0, 2, 1, 625},               // 125V
        {RegInputType, 0, 0, 2, 0, 250},           // current again: 50-5
        {RegInputType, 2, EMBXILVAL, 2, 0, 250},   // no third input type
        {RegRange, 16, EMBXILVAL, 2, 0, 250},      // no seventeenth current range
        {RegDecimalPoint, 0, 0, 2, 0, 25},         // dp 0: whole amperes
        {RegRange, 15, 0, 15, 0, 1000},            // 2000-5
    };
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << "write " << s.value << " to " << s.reg);
        EXPECT_EQ(writeRegister(c.get(), s.reg, s.value), s.err);
        uint16_t r[RegisterCount];
        ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
        EXPECT_EQ(r[RegRange], s.range);
        EXPECT_EQ(r[RegInputType], s.input);
        EXPECT_EQ(s32(r + RegMeasured), s.shown);
    }
}

TEST(Sim, RequestsOutsideTheMeterAreRefused)
{
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);
    uint16_t r[RegisterCount + 20];

    EXPECT_EQ(readRegisters(c.get(), 10, 20, r), EMBXILADD);
    EXPECT_EQ(readRegisters(c.get(), RegisterCount, 1, r), EMBXILADD);
    EXPECT_EQ(writeRegister(c.get(), RegisterCount, 1), EMBXILADD);
    errno = 0;
    EXPECT_EQ(modbus_read_input_registers(c.get(), 0, 1, r), -1);
    EXPECT_EQ(errno, EMBXILFUN);

    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
    for (int i = 0; i < RegisterCount; i++)
        EXPECT_EQ(r[i], StartRegisters[i]) << "register " << i;
}

TEST(Sim, AlarmAndTransmitterFollowTheValue)
{
    // AL-HI 80.0 off below 79.0, AL-lo 10.0 off above 11.0, 4-20 mA over
    // 0.0..100.0
    const struct {
        int32_t value;
        uint16_t alarm, out;
    } steps[] = {
        {500, 0, 120}, {800, 2, 168}, {795, 2, 167},  {789, 0, 166}, {100, 1, 56},
        {105, 1, 57},  {111, 0, 58},  {1200, 2, 200}, {-50, 1, 40},
    };
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);
    ASSERT_EQ(writeRegister(c.get(), RegHighDelay, 0), 0);
    ASSERT_EQ(writeRegister(c.get(), RegLowDelay, 0), 0);

    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << "value " << s.value);
        uint32_t u = static_cast<uint32_t>(s.value);
        ASSERT_EQ(command(*sim, "set 21 " + std::to_string(u >> 16)), "OK");
        ASSERT_EQ(command(*sim, "set 22 " + std::to_string(u & 0xFFFF)), "OK");
        uint16_t r[4];
        ASSERT_EQ(readRegisters(c.get(), RegMeasured, 4, r), 0);
        EXPECT_EQ(s32(r), s.value);
        EXPECT_EQ(r[RegAlarm - RegMeasured], s.alarm);
        EXPECT_EQ(r[RegTransmitter - RegMeasured], s.out);
    }
}

TEST(Sim, HighAlarmWaitsForItsDelayAndFaultCodeHolds)
{
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);
    uint16_t alarm;

    ASSERT_EQ(writeRegister(c.get(), RegHighDelay, 5), 0);   // HI.del 0.5 s
    ASSERT_EQ(command(*sim, "set 22 900"), "OK");
    ASSERT_EQ(readRegisters(c.get(), RegAlarm, 1, &alarm), 0);
    EXPECT_EQ(alarm, 0);
    QThread::msleep(700);
    ASSERT_EQ(readRegisters(c.get(), RegAlarm, 1, &alarm), 0);
    EXPECT_EQ(alarm, 2);

    ASSERT_EQ(command(*sim, "set 23 3"), "OK");
    ASSERT_EQ(command(*sim, "set 22 500"), "OK");
    ASSERT_EQ(readRegisters(c.get(), RegAlarm, 1, &alarm), 0);
    EXPECT_EQ(alarm, 3);
    ASSERT_EQ(command(*sim, "unset 23"), "OK");
    ASSERT_EQ(readRegisters(c.get(), RegAlarm, 1, &alarm), 0);
    EXPECT_EQ(alarm, 0);
}

TEST(Sim, MovingValueChangesOnEveryPoll)
{
    auto sim = startSim();
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);
    int32_t last = INT32_MIN;

    for (int i = 0; i < 6; i++) {
        uint16_t r[4];
        ASSERT_EQ(readRegisters(c.get(), RegMeasured, 4, r), 0);
        int32_t v = s32(r);
        EXPECT_NE(v, last) << "poll " << i;
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 1000);   // 100.0 A full scale
        // transmitter from the same value: 4 mA at 0.0, 20 mA at 100.0
        EXPECT_EQ(r[RegTransmitter - RegMeasured], 40 + std::lround(0.16 * v));
        last = v;
        QThread::msleep(200);
    }
}

TEST(Sim, FaultOptionsShapeTheAnswers)
{
    const struct {
        QStringList args;
        std::vector<int> errs;   // per poll
        int minMs;
    } cases[] = {
        {{"--corrupt-every", "1"}, {EMBBADCRC, EMBBADCRC}, 0},
        {{"--corrupt-every", "3"}, {0, 0, EMBBADCRC, 0, 0, EMBBADCRC}, 0},
        {{"--exception"}, {EMBXSFAIL, EMBXSFAIL}, 0},
        {{"--silent"}, {ETIMEDOUT}, 900},
        {{"--delay", "300"}, {0}, 300},
        {{"--split"}, {0}, 140},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args.join(QLatin1Char(' ')).toStdString());
        auto sim = startSim(k.args);
        Client c = openClient(sim->port());
        ASSERT_TRUE(c);
        for (int err : k.errs) {
            uint16_t r[RegisterCount];
            int64_t t = monotonicUs();
            EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), err) << modbus_strerror(errno);
            EXPECT_GE(monotonicUs() - t, k.minMs * 1000LL);
        }
    }
}

TEST(Sim, ControlLinesSwitchFaultsAtRunTime)
{
    const struct {
        const char *line;
        int err;
        int minMs, maxMs;
    } steps[] = {
        {"corrupt 1", EMBBADCRC, 0, 1000},    {"corrupt 0", 0, 0, 1000},
        {"exception on", EMBXSFAIL, 0, 1000}, {"exception off", 0, 0, 1000},
        {"silent on", ETIMEDOUT, 500, 1000},  {"silent off", 0, 0, 1000},
        {"delay 250", 0, 250, 1000},          {"delay 0", 0, 0, 200},
        {"split on", 0, 140, 1000},           {"split off", 0, 0, 140},
    };
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port(), 1, 600);
    ASSERT_TRUE(c);

    for (const auto &s : steps) {
        SCOPED_TRACE(s.line);
        ASSERT_EQ(command(*sim, s.line), "OK");
        uint16_t r[RegisterCount];
        int64_t t = monotonicUs();
        EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), s.err) << modbus_strerror(errno);
        int64_t ms = (monotonicUs() - t) / 1000;
        EXPECT_GE(ms, s.minMs);
        EXPECT_LE(ms, s.maxMs);
    }
}

TEST(Sim, BadControlLinesAreRefusedAndChangeNothing)
{
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    for (const char *bad : {"set 26 1", "set 20 70000", "set 20", "corrupt -1", "delay x",
                            "split maybe", "frobnicate", "plug"})
        EXPECT_EQ(command(*sim, bad).rfind("ERR ", 0), 0u) << bad;

    uint16_t r[RegisterCount];
    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
    for (int i = 0; i < RegisterCount; i++)
        EXPECT_EQ(r[i], StartRegisters[i]) << "register " << i;
}

TEST(Sim, SplitAnswerArrivesInTwoPartsWithAGap)
{
    auto sim = startSim({"--split", "--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    const uint8_t req[] = {1, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, 0, RegisterCount};
    ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(req)), 0);

    int fd = modbus_get_socket(c.get());
    int total = 0, beforeGap = 0;
    int64_t last = monotonicUs(), gap = 0;
    while (total < AnswerLength) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << "answer stopped after " << total << " bytes";
        uint8_t b[256];
        ssize_t n = read(fd, b, sizeof(b));
        ASSERT_GT(n, 0);
        int64_t t = monotonicUs();
        if (total > 0 && t - last > gap) {
            gap = t - last;
            beforeGap = total;
        }
        total += n;
        last = t;
    }
    EXPECT_EQ(total, AnswerLength);
    EXPECT_GE(gap, 120000);
    EXPECT_EQ(beforeGap, 28);
}

TEST(Sim, LogHoldsEachRequestWithItsTime)
{
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);

    uint16_t r[RegisterCount];
    int64_t t0 = monotonicUs();
    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
    int64_t t1 = monotonicUs();

    // Write of 45 to register 20; the answer echoes the request
    const uint8_t req[] = {1, MODBUS_FC_WRITE_SINGLE_REGISTER, 0, RegReturnTime, 0, 45};
    const uint8_t echo[] = {1, 6, 0, RegReturnTime, 0, 45, 0x09, 0xD3};
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(req)), 0);
    ASSERT_EQ(modbus_receive_confirmation(c.get(), rsp), 8);
    EXPECT_EQ(memcmp(rsp, echo, sizeof(echo)), 0);
    int64_t t2 = monotonicUs();

    std::vector<std::string> lines = readLines(sim->logPath());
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
    auto sim = startSim({"--static"});
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);
    int fd = modbus_get_socket(c.get());

    // Read of all registers with the last CRC byte wrong
    const uint8_t bad[] = {1, 3, 0, 0, 0, RegisterCount, 0xC4, 0x00};
    ASSERT_EQ(write(fd, bad, sizeof(bad)), static_cast<ssize_t>(sizeof(bad)));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "answered a broken request";

    uint16_t r[RegisterCount];
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(readLines(sim->logPath()).size(), 1u);
}

TEST(Sim, AnswersOnlyItsOwnAddress)
{
    auto sim = startSim({"--address", "7", "--static"});
    Client c = openClient(sim->port(), 7, 300);
    ASSERT_TRUE(c);
    uint16_t r[RegisterCount];

    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
    modbus_set_slave(c.get(), 1);
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), ETIMEDOUT);
    // Right after a request for another meter: must not be taken for that
    // meter's answer
    modbus_set_slave(c.get(), 7);
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);

    // Broadcast writes are applied, or refused, without an answer
    const uint8_t bad[] = {
        MODBUS_BROADCAST_ADDRESS, MODBUS_FC_WRITE_SINGLE_REGISTER, 0, RegInputType, 0, 9};
    const uint8_t good[] = {
        MODBUS_BROADCAST_ADDRESS, MODBUS_FC_WRITE_SINGLE_REGISTER, 0, RegReturnTime, 0, 45};
    for (const uint8_t *req : {bad, good}) {
        ASSERT_GT(modbus_send_raw_request(c.get(), req, sizeof(good)), 0);
        pollfd p{modbus_get_socket(c.get()), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0) << "answered a broadcast to register " << int(req[3]);
    }
    ASSERT_EQ(readRegisters(c.get(), RegReturnTime, 1, r), 0);
    EXPECT_EQ(r[0], 45);
}

// Several meters on one line: each answers its own address from registers
// of its own, whatever the function, and a broken request to one of them
// gets silence, as it would from the first.
TEST(Sim, SeveralAddressesAreSeveralMeters)
{
    auto sim = startSim({"--address", "3,1,9", "--static"});
    Client c = openClient(sim->port(), 1, 300);
    ASSERT_TRUE(c);
    uint16_t r[RegisterCount];
    for (int address : {3, 1, 9}) {
        modbus_set_slave(c.get(), address);
        ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << "meter " << address;
        EXPECT_EQ(0, std::memcmp(r, StartRegisters, sizeof r)) << "meter " << address;
    }
    modbus_set_slave(c.get(), 2);
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), ETIMEDOUT);

    // Function 06 to the first, 16 to a later one, a control line to a third
    modbus_set_slave(c.get(), 3);
    ASSERT_EQ(writeRegister(c.get(), RegReturnTime, 41), 0);
    modbus_set_slave(c.get(), 9);
    const uint16_t pair[2] = {0, 555};
    errno = 0;
    ASSERT_EQ(modbus_write_registers(c.get(), RegHighAlarm, 2, pair), 2) << modbus_strerror(errno);
    EXPECT_EQ(command(*sim, "set 20 42 1"), "OK");
    EXPECT_EQ(command(*sim, "set 20 42 2"), "ERR no such meter");

    const int terit[] = {41, 42, 30}, alHi[] = {800, 800, 555};
    int k = 0;
    for (int address : {3, 1, 9}) {
        modbus_set_slave(c.get(), address);
        ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
        EXPECT_EQ(r[RegReturnTime], terit[k]) << "meter " << address;
        EXPECT_EQ(s32(r + RegHighAlarm), alHi[k]) << "meter " << address;
        ++k;
    }

    // A request to meter 9 with a broken CRC: silence, and the next request
    // is served
    const int fd = modbus_get_socket(c.get());
    const uint8_t broken[] = {9, 3, 0, 0, 0, 26, 0x00, 0x00};
    ASSERT_EQ(write(fd, broken, sizeof(broken)), static_cast<ssize_t>(sizeof(broken)));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "answered a broken request";
    modbus_set_slave(c.get(), 9);
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);

    // Every request to any of them is logged
    EXPECT_EQ(readLines(sim->logPath()).size(), 9u);
}

TEST(Sim, ClientCanReopenAndNeverSeesStaleAnswers)
{
    auto sim = startSim({"--static"});
    uint16_t r[RegisterCount];
    {
        Client c = openClient(sim->port(), 1, 100);
        ASSERT_TRUE(c);
        ASSERT_EQ(command(*sim, "delay 300"), "OK");
        EXPECT_EQ(readRegisters(c.get(), RegReturnTime, 1, r), ETIMEDOUT);
    }
    // The late one-register answer lands after the client has gone; it must
    // not greet the next client
    QThread::msleep(1600);
    ASSERT_EQ(command(*sim, "delay 0"), "OK");
    Client c = openClient(sim->port());
    ASSERT_TRUE(c);
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(r[RegReturnTime], 30);
}

TEST(Sim, UnplugHangsUpAndPlugComesBackAtTheLink)
{
    auto sim = startSim({"--static"});
    const QString link = sim->link();
    ASSERT_EQ(std::filesystem::read_symlink(link.toStdString()).string(),
              sim->port().toStdString());

    int fd = open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(command(*sim, "unplug"), "OK");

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

    // The plug announces its port before its OK.
    const size_t announced = sim->portsAnnounced();
    ASSERT_EQ(command(*sim, "plug"), "OK");
    ASSERT_GT(sim->portsAnnounced(), announced);
    EXPECT_EQ(std::filesystem::read_symlink(link.toStdString()).string(),
              sim->port().toStdString());

    Client c = openClient(link);
    ASSERT_TRUE(c);
    uint16_t r[RegisterCount];
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
}

TEST(Sim, StopsCleanlyAndRemovesTheLink)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, 0}) {
        SCOPED_TRACE(sig ? strsignal(sig) : "quit");
        auto sim = startSim();
        const QString link = sim->link();
        ASSERT_TRUE(exists(link));
        Client c = openClient(link);
        ASSERT_TRUE(c);
        uint16_t r[RegisterCount];

        if (sig) {
            // End of control input must not stop the meter
            sim->closeInput();
            QThread::msleep(50);
            ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
            sim->signal(sig);
        } else {
            ASSERT_EQ(command(*sim, "quit"), "OK");
        }
        ASSERT_TRUE(sim->waitForExit(1000)) << "still running after 1 s";
        EXPECT_EQ(sim->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(sim->exitCode(), 0);
        EXPECT_FALSE(exists(link));
    }
}

// A Modbus TCP client of libmodbus on the simulator's port; nullptr when it
// cannot connect.
Client openTcpClient(const char *host, quint16 port, int unit = 1, int timeoutMs = 1000)
{
    modbus_t *c = modbus_new_tcp_pi(host, std::to_string(port).c_str());
    if (!c)
        return nullptr;
    modbus_set_slave(c, unit);
    modbus_set_response_timeout(c, timeoutMs / 1000, timeoutMs % 1000 * 1000);
    if (modbus_connect(c) < 0) {
        modbus_free(c);
        return nullptr;
    }
    return Client(c);
}

// mbpoll, a Modbus TCP master of its own, once against the simulator: the
// registers it shows, by their number from 0, or its output when it failed.
std::map<int, int> mbpoll(quint16 port, const QStringList &args, std::string *output)
{
    const Finished f = runToEnd(
        QStringLiteral("mbpoll"),
        QStringList{"-m", "tcp", "-p", QString::number(port), "-1", "-o", "1"} + args, 10000);
    std::map<int, int> regs;
    static const QRegularExpression row(QStringLiteral(R"(^\[(\d+)\]:\s+(-?\d+)$)"),
                                        QRegularExpression::MultilineOption);
    for (auto m = row.globalMatch(QString::fromLocal8Bit(f.out)); m.hasNext();) {
        const auto r = m.next();
        regs[r.captured(1).toInt() - 1] = r.captured(2).toInt();
    }
    *output = (f.out + f.err).toStdString();
    return regs;
}

// Modbus TCP as a gateway in front of two meters: an independent master
// reads all registers and writes one, the unit id picks the meter, a unit id
// nobody answers to gets silence.
TEST(SimTcp, ModbusTcpUnitIdPicksTheMeter)
{
    auto sim = startSim({"--tcp", "0", "--address", "1,2", "--static"});
    ASSERT_TRUE(sim->port().startsWith("tcp://127.0.0.1:")) << sim->port().toStdString();
    const quint16 port = sim->tcpPort();
    ASSERT_GT(port, 0);
    std::string out;

    for (int unit : {1, 2}) {
        std::map<int, int> regs =
            mbpoll(port, {"-a", QString::number(unit), "-r", "1", "-c", "26", "127.0.0.1"}, &out);
        ASSERT_EQ(regs.size(), size_t(RegisterCount)) << out;
        for (int i = 0; i < RegisterCount; i++)
            EXPECT_EQ(regs[i], StartRegisters[i]) << "unit " << unit << " register " << i;
    }
    // mbpoll writes 41 into register 20 of meter 2
    mbpoll(port, {"-a", "2", "-r", "21", "127.0.0.1", "41"}, &out);
    EXPECT_NE(out.find("Written 1 references"), std::string::npos) << out;

    Client c = openTcpClient("127.0.0.1", port, 2, 500);
    ASSERT_TRUE(c);
    uint16_t r[RegisterCount];
    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(r[RegReturnTime], 41);
    modbus_set_slave(c.get(), 1);
    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(r[RegReturnTime], 30);
    modbus_set_slave(c.get(), 3);
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), ETIMEDOUT);
    // A request past the map gets the meter's exception, and the
    // connection goes on
    modbus_set_slave(c.get(), 1);
    EXPECT_EQ(readRegisters(c.get(), RegisterCount, 1, r), EMBXILADD);
    EXPECT_EQ(writeRegister(c.get(), RegInputType, 2), EMBXILVAL);
    ASSERT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0);
    // Every request to these meters is logged, none to unit id 3
    EXPECT_EQ(readLines(sim->logPath()).size(), 8u);

    // No CRC to break, no line to pace: refused, and the answers stay whole
    EXPECT_EQ(command(*sim, "corrupt 1"), "ERR means nothing on this line");
    EXPECT_EQ(command(*sim, "pace on"), "ERR means nothing on this line");
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
}

// The window reconnects once a second after losing its gateway: clients that
// leave and come back, several at once, and a gateway unplugged and plugged
// again on the same port.
TEST(SimTcp, ClientsComeAndGoAndTheGatewayComesBack)
{
    for (const char *scheme : {"--tcp", "--rtu-tcp"}) {
        SCOPED_TRACE(scheme);
        auto sim = startSim({scheme, "0", "--static"});
        const quint16 port = sim->tcpPort();
        ASSERT_GT(port, 0);
        const bool rtu = scheme == std::string("--rtu-tcp");
        const auto connect = [&](int timeoutMs = 1000) -> Client {
            if (!rtu)
                return openTcpClient("127.0.0.1", port, 1, timeoutMs);
            // RTU frames over the stream: libmodbus's RTU client on a socket
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
                ::close(fd);
                return nullptr;
            }
            modbus_t *c = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
            modbus_set_slave(c, 1);
            modbus_set_socket(c, fd);
            modbus_set_response_timeout(c, timeoutMs / 1000, timeoutMs % 1000 * 1000);
            return Client(c);
        };
        uint16_t r[RegisterCount];

        for (int round = 0; round < 3; round++) {
            Client c = connect();
            ASSERT_TRUE(c) << "round " << round;
            EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << "round " << round;
        }
        {
            Client a = connect(), b = connect();
            ASSERT_TRUE(a && b);
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(readRegisters(a.get(), 0, RegisterCount, r), 0);
                EXPECT_EQ(readRegisters(b.get(), RegReturnTime, 1, r), 0);
                EXPECT_EQ(r[0], 30);
            }
        }

        // A late answer to a client that left never reaches the next one
        {
            Client c = connect(100);
            ASSERT_EQ(command(*sim, "delay 300"), "OK");
            EXPECT_EQ(readRegisters(c.get(), RegReturnTime, 1, r), ETIMEDOUT);
        }
        Client c = connect(1000);
        ASSERT_TRUE(c);
        QThread::msleep(400);
        ASSERT_EQ(command(*sim, "delay 0"), "OK");
        EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);

        // Unplugged: the connection ends and a new one is refused
        const QString name = sim->port();
        const size_t announced = sim->portsAnnounced();
        ASSERT_EQ(command(*sim, "unplug"), "OK");
        pollfd p{modbus_get_socket(c.get()), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        char b[8];
        EXPECT_LE(recv(p.fd, b, sizeof b, 0), 0) << "the connection stayed open";
        EXPECT_FALSE(connect()) << "connected to an unplugged gateway";

        // Plugged: the same port, announced again
        ASSERT_EQ(command(*sim, "plug"), "OK");
        EXPECT_GT(sim->portsAnnounced(), announced);
        EXPECT_EQ(sim->port(), name);
        c = connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    }
}

TEST(SimTcp, BindsTheAddressAskedFor)
{
    auto sim = startSim({"--tcp", "0", "--bind", "::1", "--static"});
    ASSERT_TRUE(sim->port().startsWith("tcp://[::1]:")) << sim->port().toStdString();
    Client c = openTcpClient("::1", sim->tcpPort());
    ASSERT_TRUE(c);
    uint16_t r[RegisterCount];
    EXPECT_EQ(readRegisters(c.get(), 0, RegisterCount, r), 0) << modbus_strerror(errno);
    EXPECT_EQ(0, std::memcmp(r, StartRegisters, sizeof r));
    // Not on IPv4: only where it was told
    EXPECT_FALSE(openTcpClient("127.0.0.1", sim->tcpPort()));
}

}   // namespace

// The simulator's output is read by the event loop, as in every test.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
