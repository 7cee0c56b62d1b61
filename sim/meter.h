// Register model of the simulated AC panel meter: 26 holding registers,
// raw values exactly as they travel on the wire.
#pragma once

#include <cstdint>

namespace sim {

enum Register {
    AlHi = 0,    // s32, tenths
    HiOff = 2,   // s8 in low byte, tenths
    HiDel = 3,   // tenths of s
    AlLo = 4,    // s32, tenths
    LoOff = 6,   // tenths
    LoDel = 7,   // tenths of s
    TAug = 8,
    TSanp = 9,
    DaLo = 10,   // s32, tenths
    DaHi = 12,   // s32, tenths
    Dp = 15,
    Range = 16,
    Input = 17,   // 0 current, 1 voltage
    TErit = 20,
    Value = 21,   // s32, tenths when dp is 1
    Alarm = 23,
    Out = 24,   // 0.1 mA
    OnOf = 25,
    RegisterCount = 26
};

struct Meter {
    // Sets the start values into reg (the libmodbus mapping's holding
    // registers, which the meter keeps using) and computes the measurement.
    void init(uint16_t *reg, bool fixed, int64_t now);
    // Recomputes the measured registers 21..24, except those held by "set".
    void update(int64_t now);
    // Exception code for a write request the meter refuses, else 0.
    int check(const uint8_t *req, int len) const;
    // After a stored write: a new input type keeps the range index on its list.
    void written(const uint8_t *req, int len);

    uint16_t *reg = nullptr;
    bool frozen[RegisterCount] = {};   // held by a control "set"
    bool fixed = false;                // --static
    int64_t t0 = 0;
    bool hi = false, lo = false;
    int64_t hiSince = -1, loSince = -1;   // -1 while the switch-on condition is false
};

}   // namespace sim
