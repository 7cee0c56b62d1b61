#include "cli/serve.h"

#include "cli/http_endpoint.h"
#include "cli/meter_link.h"
#include "protocol/frame.h"
#include "protocol/mbap.h"
#include "protocol/reading.h"
#include "serial/comm.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <QDeadlineTimer>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

void say(const QString &text)
{
    std::fprintf(stderr, "acmeter-cli: %s\n", text.toLocal8Bit().constData());
}

// The meter's own conditions, under the names a record gives them: the
// measuring fault ("Acder"), over and under the display's range ("Disph",
// "Displ").
const acm::Condition Conditions[] = {acm::Condition::Acder, acm::Condition::Disph,
                                     acm::Condition::Displ};

// What a scrape shows of each meter. Kept under one lock, so that a scrape
// never sees half of a poll.
class MeterMetrics : public prometheus::Collectable {
public:
    MeterMetrics(const QString &port, const QList<uint8_t> &addresses) : port(port.toStdString())
    {
        for (const uint8_t a : addresses)
            meters[a];
    }

    void answered(uint8_t address, const acm::Reading &reading)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        Meter &m = meters[address];
        ++m.polls;
        m.up = true;
        m.reading = reading;
    }

    // As watch judges the link: one poll without a good answer (every try
    // spent) and the meter is down; what it last read is dropped, not served
    // as if it were fresh.
    void failed(uint8_t address)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        Meter &m = meters[address];
        ++m.polls;
        ++m.failures;
        m.up = false;
    }

    // The port is gone: no meter can be asked.
    void lineGone()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto &[address, m] : meters)
            m.up = false;
    }

    std::vector<prometheus::MetricFamily> Collect() const override
    {
        using prometheus::MetricType;
        Family up{"acmeter_up",
                  "1 while the meter answers its polls, 0 once a poll got no good "
                  "answer or the port is gone",
                  MetricType::Gauge};
        Family amperes{"acmeter_current_amperes",
                       "measured current (input AC_A); absent while down or in a condition",
                       MetricType::Gauge};
        Family volts{"acmeter_voltage_volts",
                     "measured voltage (input AC_V); absent while down or in a condition",
                     MetricType::Gauge};
        Family output{"acmeter_output_percent", "transmitter output, as the window's bar (0-100)",
                      MetricType::Gauge};
        Family alarm{"acmeter_alarm", "alarm lamp lit (1) or not (0)", MetricType::Gauge};
        Family condition{"acmeter_condition",
                         "the meter's condition: fault (shown Acder), over-range (Disph), "
                         "under-range (Displ); 1 while it holds",
                         MetricType::Gauge};
        Family info{"acmeter_info", "the meter's input type and range; always 1",
                    MetricType::Gauge};
        Family setting{"acmeter_setting", "the meter's settings, by the window's mnemonics",
                       MetricType::Gauge};
        Family polls{"acmeter_polls_total", "polls sent", MetricType::Counter};
        Family failures{"acmeter_poll_failures_total",
                        "polls without a good answer (every try spent)", MetricType::Counter};

        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[address, m] : meters) {
            const Labels labels{{"address", std::to_string(address)}, {"port", port}};
            up.gauge(labels, m.up ? 1 : 0);
            polls.counter(labels, double(m.polls));
            failures.counter(labels, double(m.failures));
            if (!m.up)
                continue;
            const acm::Reading &r = m.reading;
            for (const acm::Condition c : Conditions)
                condition.gauge(with(labels, "condition", acm::conditionName(c)),
                                r.condition == c ? 1 : 0);
            // The value behind "Acder", "Disph" or "Displ" is no measurement.
            if (r.condition == acm::Condition::Value)
                (std::string_view(r.unit) == "A" ? amperes : volts)
                    .gauge(labels, double(r.valueRaw) / r.valueScale);
            output.gauge(labels, r.bar);
            alarm.gauge(with(labels, "level", "low"), std::string_view(r.alarm) == "low");
            alarm.gauge(with(labels, "level", "high"), std::string_view(r.alarm) == "high");
            info.gauge(with(with(labels, "input", r.input), "range", r.range), 1);
            for (int k = 0; k < acm::SettingCount; ++k) {
                const acm::RegisterRow &row = *acm::settingRows()[k];
                setting.gauge(with(labels, "name", row.mnemonic),
                              double(r.settings[k]) / row.scale);
            }
        }
        std::vector<prometheus::MetricFamily> out;
        for (Family *f : {&up, &amperes, &volts, &output, &alarm, &condition, &info, &setting,
                          &polls, &failures})
            if (!f->metric.empty())
                out.push_back(std::move(*f));
        return out;
    }

