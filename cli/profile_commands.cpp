// backup, diff and apply: the meters' settings kept as profiles
// (cli/profile.h), compared with the meters, and written where they
// differ. Every meter is polled first; apply writes through writeSetting,
// as set does: the entry rule, the write cycle's echoes and the read-back.
#include "cli/commands.h"
#include "cli/output.h"
#include "protocol/reading.h"

#include <QFile>

#include <cstdio>

namespace {

const uint8_t *bytesOf(const QByteArray &answer)
{
    return reinterpret_cast<const uint8_t *>(answer.constData());
}

std::string now()
{
    return acm::utcTime(std::chrono::system_clock::now());
}

// Whether a meter's answer holds another value than the profile's. A range
// is a position on the list of the meter's input type: on another input
// it differs whatever its position.
bool differs(const Profile &profile, const ProfileValue &v, const uint8_t *answer)
{
    if (meterValue(*v.row, answer) != v.raw)
        return true;
    return v.row->code == acm::CodeRange && meterInput(answer) != profile.input;
}

// A setting's line, {"time":...,"address":N,"event":EVENT,"name":KEY,
// "from":HELD,"to":VALUE, left open for what the caller adds.
std::string settingLine(uint8_t address, const char *event, const Profile &profile,
                        const ProfileValue &v, const uint8_t *answer)
{
    return "{\"time\":" + acm::jsonString(now()) + ",\"address\":" + std::to_string(address) +
        ",\"event\":\"" + event + "\",\"name\":" + acm::jsonString(v.key.toStdString()) +
        ",\"from\":" + profileValueJson(*v.row, meterValue(*v.row, answer), meterInput(answer)) +
        ",\"to\":" + profileValueJson(*v.row, v.raw, profile.input);
}

}   // namespace

int loadProfiles(const CliLine &line, ProfileFile *file, std::vector<MeterProfile> *meters)
{
    const bool stdinFile = line.file == QLatin1String("-");
    const QString name = stdinFile ? QStringLiteral("standard input") : line.file;
    QFile f(stdinFile ? QString() : line.file);
    const bool opened =
        stdinFile ? f.open(stdin, QIODevice::ReadOnly) : f.open(QIODevice::ReadOnly);
    if (!opened) {
        say(QStringLiteral("cannot read %1: %2").arg(name, f.errorString()));
        return 2;
    }
    const QByteArray text = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        say(QStringLiteral("cannot read %1: %2").arg(name, f.errorString()));
        return 2;
    }
    *file = readProfiles(name, text, line.strict);
    if (!file->error.isEmpty()) {
        say(file->error);
        return 2;
    }
    if (const QString why = assignProfiles(*file, name, line.addresses, line.addressGiven, meters);
        !why.isEmpty()) {
        say(why);
        return 2;
    }
    // Said once, before anything is sent; --strict has refused them already.
    for (const Profile &p : file->profiles)
        for (const ProfileValue &v : p.values)
            if (!v.rounded.isEmpty())
                say(QStringLiteral("%1:%2: %3; taken as %4")
                        .arg(name)
                        .arg(p.line)
                        .arg(v.rounded, profileValueText(*v.row, v.raw, p.input)));
    return 0;
}

// A profile per meter, or its no-answer record.
int runBackup(Poller &p)
{
    int status = 0;
    for (const uint8_t address : p.line.addresses) {
        const Line::Outcome o = p.poll(address);
        if (o.kind != Line::Outcome::Answered) {
            say(failure(address, QStringLiteral("the poll"), o, p.line.timeoutMs, p.link.tries()));
            status = 1;
            if (o.kind == Line::Outcome::Interrupted ||
                !emitLine(p.text(eventRecord(address, acm::RecordEvent::NoAnswer))))
                break;
            continue;
        }
        if (!emitLine(profileDocument(acm::utcTime(o.time), address, bytesOf(o.chunk)) + '\n'))
            break;
    }
    return withOutput(status);
}

