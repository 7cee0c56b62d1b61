// The line for the one-shot commands (read, set, the raw registers) and
// watch: a Line (line/line.h) and a wait for each request's outcome. Waiting
// runs the event loop, so SIGINT, SIGTERM and SIGHUP end a wait at once.
#pragma once

#include "line/line.h"

#include <QEventLoop>
#include <QObject>

class MeterLink : public QObject {
public:
    using Outcome = Line::Outcome;
    using IsAnswer = Line::IsAnswer;

    MeterLink(const Line::Settings &settings);

    int tries() const { return line_.settings().tries; }
    Line &line() { return line_; }

    // False when the port does not open; acmeter.serial has said why, with
    // the port's name. A gateway's connect is waited for, within the
    // timeout; a signal meanwhile ends it (false, and interrupted()).
    bool open();

    // Sends request and waits for the chunk isAnswer takes as its answer, up
    // to the tries, each within the timeout (Line::submit); tries and
    // timeoutMs 0 are the line's.
    Outcome exchange(const acm::Frame &request, const IsAnswer &isAnswer = {}, int tries = 0,
                     int timeoutMs = 0);

    // Runs the event loop until interrupted.
    void runUntilInterrupted();

    // From a signal: every wait ends, and no new one starts.
    void interrupt();
    bool interrupted() const { return stopped; }

private:
    Line line_;
    QEventLoop loop;
    bool stopped = false;
};
