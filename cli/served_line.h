// One line of serve: its Line, the rounds of its meters, what each meter
// last said (as metrics), and what is worth a line on stderr: a meter that
// stops answering or answers again, the line's device gone or back, a
// round that no longer fits its interval. Each is said when it changes.
// With modbus_tcp, Modbus TCP clients share the line through its front end
// (cli/modbus_front_end.h).
#pragma once

#include "cli/modbus_front_end.h"
#include "cli/serve_config.h"
#include "cli/serve_metrics.h"
#include "line/line.h"
#include "line/round.h"
#include "protocol/link_tracker.h"

#include <QObject>
#include <QTimer>

#include <memory>

class ServedLine : public QObject {
public:
    // named: the line's port goes into every message (a file of several lines).
    ServedLine(const LineConfig &config, bool named, QObject *parent = nullptr);
    ~ServedLine() override;

    // Opens the line and its front end and begins its rounds; a port not
    // there yet is waited for. False when a serial port is there and will
    // not open, or the front end cannot listen (said; the line polls on).
    bool start(bool refuseUnopenable);
    // Whether the line's settings (all but its meters) are these, and the
    // front end they name is listening.
    bool sameLine(const LineConfig &config) const;
    // New meters for the same line: the others keep polling and counting.
    void setMeters(const std::vector<MeterConfig> &meters);

    const LineConfig &config() const { return cfg; }
    std::shared_ptr<LineMetrics> metrics() const { return lineMetrics; }
    Line &line() { return line_; }

private:
    QString meterName(uint8_t address) const;
    void onPolled(uint8_t address, const Line::Outcome &o);
    void onRoundEnded();
    void onLineGone();

    LineConfig cfg;
    bool named;
    Line line_;
    std::shared_ptr<LineMetrics> lineMetrics;
    Round round;
    acm::LinkTracker links;
    std::unique_ptr<ModbusFrontEnd> frontEnd;   // declared after line_: gone before it
    QTimer backoffs;   // the dead meters' time to their next probe, for the metric
    bool overran = false;
};
