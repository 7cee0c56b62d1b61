#include "tools/soak/meter_model.h"

#include "protocol/register_map.h"
#include "sim/meter.h"

#include <vector>

namespace {

// The registers as the meter's code sees them: unknown ones as 0.
std::array<uint16_t, acm::RegisterCount> known(
    const std::array<std::optional<uint16_t>, acm::RegisterCount> &reg)
{
    std::array<uint16_t, acm::RegisterCount> r{};
    for (int k = 0; k < acm::RegisterCount; ++k)
        r[k] = reg[k].value_or(0);
    return r;
}

}   // namespace

// The meter's check reads the input type (it picks the range list): with
// the input type unknown, it is asked for each.
Applies MeterModel::accepts(const acm::Frame &request) const
{
    std::vector<uint16_t> inputs;
    if (reg[acm::RegInputType])
        inputs = {*reg[acm::RegInputType]};
    else
        inputs = {0, 1};
    bool yes = false, no = false;
    for (uint16_t input : inputs) {
        std::array<uint16_t, acm::RegisterCount> r = known(reg);
        r[acm::RegInputType] = input;
        sim::Meter m;
        m.reg = r.data();
        (m.check(request.data(), static_cast<int>(request.size())) ? no : yes) = true;
    }
    return yes && no ? Applies::Unknown : (yes ? Applies::Yes : Applies::No);
}

// The registers once the meter has stored the write; what was unknown
// stays unknown unless the write itself set it.
std::array<std::optional<uint16_t>, acm::RegisterCount> MeterModel::after(
    const acm::Frame &request) const
{
    const int target = request[2] << 8 | request[3];
    std::array<uint16_t, acm::RegisterCount> r = known(reg);
    r[target] = static_cast<uint16_t>(request[4] << 8 | request[5]);
    sim::Meter m;
    m.reg = r.data();
    m.written(request.data(), static_cast<int>(request.size()));
    std::array<std::optional<uint16_t>, acm::RegisterCount> out = reg;
    for (int k = 0; k < acm::RegisterCount; ++k)
        if (k == target || reg[k])
            out[k] = r[k];
    return out;
}

void MeterModel::apply(const acm::Frame &request, Applies mode)
{
    if (request.size() != acm::FrameLength || request[1] != 0x06)
        return;
    if ((request[2] << 8 | request[3]) >= acm::RegisterCount)
        return;
    const Applies accepted = accepts(request);
    if (mode == Applies::No || accepted == Applies::No)
        return;
    const auto stored = after(request);
    if (mode == Applies::Yes && accepted == Applies::Yes) {
        reg = stored;
        return;
    }
    // Maybe stored: whatever the write would change is unknown now.
    for (int k = 0; k < acm::RegisterCount; ++k)
        if (reg[k] != stored[k])
            reg[k].reset();
}
