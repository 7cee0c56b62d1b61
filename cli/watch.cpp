// watch: the line's meters in rounds (line/round.h), a record per meter per
// round: its reading; no-answer for a poll without a good answer; not-asked
// for a meter that stopped answering and was left out of the round (it is
// probed in the time the others leave); link-lost once when a meter that
// answered stops, and link-back when it answers again.
#include "cli/commands.h"
#include "cli/output.h"
#include "line/round.h"
#include "protocol/link_tracker.h"

#include <algorithm>

int runWatch(Poller &p)
{
    // Into a regular file the header goes where it is empty; the file's
    // writer knows its own header.
    if (p.line.csv && !emitLine(stdoutIsFile() ? std::string() : acm::csvHeader()))
        return withOutput(0);
    Round::Settings settings;
    settings.intervalMs = p.line.intervalMs;
    settings.backoffMaxMs = p.line.backoffMaxMs;
    // While the device is gone a poll ends at once; a round then waits a
    // timeout at least, so --interval 0 does not spin.
    settings.goneRetryMs = std::max(p.line.intervalMs, p.line.timeoutMs);
    settings.pollWhileGone = true;
    const std::vector<uint8_t> addresses(p.line.addresses.begin(), p.line.addresses.end());
    Round round(p.link.line(), addresses, settings);
    acm::LinkTracker links;
    bool answered = false;
    const auto stopIfGone = [&] {
        if (outputGone())
            p.link.interrupt();
    };
    QObject::connect(&round, &Round::polled, [&](uint8_t address, const Line::Outcome &o) {
        if (outputGone())
            return;
        if (o.kind == Line::Outcome::Answered) {
            answered = true;
            if (links.answered(address) == acm::LinkTracker::Change::Back) {
                acm::Record back = eventRecord(address, acm::RecordEvent::LinkBack);
                back.time = acm::utcTime(o.time);
                emitLine(p.text(back));
                say(QStringLiteral("meter %1 answers again").arg(address));
            }
            emitLine(p.text(p.reading(address, o)));
            stopIfGone();
            return;
        }
        emitLine(p.text(eventRecord(address, acm::RecordEvent::NoAnswer)));
        const acm::LinkTracker::Change change = links.missed(address);
        if (change == acm::LinkTracker::Change::Lost)
            emitLine(p.text(eventRecord(address, acm::RecordEvent::LinkLost)));
        // Said once until the meter answers again, not every round.
        if (change == acm::LinkTracker::Change::Lost ||
            change == acm::LinkTracker::Change::FirstMiss)
            say(failure(address, QStringLiteral("the poll"), o, p.line.timeoutMs, p.link.tries()));
        stopIfGone();
    });
    QObject::connect(&round, &Round::notAsked, [&](uint8_t address) {
        emitLine(p.text(eventRecord(address, acm::RecordEvent::NotAsked)));
        stopIfGone();
    });
    // Said once each time it begins: the live meters alone fill the interval.
    bool overran = false;
    QObject::connect(&round, &Round::roundEnded, [&] {
        if (round.overran() && !overran && p.line.intervalMs > 0)
            say(QStringLiteral(
                    "a round of the live meters takes %1 ms, longer than the interval of "
                    "%2 ms")
                    .arg(round.lastLiveMs())
                    .arg(p.line.intervalMs));
        overran = round.overran();
    });
    round.start();
    p.link.runUntilInterrupted();
    round.stop();
    if (outputFailed())
        return 1;
    if (outputClosed())
        return 0;
    return answered ? 0 : 1;
}
