// acmeter-soak: the real window and serial adapter against acmeter-sim on a
// pseudo-terminal, for a long time, in one of two modes.
//
//   acmeter-soak [--minutes N] [--seed S]            faults and writes
//   acmeter-soak --unplug [--cycles N] [--seed S]    unplug and replug
//
// Fault mode (fault_soak.cpp) switches the simulator's faults on and off at
// random moments (faults.cpp) and confirms writes of random settings
// (operator.cpp); every write the window reports complete is checked
// against the simulator's request log and a model of its registers
// (meter_model.cpp). Unplug mode (unplug.cpp) pulls the simulator's pty
// away and brings it back, and checks that the window lets go of the
// device, does not spin and polls again after the replug. Both print their
// counts and exit non-zero on a failure.
#pragma once

#include <QString>

#include <cstdint>

class SimControl;
class TForm1;

struct Options {
    bool unplug = false;
    double minutes = 2;
    int cycles = 100;
    uint64_t seed = 1;
    double recoveryLimit = 1.5;   // s from plug to a good answer
    double cpuLimit = 20;         // % of a core while unplugged
    QString sim;
};

int faultSoak(const Options &o, SimControl &sim, TForm1 &f);
int unplugCycles(const Options &o, SimControl &sim, TForm1 &f);
