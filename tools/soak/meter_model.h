// What the simulated meter holds in its registers, fed from its request
// log. The meter's own code (sim/meter.cpp) decides whether it accepts a
// write and what a write changes besides its register; the model only
// tracks what it cannot know.
#pragma once

#include "protocol/frame.h"

#include <array>
#include <cstdint>
#include <optional>

// Whether the simulator took a request: around a switch of its silent or
// exception mode the order of switch and request is unknown.
enum class Applies { Yes, No, Unknown };

class MeterModel {
public:
    // A register's value, or nothing while it is unknown.
    std::array<std::optional<uint16_t>, acm::RegisterCount> reg{};

    // A logged request, with whether the simulator's mode let it through.
    void apply(const acm::Frame &request, Applies mode);

private:
    Applies accepts(const acm::Frame &request) const;
    std::array<std::optional<uint16_t>, acm::RegisterCount> after(const acm::Frame &request) const;
};
