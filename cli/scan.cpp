// scan: every device on a line. At each setting (rates within parities) the
// meter's own poll goes to every address with one try and a short wait
// (probeMs), so that a silent address costs that wait and no more; the rate
// changes on the open port, a parity reopens it. A device that answers is a
// JSON line on stdout: "meter" when its answer is this meter's register map,
// "other" for another Modbus device. Progress goes to stderr.
#include "cli/commands.h"
#include "cli/output.h"
#include "protocol/decoder.h"
#include "protocol/modbus_rules.h"
#include "protocol/reading.h"

#include <QElapsedTimer>

#include <cstdio>
#include <unistd.h>

namespace {

const char *parityName(TComm::TParity p)
{
    return p == TComm::Even ? "even" : p == TComm::Odd ? "odd" : "none";
}

QString framing(qint32 baud, TComm::TParity p)
{
    const char letter = p == TComm::Even ? 'E' : p == TComm::Odd ? 'O' : 'N';
    return QStringLiteral("%1 8%2").arg(baud).arg(QLatin1Char(letter)) + QLatin1Char('1');
}

// "4 min 16 s", "22.4 s", "1 h 3 min".
QString duration(qint64 ms)
{
    if (ms < 59950)
        return QStringLiteral("%1 s").arg(QString::number(ms / 1000.0, 'f', 1));
    const qint64 s = (ms + 500) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    if (s >= 60)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 s").arg(s);
}

struct Setting {
    qint32 baud;
    TComm::TParity parity;
    int tryMs;   // the wait of each try of a probe
};

// What stderr shows while the scan runs: on a terminal one line rewritten
// in place; otherwise a line per setting and at most one each 10 s between.
class Progress {
public:
    explicit Progress(bool quiet) : quiet(quiet), tty(isatty(STDERR_FILENO) == 1) { }

    void line(const QString &text)
    {
        if (quiet)
            return;
        clear();
        say(text);
    }
    // The scan is at `where`, with `leftMs` at most to go.
    void at(const QString &where, qint64 leftMs, bool newSetting)
    {
        if (quiet)
            return;
        const QString text = QStringLiteral("scan: %1, %2 left").arg(where, duration(leftMs));
        if (tty) {
            if (!newSetting && shownAt.isValid() && shownAt.elapsed() < 200)
                return;
            std::fprintf(stderr, "\r\033[Kacmeter-cli: %s", text.toLocal8Bit().constData());
            std::fflush(stderr);
            drawn = true;
        } else {
            if (!newSetting && shownAt.isValid() && shownAt.elapsed() < 10000)
                return;
            say(text);
        }
        shownAt.start();
    }
    // Before a record goes to a terminal that shows the line too.
    void clear()
    {
        if (!drawn)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }
    // On a terminal, drawn again at once after a record.
    void redraw()
    {
        if (tty)
            shownAt.invalidate();
    }

private:
    bool quiet, tty;
    bool drawn = false;
    QElapsedTimer shownAt;
};

// A whole read answer of that address: the probe's answer, whatever its
// register count (a frame the Line would call wrong is another device).
bool isReadAnswer(const uint8_t *c, size_t n, uint8_t address)
{
    return n >= 5 && c[0] == address && c[1] == 0x03 && n == size_t(5 + c[2]) &&
        acm::isWholeFrame(c, n);
}

// Why an answer of 26 registers is not this meter's, or nothing when it is:
// a known input type, and a range on that input's list.
QString notThisMeter(const uint8_t *answer)
{
    const int input = acm::readRegister(answer, acm::RegInputType, acm::ReadRule::U16);
    const int range = acm::readRegister(answer, acm::RegRange, acm::ReadRule::U16);
    if (input > 1)
        return QStringLiteral("input type %1 is neither AC_A nor AC_V").arg(input);
    if (range >= (input == 0 ? acm::CtCount : acm::VoltCount))
        return QStringLiteral("range position %1 is not on the %2 list")
            .arg(range)
            .arg(input == 0 ? QStringLiteral("CT") : QStringLiteral("voltage"));
    return {};
}

}   // namespace

