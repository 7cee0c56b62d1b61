/*
 * Holds the latest state of each line and its meters and turns it into Prometheus metric families
 * when a scrape asks. The polling side calls the LineMetrics setters, which overwrite gauges and
 * add to counters under that line's mutex. A scrape enters at PlantMetrics::Collect, which builds
 * the empty families and has each line append its samples to them through collect. The Family
 * enumerators index both the Specs table and the vector passed to collect, so the three must
 * agree. Nothing is asked of a meter during a scrape.
 */
#include "cli/serve_metrics.h"

#include "protocol/register_map.h"

#include <algorithm>
#include <string_view>

namespace {

using prometheus::MetricType;

// The families, in the order a scrape lists them.
enum Family {
    // These values are indices: Specs must list its entries in the same order, and a new family
    // goes before FamilyCount, which sizes both the table and Collect's vector.
    Up,
    Amperes,
    Volts,
    Output,
    Alarm,
    Condition,
    Info,
    Setting,
    Polls,
    Failures,
    PollDuration,
    Backoff,
    LineUp,
    LineRound,
    LineInterval,
    LineOverrun,
    GatewayRequests,
    FamilyCount
};

struct FamilySpec {
    const char *name;
    const char *help;
    MetricType type;
};

// clang-format off
const FamilySpec Specs[FamilyCount] = {
    {"acmeter_up", "1 while the meter answers its polls, 0 once a poll got no good answer or "
                   "the port is gone",
     MetricType::Gauge},
    {"acmeter_current_amperes", "measured current (input AC_A); absent while down or in a condition",
     MetricType::Gauge},
    {"acmeter_voltage_volts", "measured voltage (input AC_V); absent while down or in a condition",
     MetricType::Gauge},
    {"acmeter_output_percent", "transmitter output, as the window's bar (0-100)", MetricType::Gauge},
    {"acmeter_alarm", "alarm lamp lit (1) or not (0)", MetricType::Gauge},
    {"acmeter_condition", "the meter's condition: fault (shown Acder), over-range (Disph), "
                          "under-range (Displ); 1 while it holds", MetricType::Gauge},
    {"acmeter_info", "the meter's input type and range as last read; always 1, also while the "
                     "meter is down", MetricType::Gauge},
    {"acmeter_setting", "the meter's settings, by the window's mnemonics", MetricType::Gauge},
    {"acmeter_polls_total", "polls sent", MetricType::Counter},
    {"acmeter_poll_failures_total", "polls without a good answer (every try spent)",
     MetricType::Counter},
    {"acmeter_poll_duration_seconds", "from a poll's request to its answer", MetricType::Histogram},
    {"acmeter_backoff_seconds", "how long until a meter that stopped answering is asked again; 0 "
                                "while it is polled every round", MetricType::Gauge},
    {"acmeter_line_up", "1 while the line's device is open or its gateway connected",
     MetricType::Gauge},
    {"acmeter_line_round_seconds", "how long the line's last round of polls took",
     MetricType::Gauge},
    {"acmeter_line_interval_seconds", "the line's interval, from the start of one round to the next",
     MetricType::Gauge},
    {"acmeter_line_overrun", "1 while a round of the line's answering meters alone takes longer "
                             "than its interval", MetricType::Gauge},
    {"acmeter_gateway_requests_total", "requests of the clients of the line's Modbus TCP front "
                                       "end, by result", MetricType::Counter},
};
// clang-format on

// The meter's own conditions, under the names a record gives them.
const acm::Condition Conditions[] = {acm::Condition::Acder, acm::Condition::Disph,
                                     acm::Condition::Displ};

// Takes the labels by value, so the caller's set stays as it was and can be extended differently
// for the next sample; calls nest to add several.
Labels with(Labels labels, const char *name, const std::string &value)
{
    labels.push_back({name, value});
    return labels;
}

void gauge(prometheus::MetricFamily &f, const Labels &labels, double value)
{
    prometheus::ClientMetric m;
    m.label = labels;
    m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

void counter(prometheus::MetricFamily &f, const Labels &labels, double value)
{
    prometheus::ClientMetric m;
    m.label = labels;
    m.counter.value = value;
    f.metric.push_back(std::move(m));
}

}   // namespace

// Until the first lineUp(true) the line counts as down, and there are no meters until setMeters.
LineMetrics::LineMetrics(std::string port, int intervalMs, int staleMs)
    : port(std::move(port)), intervalMs(intervalMs), staleMs(staleMs)
{
}

// Builds a new map and swaps it in. A meter whose address stays is moved over with its counters,
// state and last reading; one left out is dropped, and starts from zero if it is listed again
// later.
void LineMetrics::setMeters(const std::vector<std::pair<uint8_t, Labels>> &list)
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::map<uint8_t, Meter> kept;
    for (const auto &[address, own] : list) {
        Meter m;
        if (const auto it = meters.find(address); it != meters.end())
            m = std::move(it->second);
        // Labels are rebuilt even for a kept meter, so a changed name or label takes effect
        // without resetting its counters.
        m.labels = {{"address", std::to_string(address)}, {"port", port}};
        m.labels.insert(m.labels.end(), own.begin(), own.end());
        kept.emplace(address, std::move(m));
    }
    meters = std::move(kept);
}

