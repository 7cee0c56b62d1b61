// acmeter-cli: the meter from a shell. One poll (read), polls until
// stopped (watch), one setting written (set), the serial devices present
// (list-ports). The same core as the window: its register table, decoding,
// entry rules and write cycle, over the same serial adapter.
#include "cli/command_line.h"
#include "cli/meter_link.h"
#include "protocol/reading.h"
#include "protocol/record_file.h"
#include "protocol/write_cycle.h"
#include "serial/ports.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int signalSocket[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalSocket[1], &byte, 1);
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP end every wait through the event loop; a
// signal handler may do no more than write to a socket.
void interruptOnSignals(MeterLink &link)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSocket) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalSocket[0], QSocketNotifier::Read, &link);
    QObject::connect(notifier, &QSocketNotifier::activated, &link, [notifier, &link] {
        notifier->setEnabled(false);
        link.interrupt();
    });
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void say(const QString &text)
{
    std::fprintf(stderr, "acmeter-cli: %s\n", text.toLocal8Bit().constData());
}

// stdout when it is a regular file ("watch --csv >> plant.csv"): only whole
// lines stay in it (a write the disk had no room for is cut back, a half
// line left by a killed run is cut away before the next), and the CSV
// header goes only where it is empty, so a file appended to run after run,
// or emptied by logrotate's copytruncate, has one header at its top.
std::unique_ptr<acm::RecordFile> stdoutFile;