int runScan(MeterLink &link, const CliLine &line)
{
    const bool network = link.line().isNetwork();
    std::vector<Setting> settings;
    for (const TComm::TParity parity : line.parities)
        for (const qint32 baud : line.bauds)
            settings.push_back(
                {baud, parity,
                 line.timeoutGiven ? line.timeoutMs : probeMs(baud, parity, network)});
    const qint64 addresses = line.scanAddresses.size();
    // At most: a device that answers costs less than its wait.
    qint64 leftMs = 0;
    for (const Setting &s : settings)
        leftMs += addresses * s.tryMs * line.tries;
    Progress progress(line.quiet);
    progress.line(network ? QStringLiteral("scan of %1: %2 addresses, at most %3")
                                .arg(line.port)
                                .arg(addresses)
                                .arg(duration(leftMs))
                          : QStringLiteral("scan of %1: %2 settings x %3 addresses, at most %4")
                                .arg(line.port)
                                .arg(settings.size())
                                .arg(addresses)
                                .arg(duration(leftMs)));
    QElapsedTimer took;
    took.start();
    int found = 0;
    bool stop = false;
    QString at;   // the setting and address in hand, for what stderr says
    for (const Setting &s : settings) {
        const QString where =
            network ? QString() : framing(s.baud, s.parity) + QStringLiteral(", ");
        if (QString why; !link.line().setFraming(s.baud, s.parity, &why)) {
            progress.clear();
            say(QStringLiteral("scan: %1 does not open at %2: %3")
                    .arg(line.port, framing(s.baud, s.parity), why));
            return 3;
        }
        bool newSetting = true;
        for (const uint8_t address : line.scanAddresses) {
            at = QStringLiteral("%1address %2").arg(where).arg(address);
            progress.at(QStringLiteral("%1 (%2 found)").arg(at).arg(found), leftMs, newSetting);
            newSetting = false;
            const acm::Frame request = acm::pollRequest(address);
            const auto isAnswer = [address](const uint8_t *c, size_t n) {
                return isReadAnswer(c, n, address);
            };
            Line::Outcome o = link.exchange(request, isAnswer, line.tries, s.tryMs);
            // Junk that ends the wait spoils only this probe (a late chunk of
            // the last address, noise): the address is asked once more.
            if (o.kind == Line::Outcome::NoAnswer && o.garbled > 0 && !o.gone)
                o = link.exchange(request, isAnswer, line.tries, s.tryMs);
            leftMs -= s.tryMs * line.tries;
            if (o.kind == Line::Outcome::Interrupted) {
                stop = true;
                break;
            }
            if (o.gone) {
                progress.clear();
                say(QStringLiteral("scan: the port or gateway went away at %1; %2 found")
                        .arg(at)
                        .arg(found));
                return 3;
            }
            // A gateway's word that nothing answered behind it is no device.
            if (o.kind == Line::Outcome::NoAnswer ||
                (o.kind == Line::Outcome::Exception && (o.code == 0x0A || o.code == 0x0B)))
                continue;
            std::string kind = "other", input = "null", range = "null", value = "null",
                        unit = "null", why = "null";
            if (o.kind == Line::Outcome::Exception) {
                why = acm::jsonString(QStringLiteral("exception %1 (%2)")
                                          .arg(o.code, 2, 16, QLatin1Char('0'))
                                          .arg(QLatin1String(acm::exceptionName(o.code)))
                                          .toStdString());
            } else {
                const auto *c = reinterpret_cast<const uint8_t *>(o.chunk.constData());
                const QString other = o.chunk.size() != acm::AnswerLength
                    ? QStringLiteral("%1 registers instead of %2")
                          .arg(c[2] / 2)
                          .arg(acm::RegisterCount)
                    : notThisMeter(c);
                if (other.isEmpty()) {
                    const acm::Reading r = acm::decodeAnswer(c, '.');
                    kind = "meter";
                    input = acm::jsonString(r.input);
                    range = acm::jsonString(r.range);
                    value = acm::decimalText(r.valueRaw, r.valueScale);
                    unit = acm::jsonString(r.unit);
                } else {
                    why = acm::jsonString(other.toStdString());
                }
            }
            ++found;
            progress.clear();
            const std::string record = "{\"time\":" + acm::jsonString(acm::utcTime(o.time)) +
                ",\"port\":" + acm::jsonString(line.port.toStdString()) +
                ",\"baud\":" + (network ? std::string("null") : std::to_string(s.baud)) +
                ",\"parity\":" +
                (network ? std::string("null") : acm::jsonString(parityName(s.parity))) +
                ",\"address\":" + std::to_string(address) + ",\"kind\":\"" + kind +
                "\",\"input\":" + input + ",\"range\":" + range + ",\"value\":" + value +
                ",\"unit\":" + unit + ",\"why\":" + why + "}\n";
            if (!emitLine(record) || (line.first && kind == "meter")) {
                stop = true;
                break;
            }
            progress.redraw();
        }
        if (stop)
            break;
    }
    if (link.interrupted())
        progress.line(QStringLiteral("scan interrupted at %1; %2 found in %3")
                          .arg(at.isEmpty() ? QStringLiteral("the start") : at)
                          .arg(found)
                          .arg(duration(took.elapsed())));
    else
        progress.line(
            QStringLiteral("scan: %1 found in %2").arg(found).arg(duration(took.elapsed())));
    return withOutput(found > 0 ? 0 : 1);
}