void LineMetrics::setTiming(int interval, int stale)
{
    const std::lock_guard<std::mutex> lock(mutex);
    intervalMs = interval;
    staleMs = stale;
}

// An answer for an address no longer in the map is ignored, so a poll that ends after its meter
// was removed does not bring it back.
void LineMetrics::answered(uint8_t address, const acm::Reading &reading, double seconds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = meters.find(address);
    if (it == meters.end())
        return;
    Meter &m = it->second;
    ++m.polls;
    m.up = true;
    m.answeredAt = Clock::now();
    m.reading = reading;
    m.infoKnown = true;
    // Copied out of the reading so that the info sample does not depend on the meter still being
    // up.
    m.input = reading.input;
    m.range = reading.range;
    m.backoffSeconds = 0;
    // Buckets are cumulative, as Prometheus expects: an answer after 0.03 s counts in the bucket
    // of 0.05 and in all larger ones, 8 of the 11. One after 12 s counts in none of them, only in
    // the total and the sum.
    for (size_t k = 0; k < Buckets.size(); ++k)
        if (seconds <= Buckets[k])
            ++m.buckets[k];
    ++m.durations;
    m.durationSum += seconds;
}

// Counts in both polls and failures but not in the duration histogram, which covers answered polls
// only. The old reading stays stored; clearing up is what makes collect leave it out.
void LineMetrics::failed(uint8_t address)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = meters.find(address);
    if (it == meters.end())
        return;
    ++it->second.polls;
    ++it->second.failures;
    it->second.up = false;
}

// Losing the line also marks its meters down, so when it comes back each stays down until its own
// next answer.
void LineMetrics::lineUp(bool isUp)
{
    const std::lock_guard<std::mutex> lock(mutex);
    up = isUp;
    if (!isUp)
        for (auto &[address, m] : meters)
            m.up = false;
}

void LineMetrics::roundEnded(double seconds, bool over)
{
    const std::lock_guard<std::mutex> lock(mutex);
    roundSeconds = seconds;
    overran = over;
}

void LineMetrics::backoff(uint8_t address, double seconds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = meters.find(address); it != meters.end())
        it->second.backoffSeconds = seconds;
}

// The first request with a given result creates its counter; a result that has not occurred has no
// sample.
void LineMetrics::gatewayRequest(const std::string &result)
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++gateway[result];
}

