#include "meter.h"

#include <cmath>

#include <modbus/modbus.h>

namespace sim {

namespace {

// Full scale of each range position, in A or V
// clang-format off
const int CurrentRanges[] = {5,   30,  50,  100, 200, 250,  300,  400,
                             500, 600, 750, 800, 1000, 1200, 1500, 2000};
const int VoltageRanges[] = {5, 50, 125, 260, 480, 660};
// clang-format on

constexpr int CurrentRangeCount = sizeof(CurrentRanges) / sizeof(CurrentRanges[0]);
constexpr int VoltageRangeCount = sizeof(VoltageRanges) / sizeof(VoltageRanges[0]);

int rangeCount(int input)
{
    return input == 1 ? VoltageRangeCount : CurrentRangeCount;
}

int32_t read32(const uint16_t *r)
{
    return (int32_t)((uint32_t)r[0] << 16 | r[1]);
}

void write32(uint16_t *r, int32_t v)
{
    r[0] = (uint32_t)v >> 16;
    r[1] = (uint32_t)v & 0xFFFF;
}

int fullScale(const Meter &m)
{
    int input = m.reg[Input] & 0xFF;
    int i = m.reg[Range] & 0xFF;

    // A raw "set" may leave an index no list has
    if (i >= rangeCount(input))
        i = rangeCount(input) - 1;
    return input == 1 ? VoltageRanges[i] : CurrentRanges[i];
}

// Triangle between 2 % and 98 % of full scale, 20 s period, in tenths: its
// constant slope moves the value on every poll, and it crosses both default
// alarm points long enough to outlast their delays.
double modelValue(const Meter &m, int64_t now)
{
    double fs = fullScale(m) * 10.0;
    double x, tri;

    if (m.fixed)
        return fs / 2;
    x = std::fmod((now - m.t0) / 20e6 + 0.25, 1.0);
    tri = x < 0.5 ? 4 * x - 1 : 3 - 4 * x;
    return fs * (0.5 + 0.48 * tri);
}

void updateAlarms(Meter &m, int32_t v, int64_t now)
{
    const uint16_t *r = m.reg;
    int32_t alHi = read32(r + AlHi);
    int32_t alLo = read32(r + AlLo);
    int64_t hiDel = r[HiDel] * 100000LL;
    int64_t loDel = r[LoDel] * 100000LL;

    // Once on, each alarm stays on through its hysteresis band; it switches
    // on only after its condition has held for the whole delay
    if (m.hi) {
        m.hi = v >= alHi + (int8_t)(r[HiOff] & 0xFF);
        m.hiSince = -1;
    } else if (v >= alHi) {
        if (m.hiSince < 0)
            m.hiSince = now;
        m.hi = now - m.hiSince >= hiDel;
    } else {
        m.hiSince = -1;
    }

    if (m.lo) {
        m.lo = v <= alLo + r[LoOff];
        m.loSince = -1;
    } else if (v <= alLo) {
        if (m.loSince < 0)
            m.loSince = now;
        m.lo = now - m.loSince >= loDel;
    } else {
        m.loSince = -1;
    }
}

int transmitterOutput(const Meter &m, int32_t v)
{
    int32_t daLo = read32(m.reg + DaLo);
    int32_t daHi = read32(m.reg + DaHi);
    long out;

    if (daHi == daLo)
        out = v >= daHi ? 200 : 40;
    else
        out = 40 + std::lround(160.0 * ((double)v - daLo) / ((double)daHi - daLo));
    return out < 40 ? 40 : out > 200 ? 200 : (int)out;
}

// Registers [first, first + nb) a valid write request covers, 0 if it is
// not a write libmodbus would accept as addressed
int writeSpan(const uint8_t *req, int len, int *first, const uint8_t **val)
{
    int nb;

    *first = req[2] << 8 | req[3];
    if (req[1] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        nb = 1;
        *val = req + 4;
    } else if (req[1] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        nb = req[4] << 8 | req[5];
        *val = req + 7;
        if (req[6] != nb * 2 || len < 7 + nb * 2)
            return 0;
    } else {
        return 0;
    }
    return *first + nb <= RegisterCount ? nb : 0;
}

}   // namespace

void Meter::init(uint16_t *registers, bool isFixed, int64_t now)
{
    *this = Meter{};
    reg = registers;
    fixed = isFixed;
    t0 = now;

    write32(reg + AlHi, 800);
    reg[HiOff] = (uint8_t)-10;
    reg[HiDel] = 10;
    write32(reg + AlLo, 100);
    reg[LoOff] = 10;
    reg[LoDel] = 10;
    reg[TAug] = 8;
    reg[TSanp] = 50;
    write32(reg + DaLo, 0);
    write32(reg + DaHi, 1000);
    reg[Dp] = 1;
    reg[Range] = 3;
    reg[Input] = 0;
    reg[TErit] = 30;
    reg[OnOf] = 0;
    update(now);
}

void Meter::update(int64_t now)
{
    uint16_t *r = reg;
    bool tenths = (r[Dp] & 0xFF) == 1;
    int32_t shown, v;

    if (frozen[Value] || frozen[Value + 1]) {
        shown = read32(r + Value);
    } else {
        double x = modelValue(*this, now);
        shown = tenths ? std::lround(x) : std::lround(x / 10);
        write32(r + Value, shown);
    }
    // Alarm points and transmitter ends are in tenths whatever dp says, and
    // the meter compares what it shows
    v = tenths ? shown : shown * 10;

    updateAlarms(*this, v, now);
    if (!frozen[Alarm])
        r[Alarm] = hi ? 2 : lo ? 1 : 0;
    if (!frozen[Out])
        r[Out] = transmitterOutput(*this, v);
}

int Meter::check(const uint8_t *req, int len) const
{
    const uint8_t *val;
    int first, i;
    int nb = writeSpan(req, len, &first, &val);
    int input = reg[Input] & 0xFF;
    int range = -1;

    for (i = 0; i < nb; i++) {
        int v = val[2 * i] << 8 | val[2 * i + 1];

        if (first + i == Input) {
            if (v > 1)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            input = v;
        } else if (first + i == Range) {
            range = v;
        }
    }
    if (range >= rangeCount(input))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    return 0;
}

void Meter::written(const uint8_t *req, int len)
{
    const uint8_t *val;
    int first;
    int nb = writeSpan(req, len, &first, &val);
    int last = rangeCount(reg[Input] & 0xFF) - 1;

    if (first <= Input && Input < first + nb && reg[Range] > last)
        reg[Range] = last;
}

}   // namespace sim