// One line on stdout, out at once: a collector reads it as it comes.
// false, said on stderr, when a regular file took none of it.
bool emitLine(const std::string &text)
{
    if (stdoutFile) {
        std::string why;
        if (stdoutFile->append(text, &why))
            return true;
        say(QStringLiteral("cannot write to standard output: %1").arg(QString::fromLocal8Bit(why)));
        return false;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

// Why a request of `what` to a meter came to nothing.
QString failure(uint8_t address, const QString &what, const MeterLink::Outcome &o, int timeoutMs)
{
    switch (o.kind) {
    case MeterLink::Outcome::Answered:
        break;
    case MeterLink::Outcome::Interrupted:
        return QStringLiteral("interrupted while meter %1 was asked for %2").arg(address).arg(what);
    case MeterLink::Outcome::Exception:
        return QStringLiteral("meter %1 answered %2 with exception %3 (%4)")
            .arg(address)
            .arg(what)
            .arg(o.code, 2, 16, QLatin1Char('0'))
            .arg(exceptionName(o.code));
    case MeterLink::Outcome::NoAnswer:
        if (o.garbled == 0)
            return QStringLiteral("meter %1 did not answer %2 within %3 ms, %4 tries")
                .arg(address)
                .arg(what)
                .arg(timeoutMs)
                .arg(MeterLink::Tries);
        if (o.silent == 0)
            return QStringLiteral("meter %1 answered %2 with a bad CRC, %3 tries")
                .arg(address)
                .arg(what)
                .arg(MeterLink::Tries);
        return QStringLiteral("meter %1 gave no good answer to %2 in %3 tries: %4 without an "
                              "answer within %5 ms, %6 with a bad CRC")
            .arg(address)
            .arg(what)
            .arg(MeterLink::Tries)
            .arg(o.silent)
            .arg(timeoutMs)
            .arg(o.garbled);
    }
    return {};
}

struct Poller {
    MeterLink &link;
    const CliLine &line;
    char separator;

    MeterLink::Outcome poll(uint8_t address)
    {
        return link.exchange(acm::pollRequest(address), [address](const uint8_t *c, size_t n) {
            return acm::isPollAnswerFrom(c, n, address);
        });
    }

    acm::Record reading(uint8_t address, const MeterLink::Outcome &o) const
    {
        acm::Record r;
        r.time = acm::utcTime(o.time);
        r.address = address;
        r.reading =
            acm::decodeAnswer(reinterpret_cast<const uint8_t *>(o.chunk.constData()), separator);
        return r;
    }

    std::string text(const acm::Record &r) const
    {
        return line.csv ? acm::csvRow(r) : acm::jsonObject(r) + '\n';
    }
};

int runRead(Poller &p)
{
    int status = 0;
    for (const uint8_t address : p.line.addresses) {
        const MeterLink::Outcome o = p.poll(address);
        if (o.kind != MeterLink::Outcome::Answered) {
            say(failure(address, QStringLiteral("the poll"), o, p.line.timeoutMs));
            status = 1;
            if (o.kind == MeterLink::Outcome::Interrupted)
                break;
            continue;
        }
        emitLine(p.text(p.reading(address, o)));
    }
    return status;
}

int runWatch(Poller &p)
{
    // Into a regular file the header goes where it is empty; the file's
    // writer knows its own header.
    if (p.line.csv && !emitLine(stdoutFile ? std::string() : acm::csvHeader()))
        return 1;
    // As the recording of the window: a link is lost only once it carried
    // answers, and back with the first answer after that.
    enum class Link { Unknown, Up, Lost };
    std::map<uint8_t, Link> links;
    std::map<uint8_t, bool> warned;
    while (!p.link.interrupted()) {
        const QDeadlineTimer round(p.line.intervalMs, Qt::PreciseTimer);
        for (const uint8_t address : p.line.addresses) {
            const MeterLink::Outcome o = p.poll(address);
            if (o.kind == MeterLink::Outcome::Interrupted)
                break;
            Link &link = links[address];
            acm::Record event;
            event.address = address;
            if (o.kind == MeterLink::Outcome::Answered) {
                if (link == Link::Lost) {
                    event.time = acm::utcTime(o.time);
                    event.event = acm::RecordEvent::LinkBack;
                    if (!emitLine(p.text(event)))
                        return 1;
                    say(QStringLiteral("meter %1 answers again").arg(address));
                }
                link = Link::Up;
                warned[address] = false;
                if (!emitLine(p.text(p.reading(address, o))))
                    return 1;
                continue;
            }
            if (link == Link::Up) {
                event.time = acm::utcTime(std::chrono::system_clock::now());
                event.event = acm::RecordEvent::LinkLost;
                if (!emitLine(p.text(event)))
                    return 1;
                link = Link::Lost;
            }
            // Said once until the meter answers again, not every round.
            if (!warned[address])
                say(failure(address, QStringLiteral("the poll"), o, p.line.timeoutMs));
            warned[address] = true;
        }
        p.link.idle(int(round.remainingTime()));
    }
    return 0;
}

// Writes the setting to one meter through the write cycle; prints what was
// written, or says why not.
bool writeSetting(MeterLink &link, const CliLine &line, uint8_t address)
{
    const acm::RegisterRow &row = *line.row;
    acm::WriteRecord record;
    acm::WriteCycle cycle(record);
    cycle.begin(row, line.value);
    const std::vector<acm::Frame> words = cycle.requests(address);
    const auto isEcho = [&cycle, address](const uint8_t *c, size_t n) {
        return cycle.receive(c, n, address) != acm::EchoResult::NotEcho;
    };
    while (cycle.phase() != acm::WritePhase::Idle) {
        const bool low = cycle.phase() == acm::WritePhase::LowWord;
        const acm::Frame request = cycle.request(address);
        const MeterLink::Outcome o = link.exchange(request, isEcho);
        if (o.kind == MeterLink::Outcome::Answered)
            continue;
        const QString word = words.size() == 1
            ? QStringLiteral("%1 (register %2)").arg(line.name).arg(request[3])
            : QStringLiteral("the %1 word of %2 (register %3)")
                  .arg(low ? QStringLiteral("low") : QStringLiteral("high"), line.name)
                  .arg(request[3]);
        QString text = failure(address, word, o, line.timeoutMs);
        if (low)
            text += QStringLiteral("; its high word was written, so the meter now holds half "
                                   "of the new value");
        say(text);
        return false;
    }
    QStringList written;
    for (const acm::Frame &w : words)
        written << QStringLiteral("register %1 = 0x%2")
                       .arg(w[3])
                       .arg(QString::asprintf("%04X", w[4] << 8 | w[5]));
    std::printf("address %d: %s = %s (%s)\n", address, line.name.toLocal8Bit().constData(),
                line.valueText.toLocal8Bit().constData(),
                written.join(QStringLiteral(", ")).toLocal8Bit().constData());
    std::fflush(stdout);
    return true;
}

int runSet(Poller &p)
{
    const CliLine &line = p.line;
    // A CT or voltage item is a list position, and the meter reads it on the
    // list of its own input type: "100-5" written to a voltage meter would
    // set 260V. Every meter is asked first; nothing is written on a mismatch.
    if (line.rangeList != CliLine::NoList) {
        for (const uint8_t address : line.addresses) {
            const MeterLink::Outcome o = p.poll(address);
            if (o.kind != MeterLink::Outcome::Answered) {
                say(failure(address, QStringLiteral("the poll"), o, line.timeoutMs));
                return 1;
            }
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
    int status = 0;
    for (const uint8_t address : line.addresses) {
        if (!writeSetting(p.link, line, address))
            status = 1;
        if (p.link.interrupted())
            return 1;
    }
    return status;
}

}   // namespace

int main(int argc, char *argv[])
{
    // Usage is settled before anything else exists: a bad line sends nothing.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CliLine line = parseCliLine(arguments);
    switch (line.command) {
    case CliLine::Help:
        std::fputs(cliHelpText().toLocal8Bit().constData(), stdout);
        return 0;
    case CliLine::Version:
        std::fputs(cliVersionText().toLocal8Bit().constData(), stdout);
        return 0;
    case CliLine::BadUsage:
        say(line.error);
        return 2;
    case CliLine::ListPorts:
        printPortList("acmeter-cli");
        return 0;
    case CliLine::Read:
    case CliLine::Watch:
    case CliLine::Set:
        break;
    }

    // The adapter's messages as this program's lines; "opened ..." is no
    // news to a shell. QT_LOGGING_RULES still overrides both
    // ("acmeter.wire=true" shows the frames).
    qSetMessagePattern(QStringLiteral("acmeter-cli: %{if-debug}%{category}: %{endif}%{message}"));
    QLoggingCategory::setFilterRules(QStringLiteral("acmeter.serial.info=false"));
    QCoreApplication app(argc, argv);
    struct stat out { };
    if (line.command == CliLine::Watch && line.csv && ::fstat(STDOUT_FILENO, &out) == 0 &&
        S_ISREG(out.st_mode))
        stdoutFile = acm::RecordFile::adopt(STDOUT_FILENO, acm::csvHeader());
    MeterLink link(line.port, line.baud, line.parity, line.timeoutMs);
    interruptOnSignals(link);
    if (!link.open())
        return 1;
    Poller poller{link, line, acm::separatorFrom(QLocale().decimalPoint().toStdString())};
    switch (line.command) {
    case CliLine::Read:
        return runRead(poller);
    case CliLine::Watch:
        return runWatch(poller);
    case CliLine::Set:
        return runSet(poller);
    default:
        return 2;
    }
}