// Appends to the families by index, so the vector must hold FamilyCount entries. The lock is held
// throughout, which makes the line's samples belong to one moment.
void LineMetrics::collect(std::vector<prometheus::MetricFamily> &f) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    const Labels lineLabels{{"port", port}};
    gauge(f[LineUp], lineLabels, up ? 1 : 0);
    gauge(f[LineRound], lineLabels, roundSeconds);
    gauge(f[LineInterval], lineLabels, intervalMs / 1000.0);
    gauge(f[LineOverrun], lineLabels, overran ? 1 : 0);
    for (const auto &[result, count] : gateway)
        counter(f[GatewayRequests], with(lineLabels, "result", result), double(count));
    const auto now = Clock::now();
    for (const auto &[address, m] : meters) {
        const Labels &labels = m.labels;
        // No sample is older than an interval and a timeout: a meter whose
        // last answer is has no value, whether or not its poll has ended;
        // it is down once the poll has.
        const bool fresh = now - m.answeredAt <= std::chrono::milliseconds(staleMs);
        // Both flags are needed: the meter's own last poll was answered and the line is open.
        const bool isUp = up && m.up;
        gauge(f[Up], labels, isUp ? 1 : 0);
        counter(f[Polls], labels, double(m.polls));
        counter(f[Failures], labels, double(m.failures));
        gauge(f[Backoff], labels, m.backoffSeconds);
        prometheus::ClientMetric h;
        h.label = labels;
        h.histogram.sample_count = m.durations;
        h.histogram.sample_sum = m.durationSum;
        for (size_t k = 0; k < Buckets.size(); ++k)
            h.histogram.bucket.push_back({m.buckets[k], Buckets[k]});
        // The last bucket has no upper bound and must equal sample_count, so it takes the total,
        // including answers slower than 10 s.
        h.histogram.bucket.push_back({m.durations, std::numeric_limits<double>::infinity()});
        f[PollDuration].metric.push_back(std::move(h));
        if (m.infoKnown)
            gauge(f[Info], with(with(labels, "input", m.input), "range", m.range), 1);
        // What is above is exported for a down meter too; what follows comes from the last reading
        // and needs it current. With an interval and a timeout of 1000 ms each, ServedLine sets
        // staleMs to 2000: an answer 2001 ms old gives no values, though the meter may still show
        // as up.
        if (!isUp || !fresh)
            continue;
        const acm::Reading &r = m.reading;
        // Each condition gets a sample, 1 for the one that holds and 0 for the others, so a series
        // returns to 0 rather than vanishing when its condition ends.
        for (const acm::Condition c : Conditions)
            gauge(f[Condition], with(labels, "condition", acm::conditionName(c)),
                  r.condition == c ? 1 : 0);
        // The value behind "Acder", "Disph" or "Displ" is no measurement.
        if (r.condition == acm::Condition::Value)
            gauge(f[std::string_view(r.unit) == "A" ? Amperes : Volts], labels,
                  double(r.valueRaw) / r.valueScale);
        gauge(f[Output], labels, r.bar);
        gauge(f[Alarm], with(labels, "level", "low"), std::string_view(r.alarm) == "low");
        gauge(f[Alarm], with(labels, "level", "high"), std::string_view(r.alarm) == "high");
        // The settings of the reading and the rows of the register map run in parallel; row k
        // gives the name and the divisor, so a raw 125 with a scale of 10 is exported as 12.5.
        for (int k = 0; k < acm::SettingCount; ++k) {
            const acm::RegisterRow &row = *acm::settingRows()[k];
            gauge(f[Setting], with(labels, "name", row.mnemonic),
                  double(r.settings[k]) / row.scale);
        }
    }
}

// Replaces the whole list. The shared pointers keep a line's metrics alive for a scrape even if
// its owner has let go of them.
void PlantMetrics::setLines(std::vector<std::shared_ptr<LineMetrics>> l)
{
    const std::lock_guard<std::mutex> lock(mutex);
    lines = std::move(l);
}

std::vector<prometheus::MetricFamily> PlantMetrics::Collect() const
{
    std::vector<prometheus::MetricFamily> families(FamilyCount);
    for (int k = 0; k < FamilyCount; ++k) {
        families[k].name = Specs[k].name;
        families[k].help = Specs[k].help;
        families[k].type = Specs[k].type;
    }
    {
        // Held while each line takes its own mutex inside collect: the order is plant first, then
        // line, and code holding a line's mutex must not call in here.
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto &line : lines)
            line->collect(families);
    }
    std::vector<prometheus::MetricFamily> out;
    // Families without samples are left out, such as the gateway requests when no line has counted
    // one.
    for (auto &f : families)
        if (!f.metric.empty())
            out.push_back(std::move(f));
    return out;
}
