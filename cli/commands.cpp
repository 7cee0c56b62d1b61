/*
 * Runs the one-shot read and write commands, one meter address after another over the poller's
 * link. Each request goes out through link.exchange with a predicate that decides which bytes
 * count as its answer, and the Outcome that comes back steers the rest: an answer becomes a record
 * or a line on standard output, anything else becomes a sentence from failure() and an exit status
 * of 1. Settings go through writeSetting, which can poll the meter again to confirm the value,
 * while raw register writes rest on the echo alone. An interrupted exchange ends the whole
 * command, not just the current address.
 */
#include "cli/commands.h"

#include "cli/output.h"
#include "protocol/modbus_rules.h"
#include "protocol/write_cycle.h"

#include <QStringList>

// The predicate ties the answer to this address, so another meter's frame is not taken for it.
// reading(), readBack() and runSet() rely on that and decode the chunk without checking it again.
Line::Outcome Poller::poll(uint8_t address)
{
    return link.exchange(acm::pollRequest(address), [address](const uint8_t *c, size_t n) {
        return acm::isPollAnswerFrom(c, n, address);
    });
}

// Call it only with an Answered outcome: the chunk is decoded with no look at o.kind. The record
// carries the outcome's time, not the time of this call.
acm::Record Poller::reading(uint8_t address, const Line::Outcome &o) const
{
    acm::Record r;
    r.time = acm::utcTime(o.time);
    r.address = address;
    r.reading =
        acm::decodeAnswer(reinterpret_cast<const uint8_t *>(o.chunk.constData()), separator);
    return r;
}

// A CSV row is passed on as csvRow made it; the JSON object gets its line end here. Callers add
// nothing to either.
std::string Poller::text(const acm::Record &r) const
{
    return line.csv ? acm::csvRow(r) : acm::jsonObject(r) + '\n';
}

// For a meter that gave no reading: there is no answer to take a time from, so the clock is read
// now, and the reading stays as the record's constructor left it.
acm::Record eventRecord(uint8_t address, acm::RecordEvent event)
{
    acm::Record r;
    r.time = acm::utcTime(std::chrono::system_clock::now());
    r.address = address;
    r.event = event;
    return r;
}

// Words an outcome that is not an answer. timeoutMs and tries only fill in the text, so they must
// be the ones the exchange ran with. An Answered outcome yields an empty string.
QString failure(uint8_t address, const QString &what, const Line::Outcome &o, int timeoutMs,
                int tries)
{
    const QString meter = QStringLiteral("meter %1").arg(address);
    switch (o.kind) {
    case Line::Outcome::Answered:
        break;
    case Line::Outcome::Interrupted:
        return QStringLiteral("interrupted while %1 was asked for %2").arg(meter, what);
    case Line::Outcome::Exception:
        // The code is padded to two hex digits, so exception 2 reads "02"; runWriteRegister prints
        // the same code in decimal.
        return QStringLiteral("%1 answered %2 with exception %3 (%4)")
            .arg(meter, what)
            .arg(o.code, 2, 16, QLatin1Char('0'))
            .arg(QLatin1String(acm::exceptionName(o.code)));
    case Line::Outcome::NoAnswer: {
        // Tested before the counts, so a lost port is not reported as a meter that kept silent.
        if (o.gone)
            return QStringLiteral("%1 gave no answer to %2: the port or gateway went away")
                .arg(meter, what);
        const QString wrong = QString::fromStdString(o.wrongWhy);
        const QString triesSpent =
            tries == 1 ? QStringLiteral("1 try") : QStringLiteral("%1 tries").arg(tries);
        // One kind of failure, every try alike.
        if (o.garbled == 0 && o.wrong == 0)
            return QStringLiteral("%1 did not answer %2 within %3 ms, %4")
                .arg(meter, what)
                .arg(timeoutMs)
                .arg(triesSpent);
        if (o.silent == 0 && o.wrong == 0)
            return QStringLiteral("%1 answered %2 with a bad CRC, %3").arg(meter, what, triesSpent);
        if (o.silent == 0 && o.garbled == 0)
            return QStringLiteral("%1 answered %2 wrongly (%3), %4").arg(meter, what, wrong, triesSpent);
        // The tries failed in different ways, so each kind that occurred is listed with its count.
        // With three tries, two silent and one garbled at 1000 ms, the text ends "in 3 tries: 2
        // without an answer within 1000 ms, 1 with a bad CRC".
        QStringList parts;
        if (o.silent)
            parts
                << QStringLiteral("%1 without an answer within %2 ms").arg(o.silent).arg(timeoutMs);
        if (o.garbled)
            parts << QStringLiteral("%1 with a bad CRC").arg(o.garbled);
        if (o.wrong)
            parts << QStringLiteral("%1 answered wrongly (%2)").arg(o.wrong).arg(wrong);
        return QStringLiteral("%1 gave no good answer to %2 in %3 tries: %4")
            .arg(meter, what)
            .arg(tries)
            .arg(parts.join(QStringLiteral(", ")));
    }
    }
    return {};
}