// A line per setting that differs: the file's value and the meter's.
int runDiff(Poller &p, const std::vector<MeterProfile> &meters)
{
    int status = 0;
    for (const MeterProfile &m : meters) {
        const Line::Outcome o = p.poll(m.address);
        if (o.kind != Line::Outcome::Answered) {
            say(failure(m.address, QStringLiteral("the poll"), o, p.line.timeoutMs,
                        p.link.tries()));
            status = 1;
            if (o.kind == Line::Outcome::Interrupted ||
                !emitLine(p.text(eventRecord(m.address, acm::RecordEvent::NoAnswer))))
                break;
            continue;
        }
        const uint8_t *answer = bytesOf(o.chunk);
        for (const ProfileValue &v : m.profile->values) {
            if (!differs(*m.profile, v, answer))
                continue;
            status = 1;
            if (!emitLine("{\"address\":" + std::to_string(m.address) +
                          ",\"name\":" + acm::jsonString(v.key.toStdString()) + ",\"file\":" +
                          profileValueJson(*v.row, v.raw, m.profile->input) + ",\"meter\":" +
                          profileValueJson(*v.row, meterValue(*v.row, answer), meterInput(answer)) +
                          "}\n"))
                return withOutput(status);
        }
    }
    return withOutput(status);
}

// Each meter: polled, then every setting of its profile that differs
// written and read back, in the profile's order; each decision is taken on
// the meter's latest answer (the last read-back), so a range follows the
// input type just written. The first failure ends that meter's turn.
int runApply(Poller &p, const std::vector<MeterProfile> &meters)
{
    int status = 0;
    for (const MeterProfile &m : meters) {
        const std::string address = std::to_string(m.address);
        const auto summary = [&](const char *event, const std::string &rest) {
            return emitLine("{\"time\":" + acm::jsonString(now()) + ",\"address\":" + address +
                            ",\"event\":\"" + event + "\"" + rest + "}\n");
        };
        const Line::Outcome o = p.poll(m.address);
        if (o.kind != Line::Outcome::Answered) {
            const QString why =
                failure(m.address, QStringLiteral("the poll"), o, p.line.timeoutMs, p.link.tries());
            say(why);
            status = 1;
            if (o.kind == Line::Outcome::Interrupted ||
                !summary("failed",
                         ",\"written\":0,\"unchanged\":0,\"why\":" +
                             acm::jsonString(why.toStdString())))
                break;
            continue;
        }
        QByteArray answer = o.chunk;
        int written = 0, unchanged = 0, would = 0;
        QString why;
        for (const ProfileValue &v : m.profile->values) {
            if (!differs(*m.profile, v, bytesOf(answer))) {
                ++unchanged;
                continue;
            }
            if (p.line.dryRun) {
                ++would;
                if (!emitLine(
                        settingLine(m.address, "would-write", *m.profile, v, bytesOf(answer)) +
                        "}\n"))
                    return withOutput(status);
                continue;
            }
            SettingWrite w;
            w.row = v.row;
            w.value = v.raw;
            w.name = v.key;
            w.valueText = profileValueText(*v.row, v.raw, m.profile->input);
            if (v.row->code == acm::CodeRange)
                w.rangeList = m.profile->input == 0 ? CliLine::CtList : CliLine::VoltList;
            const WriteDone done = writeSetting(p, m.address, w, true);
            if (!done.ok) {
                why = done.why;
                say(why);
                emitLine(settingLine(m.address, "write-failed", *m.profile, v, bytesOf(answer)) +
                         ",\"why\":" + acm::jsonString(why.toStdString()) + "}\n");
                break;
            }
            if (!emitLine(settingLine(m.address, "written", *m.profile, v, bytesOf(answer)) +
                          "}\n"))
                return withOutput(status);
            ++written;
            answer = done.answer;
        }
        const std::string counts = ",\"written\":" + std::to_string(written) +
            ",\"unchanged\":" + std::to_string(unchanged);
        if (!why.isEmpty()) {
            status = 1;
            summary("failed", counts + ",\"why\":" + acm::jsonString(why.toStdString()));
        } else if (p.line.dryRun) {
            summary("dry-run", counts + ",\"would-write\":" + std::to_string(would));
        } else {
            summary("applied", counts);
        }
        if (p.link.interrupted() || outputGone())
            break;
    }
    return withOutput(status);
}
