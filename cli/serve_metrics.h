// What a scrape of serve shows: each line's state and each meter's, kept
// under one lock per line so that a scrape never sees half of a poll, and
// written out by prometheus-cpp. The polling side sets it; Collect runs on
// the HTTP server's threads.
#pragma once

#include "protocol/decoder.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using Labels = std::vector<prometheus::ClientMetric::Label>;

class LineMetrics {
public:
    using Clock = std::chrono::steady_clock;
    // The upper bounds of the poll duration's buckets, in seconds.
    static constexpr std::array<double, 11> Buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10};

    LineMetrics(std::string port, int intervalMs, int staleMs);

    // The meters from now on, each with its labels after address and port;
    // those that stay keep their counters.
    void setMeters(const std::vector<std::pair<uint8_t, Labels>> &meters);
    void setTiming(int intervalMs, int staleMs);

    void answered(uint8_t address, const acm::Reading &reading, double seconds);
    // One poll without a good answer (every try spent): down, and what it
    // last read is dropped.
    void failed(uint8_t address);
    // The device is gone (or back): no meter can be asked meanwhile.
    void lineUp(bool up);
    void roundEnded(double seconds, bool overran);
    void backoff(uint8_t address, double seconds);
    // A request of a client of the line's Modbus TCP front end, by result:
    // answered, exception, timeout, refused or malformed.
    void gatewayRequest(const std::string &result);

    void collect(std::vector<prometheus::MetricFamily> &families) const;

private:
    struct Meter {
        Labels labels;   // address, port, then the meter's own
        bool up = false;
        Clock::time_point answeredAt{};
        acm::Reading reading;   // the last good poll, while up
        bool infoKnown = false;
        std::string input, range;   // kept while down: acmeter_info stays
        uint64_t polls = 0, failures = 0;
        std::array<uint64_t, Buckets.size()> buckets{};
        uint64_t durations = 0;
        double durationSum = 0;
        double backoffSeconds = 0;
    };

    std::string port;
    mutable std::mutex mutex;
    std::map<uint8_t, Meter> meters;
    int intervalMs, staleMs;
    bool up = false;
    double roundSeconds = 0;
    bool overran = false;
    std::map<std::string, uint64_t> gateway;
};

// Every line's metrics, in one exposition.
class PlantMetrics : public prometheus::Collectable {
public:
    void setLines(std::vector<std::shared_ptr<LineMetrics>> lines);
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<LineMetrics>> lines;
};