namespace {

// Takes the timeout from the command line but the tries from the link, which is what does the
// retrying.
QString failureOf(const Poller &p, uint8_t address, const QString &what, const Line::Outcome &o)
{
    return failure(address, what, o, p.line.timeoutMs, p.link.tries());
}

// A raw value of a setting, as set takes it: "9999.9", "100-5", "AC_V".
QString settingText(const SettingWrite &setting, int32_t raw)
{
    // The list test comes first because a list item's raw value is a position, which would mean
    // nothing as a scaled number. A position without a text, say 40, is shown as "position 40".
    if (setting.rangeList != CliLine::NoList) {
        // The list is the input type's: 0 the CT list, any other the voltage list.
        const char *text = acm::rangeText(setting.rangeList == CliLine::CtList ? 0 : 1, raw);
        return text ? QString::fromLatin1(text) : QStringLiteral("position %1").arg(raw);
    }
    if (setting.row->code == acm::CodeInputType)
        return QString::fromLatin1(acm::inputText(raw));
    return QString::fromStdString(acm::decimalText(raw, setting.row->scale));
}

// The setting read back from the meter after its write.
bool readBack(Poller &p, uint8_t address, const SettingWrite &setting, WriteDone &done)
{
    // An echo only repeats the request, so the value held is taken from a fresh poll.
    const Line::Outcome o = p.poll(address);
    if (o.kind != Line::Outcome::Answered) {
        done.why =
            failureOf(p, address, QStringLiteral("the read-back of %1").arg(setting.name), o) +
            QStringLiteral("; %1 was echoed but is not confirmed").arg(setting.name);
        return false;
    }
    // Stored ahead of the comparison, so the caller has the answer even when the value turns out
    // different.
    done.answer = o.chunk;
    // Both sides of the comparison are raw integers, before any scaling; settingText turns the
    // held one into words only for the message.
    const int32_t held = acm::readRegister(reinterpret_cast<const uint8_t *>(o.chunk.constData()),
                                           setting.row->reg, setting.row->read);
    if (held != setting.value) {
        done.why = QStringLiteral("meter %1 holds %2 = %3 after %4 was written and echoed")
                       .arg(address)
                       .arg(setting.name, settingText(setting, held), setting.valueText);
        return false;
    }
    return true;
}

SettingWrite settingOf(const CliLine &line)
{
    return {line.row, line.value, line.name, line.valueText, line.rangeList};
}

// set: the setting written to one meter and read back; prints what was
// written, or says why not.
bool setOne(Poller &p, uint8_t address)
{
    const WriteDone done = writeSetting(p, address, settingOf(p.line), p.line.verify);
    if (!done.ok) {
        say(done.why);
        return false;
    }
    QStringList written;
    // In a write request byte 3 is the low byte of the register number and bytes 4 and 5 are the
    // value, high byte first: 0x03 and 0xE8 print as 0x03E8. Byte 3 names the register in full
    // only below 256.
    for (const acm::Frame &w : done.words)
        written << QStringLiteral("register %1 = 0x%2")
                       .arg(w[3])
                       .arg(QString::asprintf("%04X", w[4] << 8 | w[5]));
    emitLine(QStringLiteral("address %1: %2 = %3 (%4)\n")
                 .arg(address)
                 .arg(p.line.name, p.line.valueText, written.join(QStringLiteral(", ")))
                 .toStdString());
    return true;
}

}   // namespace