private:
    using Labels = std::vector<prometheus::ClientMetric::Label>;

    struct Family : prometheus::MetricFamily {
        Family(const char *n, const char *h, prometheus::MetricType t)
        {
            name = n;
            help = h;
            type = t;
        }
        void gauge(const Labels &labels, double value)
        {
            prometheus::ClientMetric m;
            m.label = labels;
            m.gauge.value = value;
            metric.push_back(std::move(m));
        }
        void counter(const Labels &labels, double value)
        {
            prometheus::ClientMetric m;
            m.label = labels;
            m.counter.value = value;
            metric.push_back(std::move(m));
        }
    };

    static Labels with(Labels labels, const char *name, const std::string &value)
    {
        labels.push_back({name, value});
        return labels;
    }

    struct Meter {
        bool up = false;
        acm::Reading reading;   // the last good poll, while up
        uint64_t polls = 0, failures = 0;
    };

    std::string port;
    std::map<uint8_t, Meter> meters;
    mutable std::mutex mutex;
};

// While it lives, a message of acmeter.serial that repeats the one before
// it word for word is dropped: a gateway tried once a second for hours
// says why once, and again when the reason changes.
class RepeatFilter {
public:
    RepeatFilter() { previous = qInstallMessageHandler(filter); }
    ~RepeatFilter() { qInstallMessageHandler(previous); }

private:
    static void filter(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (context.category && std::string_view(context.category) == "acmeter.serial") {
            static std::mutex mutex;   // the port's thread logs too
            static QString last;
            const std::lock_guard<std::mutex> lock(mutex);
            if (text == last)
                return;
            last = text;
        }
        previous(type, context, text);
    }
    static inline QtMessageHandler previous = nullptr;
};

acm::Reading readingOf(const MeterLink::Outcome &o)
{
    return acm::decodeAnswer(reinterpret_cast<const uint8_t *>(o.chunk.constData()), '.');
}

}   // namespace

int runServe(MeterLink &link, const CliLine &line)
{
    auto metrics = std::make_shared<MeterMetrics>(line.port, line.addresses);
    int status = 0;
    QString error;
    const std::unique_ptr<HttpEndpoint> endpoint =
        HttpEndpoint::listen(line.listen, &status, &error);
    if (!endpoint) {
        say(error);
        return status;
    }
    endpoint->serve(metrics);

    // A port that is there and refuses (held by another program, no
    // permission) is the operator's to mend, and said before anything is
    // served; one that is not there yet (an adapter not plugged in, a
    // gateway not up) is waited for.
    const bool network = acm::parsePortName(line.port.toStdString()).kind != acm::PortName::Serial;
    const QString path = TComm::devicePath(line.port);
    const RepeatFilter quiet;
    bool opened = link.open();
    if (!opened && !network && QFileInfo::exists(path))
        return 3;

    say(QStringLiteral("serving http://%1/metrics").arg(endpoint->address()));
    if (!opened)
        say(QStringLiteral("waiting for %1; looking for it once a second").arg(line.port));

    std::map<uint8_t, bool> answering;
    while (!link.interrupted()) {
        if (!opened) {
            metrics->lineGone();
            // A device is opened once its path is there; a gateway has no
            // path to look at, and is asked again.
            if (network || QFileInfo::exists(path))
                opened = link.open();
            if (!opened) {
                link.idle(TComm::ReopenInterval);
                continue;
            }
        }
        const QDeadlineTimer round(line.intervalMs, Qt::PreciseTimer);
        for (const uint8_t address : line.addresses) {
            // The adapter watches for a vanished device's return itself;
            // meanwhile nothing is sent, and nothing is counted as a poll.
            if (!link.lineOpen()) {
                metrics->lineGone();
                break;
            }
            const MeterLink::Outcome o =
                link.exchange(acm::pollRequest(address), [address](const uint8_t *c, size_t n) {
                    return acm::isPollAnswerFrom(c, n, address);
                });
            if (o.kind == MeterLink::Outcome::Interrupted)
                break;
            const bool good = o.kind == MeterLink::Outcome::Answered;
            if (good)
                metrics->answered(address, readingOf(o));
            else
                metrics->failed(address);
            // Said when it changes, not every round.
            if (auto [was, fresh] = answering.try_emplace(address, good);
                fresh ? !good : was->second != good) {
                say(good ? QStringLiteral("meter %1 answers again").arg(address)
                         : QStringLiteral("meter %1 does not answer").arg(address));
                was->second = good;
            }
        }
        // As watch: a round that ran long is not caught up on. While the
        // device is gone, look at it again after a second at most.
        const qint64 next = round.hasExpired() ? line.intervalMs : round.remainingTime();
        link.idle(int(link.lineOpen() ? next : std::min<qint64>(next, TComm::ReopenInterval)));
    }
    return 0;
}
