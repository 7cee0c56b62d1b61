#include "cli/served_line.h"

#include "cli/output.h"
#include "serial/comm.h"

#include <QFileInfo>

#include <algorithm>

namespace {

Line::Settings lineSettings(const LineConfig &c)
{
    Line::Settings s;
    s.port = c.port;
    s.baud = c.baud;
    s.parity = c.parity;
    s.timeoutMs = c.timeoutMs;
    // A port that is not there yet (an adapter not plugged in, a gateway not
    // up) is waited for; one that vanishes is watched for.
    s.keepTrying = true;
    return s;
}

Round::Settings roundSettings(const LineConfig &c)
{
    Round::Settings s;
    s.intervalMs = c.intervalMs;
    s.backoffMaxMs = c.backoffMaxMs;
    // While the device is gone, look at it again after a second at most.
    s.goneRetryMs = std::min(c.intervalMs, Transport::ReopenIntervalMs);
    return s;
}

std::vector<uint8_t> addressesOf(const std::vector<MeterConfig> &meters)
{
    std::vector<uint8_t> out;
    for (const MeterConfig &m : meters)
        out.push_back(m.address);
    return out;
}

}   // namespace

ServedLine::ServedLine(const LineConfig &config, bool named, QObject *parent)
    : QObject(parent), cfg(config), named(named), line_(lineSettings(config), this),
      lineMetrics(std::make_shared<LineMetrics>(config.port.toStdString(), config.intervalMs,
                                                config.intervalMs + config.timeoutMs)),
      round(line_, addressesOf(config.meters), roundSettings(config), this), backoffs(this)
{
    setMeters(config.meters);
    connect(&round, &Round::polled, this, &ServedLine::onPolled);
    connect(&round, &Round::roundEnded, this, &ServedLine::onRoundEnded);
    connect(&round, &Round::lineGone, this, &ServedLine::onLineGone);
    const auto up = [this] { lineMetrics->lineUp(true); };
    connect(&line_, &Line::opened, this, up);
    connect(&line_, &Line::back, this, up);
    connect(&line_, &Line::lost, this, &ServedLine::onLineGone);
    connect(&line_, &Line::openFailed, this, [this] {
        // A gateway's first connect failed: waited for from now on.
        if (line_.isNetwork())
            say(QStringLiteral("waiting for %1; looking for it once a second").arg(cfg.port));
    });
    if (!cfg.modbusTcp.isEmpty())
        frontEnd = std::make_unique<ModbusFrontEnd>(line_, cfg.modbusTcp, cfg.readOnly, lineMetrics,
                                                    cfg.port);
    backoffs.setInterval(1000);
    connect(&backoffs, &QTimer::timeout, this, [this] {
        for (const MeterConfig &m : cfg.meters)
            lineMetrics->backoff(m.address, round.backoffRemainingMs(m.address) / 1000.0);
    });
}

ServedLine::~ServedLine()
{
    frontEnd.reset();
    round.stop();
}

QString ServedLine::meterName(uint8_t address) const
{
    if (!named)
        return QStringLiteral("meter %1").arg(address);
    return QStringLiteral("meter %1 on %2").arg(address).arg(cfg.port);
}

bool ServedLine::start(bool refuseUnopenable)
{
    bool ok = true;
    if (frontEnd) {
        QString why;
        if (frontEnd->listen(&why)) {
            say(QStringLiteral("serving Modbus TCP on %1 for %2%3")
                    .arg(frontEnd->address(), cfg.port,
                         cfg.readOnly ? QStringLiteral(", read only") : QString()));
        } else {
            say(QStringLiteral("cannot listen for Modbus TCP on %1: %2").arg(cfg.modbusTcp, why));
            ok = false;
        }
    }
    line_.open();
    // A serial port that is there and refuses (held by another program, no
    // permission) is the operator's to mend.
    if (!line_.isOpen() && !line_.isNetwork()) {
        if (refuseUnopenable && QFileInfo::exists(TComm::devicePath(cfg.port)))
            return false;
        say(QStringLiteral("waiting for %1; looking for it once a second").arg(cfg.port));
    }
    lineMetrics->lineUp(line_.isOpen());
    round.start();
    backoffs.start();
    return ok;
}

bool ServedLine::sameLine(const LineConfig &c) const
{
    return c.port == cfg.port && c.baud == cfg.baud && c.parity == cfg.parity &&
        c.timeoutMs == cfg.timeoutMs && c.intervalMs == cfg.intervalMs &&
        c.backoffMaxMs == cfg.backoffMaxMs && c.modbusTcp == cfg.modbusTcp &&
        c.readOnly == cfg.readOnly && (!frontEnd || frontEnd->isListening());
}

void ServedLine::setMeters(const std::vector<MeterConfig> &meters)
{
    for (const MeterConfig &m : cfg.meters)
        if (std::none_of(meters.begin(), meters.end(),
                         [&](const MeterConfig &n) { return n.address == m.address; }))
            links.forget(m.address);
    cfg.meters = meters;
    std::vector<std::pair<uint8_t, Labels>> labelled;
    for (const MeterConfig &m : meters) {
        Labels own;
        if (!m.name.empty())
            own.push_back({"meter", m.name});
        for (const auto &[name, value] : m.labels)
            own.push_back({name, value});
        labelled.emplace_back(m.address, own);
    }
    lineMetrics->setMeters(labelled);
    round.setAddresses(addressesOf(meters));
}

void ServedLine::onPolled(uint8_t address, const Line::Outcome &o)
{
    if (o.gone)
        return;   // the device went away: the round says so next
    if (o.kind == Line::Outcome::Answered) {
        const acm::Reading reading =
            acm::decodeAnswer(reinterpret_cast<const uint8_t *>(o.chunk.constData()), '.');
        lineMetrics->answered(address, reading, double(o.elapsed.count()) / 1e6);
        const acm::LinkTracker::Change c = links.answered(address);
        if (c == acm::LinkTracker::Change::Answers || c == acm::LinkTracker::Change::Back)
            say(QStringLiteral("%1 answers again").arg(meterName(address)));
        return;
    }
    // As watch judges the link: one poll without a good answer (every try
    // spent) and the meter is down; what it last read is dropped.
    lineMetrics->failed(address);
    const acm::LinkTracker::Change c = links.missed(address);
    if (c == acm::LinkTracker::Change::FirstMiss || c == acm::LinkTracker::Change::Lost)
        say(QStringLiteral("%1 does not answer").arg(meterName(address)));
}

void ServedLine::onRoundEnded()
{
    lineMetrics->roundEnded(round.lastRoundMs() / 1000.0, round.overran());
    // Said once each time it begins: the answering meters alone fill the
    // interval, and a dead one is probed only once in backoff_max.
    if (round.overran() && !overran)
        say(QStringLiteral("%1: a round of the answering meters takes %2 ms, longer than its "
                           "interval of %3 ms")
                .arg(cfg.port)
                .arg(round.lastLiveMs())
                .arg(cfg.intervalMs));
    overran = round.overran();
}

void ServedLine::onLineGone()
{
    lineMetrics->lineUp(false);
}