// Sends the setting as one or two register writes, the high word before the low, each waiting for
// its echo. On failure ok is false and why says what the meter is left with; words lists every
// planned request, including those never sent.
WriteDone writeSetting(Poller &p, uint8_t address, const SettingWrite &setting, bool verify)
{
    WriteDone done;
    acm::WriteRecord record;
    acm::WriteCycle cycle(record);
    cycle.begin(*setting.row, setting.value);
    done.words = cycle.requests(address);
    // Not a pure test: receive() moves the cycle on when the echo arrives, and that is what brings
    // the loop below to Idle.
    const auto isEcho = [&cycle, address](const uint8_t *c, size_t n) {
        return cycle.receive(c, n, address) != acm::EchoResult::NotEcho;
    };
    while (cycle.phase() != acm::WritePhase::Idle) {
        // The phase and the request are taken before the exchange, since the echo changes the
        // phase and the failure text needs the word that was being sent.
        const bool low = cycle.phase() == acm::WritePhase::LowWord;
        const acm::Frame request = cycle.request(address);
        const Line::Outcome o = p.link.exchange(request, isEcho);
        if (o.kind == Line::Outcome::Answered)
            continue;
        const QString word = done.words.size() == 1
            ? QStringLiteral("%1 (register %2)").arg(setting.name).arg(request[3])
            : QStringLiteral("the %1 word of %2 (register %3)")
                  .arg(low ? QStringLiteral("low") : QStringLiteral("high"), setting.name)
                  .arg(request[3]);
        done.why = failureOf(p, address, word, o);
        if (low)
            done.why += QStringLiteral("; its high word was written, so the meter now holds half "
                                       "of the new value");
        return done;
    }
    // Without verify the echoes are enough and done.answer is not filled in. With it, readBack
    // decides and sets why if the value is not confirmed.
    done.ok = !verify || readBack(p, address, setting, done);
    return done;
}

// A record per address: its reading, or that it gave none.
int runRead(Poller &p)
{
    // One failed address makes the status 1 for the whole run, but the addresses after it are
    // still asked.
    int status = 0;
    for (const uint8_t address : p.line.addresses) {
        const Line::Outcome o = p.poll(address);
        if (o.kind != Line::Outcome::Answered) {
            say(failureOf(p, address, QStringLiteral("the poll"), o));
            status = 1;
            // An interrupted poll says nothing about the meter, so no record is written for it.
            if (o.kind == Line::Outcome::Interrupted)
                break;
            if (!emitLine(p.text(eventRecord(address, acm::RecordEvent::NoAnswer))))
                break;
            continue;
        }
        if (!emitLine(p.text(p.reading(address, o))))
            break;
    }
    return withOutput(status);
}

// Works in two passes, checking all meters before writing to the first. Returns 2 when the setting
// does not fit a meter's input type and 1 when a meter fails to answer or to take the value.
int runSet(Poller &p)
{
    const CliLine &line = p.line;
    // A CT or voltage item is a list position, and the meter reads it on the
    // list of its own input type: "100-5" written to a voltage meter would
    // set 260V. Every meter is asked first; nothing is written on a mismatch.
    if (line.rangeList != CliLine::NoList) {
        for (const uint8_t address : line.addresses) {
            const Line::Outcome o = p.poll(address);
            if (o.kind != Line::Outcome::Answered) {
                say(failureOf(p, address, QStringLiteral("the poll"), o));
                return 1;
            }
            // Input type 0 is current and goes with the CT list; any other value counts as
            // voltage.
            const bool current =
                acm::readRegister(reinterpret_cast<const uint8_t *>(o.chunk.constData()),
                                  acm::RegInputType, acm::ReadRule::U8Low) == 0;
            if (current != (line.rangeList == CliLine::CtList)) {
                say(QStringLiteral("meter %1 measures %2: set %3 instead; nothing written")
                        .arg(address)
                        .arg(current ? QStringLiteral("current (AC_A)")
                                     : QStringLiteral("voltage (AC_V)"),
                             current ? QStringLiteral("CT") : QStringLiteral("VOLT")));
                return 2;
            }
        }
    }
    // Said before anything is written; --strict has refused it already.
    if (!line.adjustment.isEmpty())
        say(QStringLiteral("%1; writing %2").arg(line.adjustment, line.valueText));
    int status = 0;
    for (const uint8_t address : line.addresses) {
        if (!setOne(p, address))
            status = 1;
        // Checked after each meter, successful or not, so an interrupt during one write keeps the
        // next from starting.
        if (p.link.interrupted())
            return 1;
    }
    return withOutput(status);
}

