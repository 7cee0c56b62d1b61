#include <cmath>

#include <modbus/modbus.h>

#include "meter.h"

/* Full scale of each range position, in A or V */
// clang-format off
static const int sim_current[] = {5,   30,  50,  100, 200, 250,  300,  400,
                                  500, 600, 750, 800, 1000, 1200, 1500, 2000};
static const int sim_voltage[] = {5, 50, 125, 260, 480, 660};

#define SIM_NB(a) ((int) (sizeof(a) / sizeof((a)[0])))

static int sim_nb_ranges(int input)
{
    return input == 1 ? SIM_NB(sim_voltage) : SIM_NB(sim_current);
}
// clang-format on

static int32_t sim_get32(const uint16_t *r)
{
    return (int32_t)((uint32_t)r[0] << 16 | r[1]);
}

static void sim_set32(uint16_t *r, int32_t v)
{
    r[0] = (uint32_t)v >> 16;
    r[1] = (uint32_t)v & 0xFFFF;
}

void sim_meter_init(sim_meter_t *m, uint16_t *reg, bool fixed, int64_t now)
{
    *m = sim_meter_t{};
    m->reg = reg;
    m->fixed = fixed;
    m->t0 = now;
    m->hi_since = m->lo_since = -1;

    sim_set32(reg + SIM_AL_HI, 800);
    reg[SIM_HI_OFF] = (uint8_t)-10;
    reg[SIM_HI_DEL] = 10;
    sim_set32(reg + SIM_AL_LO, 100);
    reg[SIM_LO_OFF] = 10;
    reg[SIM_LO_DEL] = 10;
    reg[SIM_T_AUG] = 8;
    reg[SIM_T_SANP] = 50;
    sim_set32(reg + SIM_DA_LO, 0);
    sim_set32(reg + SIM_DA_HI, 1000);
    reg[SIM_DP] = 1;
    reg[SIM_RANGE] = 3;
    reg[SIM_INPUT] = 0;
    reg[SIM_T_ERIT] = 30;
    reg[SIM_ONOF] = 0;
    sim_meter_update(m, now);
}

static int sim_meter_full_scale(const sim_meter_t *m)
{
    int input = m->reg[SIM_INPUT] & 0xFF;
    int i = m->reg[SIM_RANGE] & 0xFF;

    /* A raw "set" may leave an index no list has */
    if (i >= sim_nb_ranges(input))
        i = sim_nb_ranges(input) - 1;
    return input == 1 ? sim_voltage[i] : sim_current[i];
}

/* Triangle between 2 % and 98 % of full scale, 20 s period, in tenths: its
   constant slope moves the value on every poll, and it crosses both default
   alarm points long enough to outlast their delays. */
static double sim_meter_model(const sim_meter_t *m, int64_t now)
{
    double fs = sim_meter_full_scale(m) * 10.0;
    double x, tri;

    if (m->fixed)
        return fs / 2;
    x = std::fmod((now - m->t0) / 20e6 + 0.25, 1.0);
    tri = x < 0.5 ? 4 * x - 1 : 3 - 4 * x;
    return fs * (0.5 + 0.48 * tri);
}

static void sim_meter_alarms(sim_meter_t *m, int32_t v, int64_t now)
{
    const uint16_t *r = m->reg;
    int32_t al_hi = sim_get32(r + SIM_AL_HI);
    int32_t al_lo = sim_get32(r + SIM_AL_LO);
    int64_t hi_del = r[SIM_HI_DEL] * 100000LL;
    int64_t lo_del = r[SIM_LO_DEL] * 100000LL;

    /* Once on, each alarm stays on through its hysteresis band; it switches
       on only after its condition has held for the whole delay */
    if (m->hi) {
        m->hi = v >= al_hi + (int8_t)(r[SIM_HI_OFF] & 0xFF);
        m->hi_since = -1;
    } else if (v >= al_hi) {
        if (m->hi_since < 0)
            m->hi_since = now;
        m->hi = now - m->hi_since >= hi_del;
    } else {
        m->hi_since = -1;
    }

    if (m->lo) {
        m->lo = v <= al_lo + r[SIM_LO_OFF];
        m->lo_since = -1;
    } else if (v <= al_lo) {
        if (m->lo_since < 0)
            m->lo_since = now;
        m->lo = now - m->lo_since >= lo_del;
    } else {
        m->lo_since = -1;
    }
}

static int sim_meter_out(const sim_meter_t *m, int32_t v)
{
    int32_t da_lo = sim_get32(m->reg + SIM_DA_LO);
    int32_t da_hi = sim_get32(m->reg + SIM_DA_HI);
    long out;

    if (da_hi == da_lo)
        out = v >= da_hi ? 200 : 40;
    else
        out = 40 + std::lround(160.0 * ((double)v - da_lo) / ((double)da_hi - da_lo));
    return out < 40 ? 40 : out > 200 ? 200 : (int)out;
}

/* Recomputes the measured registers 21..24, except those held by "set" */
void sim_meter_update(sim_meter_t *m, int64_t now)
{
    uint16_t *r = m->reg;
    bool tenths = (r[SIM_DP] & 0xFF) == 1;
    int32_t shown, v;

    if (m->frozen[SIM_VALUE] || m->frozen[SIM_VALUE + 1]) {
        shown = sim_get32(r + SIM_VALUE);
    } else {
        double x = sim_meter_model(m, now);
        shown = tenths ? std::lround(x) : std::lround(x / 10);
        sim_set32(r + SIM_VALUE, shown);
    }
    /* Alarm points and transmitter ends are in tenths whatever dp says, and
       the meter compares what it shows */
    v = tenths ? shown : shown * 10;

    sim_meter_alarms(m, v, now);
    if (!m->frozen[SIM_ALARM])
        r[SIM_ALARM] = m->hi ? 2 : m->lo ? 1 : 0;
    if (!m->frozen[SIM_OUT])
        r[SIM_OUT] = sim_meter_out(m, v);
}

/* Registers [first, first + nb) a valid write request covers, 0 if it is
   not a write libmodbus would accept as addressed */
static int sim_meter_span(const uint8_t *req, int len, int *first, const uint8_t **val)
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
    return *first + nb <= SIM_NB_REGS ? nb : 0;
}

/* Exception code for a write the meter refuses, else 0 */
int sim_meter_check(const sim_meter_t *m, const uint8_t *req, int len)
{
    const uint8_t *val;
    int first, i;
    int nb = sim_meter_span(req, len, &first, &val);
    int input = m->reg[SIM_INPUT] & 0xFF;
    int range = -1;

    for (i = 0; i < nb; i++) {
        int v = val[2 * i] << 8 | val[2 * i + 1];

        if (first + i == SIM_INPUT) {
            if (v > 1)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            input = v;
        } else if (first + i == SIM_RANGE) {
            range = v;
        }
    }
    if (range >= sim_nb_ranges(input))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    return 0;
}

/* After a stored write: a new input type keeps the range index on its list */
void sim_meter_written(sim_meter_t *m, const uint8_t *req, int len)
{
    const uint8_t *val;
    int first;
    int nb = sim_meter_span(req, len, &first, &val);
    int last = sim_nb_ranges(m->reg[SIM_INPUT] & 0xFF) - 1;

    if (first <= SIM_INPUT && SIM_INPUT < first + nb && m->reg[SIM_RANGE] > last)
        m->reg[SIM_RANGE] = last;
}
