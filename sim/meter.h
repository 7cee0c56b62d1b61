/*
 * Register model of the simulated AC panel meter: 26 holding registers,
 * raw values exactly as they travel on the wire.
 */
#ifndef SIM_METER_H
#define SIM_METER_H

#include <cstdint>

enum {
    SIM_AL_HI = 0,  /* s32, tenths */
    SIM_HI_OFF = 2, /* s8 in low byte, tenths */
    SIM_HI_DEL = 3, /* tenths of s */
    SIM_AL_LO = 4,  /* s32, tenths */
    SIM_LO_OFF = 6, /* tenths */
    SIM_LO_DEL = 7, /* tenths of s */
    SIM_T_AUG = 8,
    SIM_T_SANP = 9,
    SIM_DA_LO = 10, /* s32, tenths */
    SIM_DA_HI = 12, /* s32, tenths */
    SIM_DP = 15,
    SIM_RANGE = 16,
    SIM_INPUT = 17, /* 0 current, 1 voltage */
    SIM_T_ERIT = 20,
    SIM_VALUE = 21, /* s32, tenths when dp is 1 */
    SIM_ALARM = 23,
    SIM_OUT = 24, /* 0.1 mA */
    SIM_ONOF = 25,
    SIM_NB_REGS = 26
};

struct sim_meter_t {
    uint16_t *reg;            /* the libmodbus mapping's holding registers */
    bool frozen[SIM_NB_REGS]; /* held by a control "set" */
    bool fixed;               /* --static */
    int64_t t0;
    bool hi, lo;
    int64_t hi_since, lo_since; /* -1 while the switch-on condition is false */
};

void sim_meter_init(sim_meter_t *m, uint16_t *reg, bool fixed, int64_t now);
void sim_meter_update(sim_meter_t *m, int64_t now);
int sim_meter_check(const sim_meter_t *m, const uint8_t *req, int len);
void sim_meter_written(sim_meter_t *m, const uint8_t *req, int len);

#endif