// read-registers START COUNT: the words as they are, per address.
int runReadRegisters(Poller &p)
{
    const CliLine &line = p.line;
    // Address, function and byte count make three bytes, the CRC two more, and each register two:
    // 10 registers give 25 bytes. The byte count is a single byte, so the predicate below can
    // match only up to 127 registers.
    const size_t length = size_t(5 + 2 * line.count);
    int status = 0;
    for (const uint8_t address : line.addresses) {
        const Line::Outcome o =
            p.link.exchange(acm::readRequest(address, uint16_t(line.start), uint16_t(line.count)),
                            [&](const uint8_t *c, size_t n) {
                                return n == length && c[0] == address && c[1] == 3 &&
                                    c[2] == 2 * line.count && acm::isWholeFrame(c, n);
                            });
        if (o.kind != Line::Outcome::Answered) {
            say(failureOf(
                p, address,
                QStringLiteral("a read of %1 registers from %2").arg(line.count).arg(line.start),
                o));
            status = 1;
            if (o.kind == Line::Outcome::Interrupted)
                break;
            // The meter answered, with its refusal: that is no silence.
            const std::string said = o.kind == Line::Outcome::Exception
                ? "{\"time\":\"" + acm::utcTime(o.time) +
                    "\",\"address\":" + std::to_string(address) +
                    ",\"event\":\"exception\",\"code\":" + std::to_string(o.code) + "}\n"
                : acm::jsonObject(eventRecord(address, acm::RecordEvent::NoAnswer)) + '\n';
            if (!emitLine(said))
                break;
            continue;
        }
        const auto *c = reinterpret_cast<const uint8_t *>(o.chunk.constData());
        std::string text = "{\"time\":\"" + acm::utcTime(o.time) +
            "\",\"address\":" + std::to_string(address) +
            ",\"event\":\"registers\",\"start\":" + std::to_string(line.start) + ",\"registers\":[";
        // The data starts at byte 3, high byte first: register k sits in bytes 3 + 2k and 4 + 2k,
        // so 0x03 0xE8 becomes 1000. The words are printed unsigned, with no scale or sign
        // applied.
        for (int k = 0; k < line.count; ++k)
            text += (k ? "," : "") + std::to_string(c[3 + 2 * k] << 8 | c[4 + 2 * k]);
        if (!emitLine(text + "]}\n"))
            break;
    }
    return withOutput(status);
}

// write-register REG VALUE: done only on the meter's exact echo.
int runWriteRegister(Poller &p)
{
    const CliLine &line = p.line;
    int status = 0;
    for (const uint8_t address : line.addresses) {
        // line.start holds the register number here. The frame is kept in a variable because the
        // predicate compares the echo against it.
        const acm::Frame r = acm::writeSingleRequest(address, uint16_t(line.start), line.word);
        const Line::Outcome o =
            p.link.exchange(r, [&r](const uint8_t *c, size_t n) { return acm::isEchoOf(c, n, r); });
        if (o.kind != Line::Outcome::Answered) {
            say(failureOf(p, address, QStringLiteral("the write of register %1").arg(line.start),
                          o));
            status = 1;
            if (o.kind == Line::Outcome::Interrupted)
                break;
            // As read-registers: the meter's refusal is its answer, on
            // standard output with its code.
            if (o.kind == Line::Outcome::Exception &&
                !emitLine(QStringLiteral("address %1: register %2 refused with exception %3\n")
                              .arg(address)
                              .arg(line.start)
                              .arg(o.code)
                              .toStdString()))
                break;
            continue;
        }
        emitLine(QStringLiteral("address %1: register %2 = 0x%3\n")
                     .arg(address)
                     .arg(line.start)
                     .arg(QString::asprintf("%04X", line.word))
                     .toStdString());
    }
    return withOutput(status);
}
