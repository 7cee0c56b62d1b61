// acmeter-cli: the meter from a shell. One poll (read), polls until
// stopped (watch), one setting written and read back (set), raw registers
// (read-registers, write-register), the serial devices present
// (list-ports), a Prometheus endpoint (serve). The same core as the window:
// its register table, decoding, entry rules and write cycle, over the same
// serial adapter.
#include "cli/command_line.h"
#include "cli/meter_link.h"
#include "cli/serve.h"
#include "protocol/reading.h"
#include "protocol/record_file.h"
#include "protocol/write_cycle.h"
#include "serial/ports.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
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

// What became of standard output: a reader that went away (EPIPE) ends the
// work quietly, as it does for any filter; any other failed or short write
// is said once and fails the run.
struct Output {
    bool closed = false;   // EPIPE
    bool failed = false;   // said on stderr
    bool gone() const { return closed || failed; }
} output;

// stdout of watch when it is a regular file ("watch --csv >> plant.csv",
// JSON lines alike): only whole lines stay in it (a write the disk had no
// room for is cut back, a half line left by a killed run is cut away before
// the next), and the CSV header goes only where it is empty, so a file
// appended to run after run, or emptied by logrotate's copytruncate, has
// one header at its top.
std::unique_ptr<acm::RecordFile> stdoutFile;

// Every line of data goes out here, at once: a collector reads it as it
// comes. False once standard output takes no more.
bool emitLine(const std::string &text)
{
    if (output.gone())
        return false;
    if (stdoutFile) {
        std::string why;
        if (stdoutFile->append(text, &why))
            return true;
        say(QStringLiteral("cannot write to standard output: %1").arg(QString::fromLocal8Bit(why)));
        output.failed = true;
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE) {
            output.closed = true;
            return false;
        }
        say(QStringLiteral("cannot write to standard output: %1")
                .arg(QString::fromLocal8Bit(n < 0 ? std::strerror(errno) : "nothing written")));
        output.failed = true;
        return false;
    }
    return true;
}

// The status of a run whose own verdict is `status`, given its output.
int withOutput(int status)
{
    return output.failed ? 1 : status;
}

// A record that holds only its event, stamped now.
acm::Record eventRecord(uint8_t address, acm::RecordEvent event)
{
    acm::Record r;
    r.time = acm::utcTime(std::chrono::system_clock::now());
    r.address = address;
    r.event = event;
    return r;
}

// A request of function 3 or 6: address, function, two 16-bit fields, CRC.
acm::Frame request(uint8_t address, uint8_t function, uint16_t first, uint16_t second)
{
    acm::Frame f{address, function};
    for (const uint16_t field : {first, second}) {
        f.push_back(uint8_t(field >> 8));
        f.push_back(uint8_t(field));
    }
    const acm::Crc c = acm::crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return f;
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
        if (o.gone)
            return QStringLiteral("meter %1 gave no answer to %2: the port or gateway went away")
                .arg(address)
                .arg(what);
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

// A record per address: its reading, or that it gave none.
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
            if (!emitLine(p.text(eventRecord(address, acm::RecordEvent::NoAnswer))))
                break;
            continue;
        }
        if (!emitLine(p.text(p.reading(address, o))))
            break;
    }
    return withOutput(status);
}

// Rounds until a signal, or until standard output takes no more. 1 when
// no meter ever answered: a collector must not take that for health.
int runWatch(Poller &p)
{
    // Into a regular file the header goes where it is empty; the file's
    // writer knows its own header.
    if (p.line.csv && !emitLine(stdoutFile ? std::string() : acm::csvHeader()))
        return withOutput(0);
    // As the recording of the window: a link is lost only once it carried
    // answers, and back with the first answer after that. Every round
    // without a good answer is a record of its own as well.
    enum class Link { Unknown, Up, Lost };
    std::map<uint8_t, Link> links;
    std::map<uint8_t, bool> warned;
    bool answered = false;
    while (!p.link.interrupted() && !output.gone()) {
        const QDeadlineTimer round(p.line.intervalMs, Qt::PreciseTimer);
        for (const uint8_t address : p.line.addresses) {
            const MeterLink::Outcome o = p.poll(address);
            if (o.kind == MeterLink::Outcome::Interrupted)
                break;
            Link &link = links[address];
            if (o.kind == MeterLink::Outcome::Answered) {
                answered = true;
                if (link == Link::Lost) {
                    acm::Record back = eventRecord(address, acm::RecordEvent::LinkBack);
                    back.time = acm::utcTime(o.time);
                    emitLine(p.text(back));
                    say(QStringLiteral("meter %1 answers again").arg(address));
                }
                link = Link::Up;
                warned[address] = false;
                if (!emitLine(p.text(p.reading(address, o))))
                    break;
                continue;
            }
            emitLine(p.text(eventRecord(address, acm::RecordEvent::NoAnswer)));
            if (link == Link::Up) {
                emitLine(p.text(eventRecord(address, acm::RecordEvent::LinkLost)));
                link = Link::Lost;
            }
            // Said once until the meter answers again, not every round.
            if (!warned[address])
                say(failure(address, QStringLiteral("the poll"), o, p.line.timeoutMs));
            warned[address] = true;
            if (output.gone())
                break;
        }
        if (output.gone())
            break;
        // Rounds keep their interval from start to start. One that ran past
        // it (tries spent on a meter that went quiet, a gateway that came
        // back mid-round) is not caught up on: the next begins a whole
        // interval after it ended, so two readings of a meter never come
        // closer together than that. While the device is gone a poll ends
        // at once; a round then waits a timeout at least.
        qint64 wait = round.hasExpired() ? p.line.intervalMs : round.remainingTime();
        if (!p.link.lineOpen())
            wait = std::max<qint64>(wait, p.line.timeoutMs);
        p.link.idle(int(wait));
    }
    if (output.failed)
        return 1;
    if (output.closed)
        return 0;
    return answered ? 0 : 1;
}

// A raw value of the setting of line, as set takes it: "9999.9", "100-5",
// "AC_V".
QString settingText(const CliLine &line, int32_t raw)
{
    if (line.rangeList != CliLine::NoList) {
        // The list is the input type's: 0 the CT list, any other the voltage list.
        const char *text = acm::rangeText(line.rangeList == CliLine::CtList ? 0 : 1, raw);
        return text ? QString::fromLatin1(text) : QStringLiteral("position %1").arg(raw);
    }
    if (line.row->code == acm::CodeInputType)
        return QString::fromLatin1(acm::inputText(raw));
    return QString::fromStdString(acm::decimalText(raw, line.row->scale));
}

// The setting read back from the meter after its write: an echo is not
// proof, since a line that echoes every byte echoes a write too.
bool readBack(Poller &p, uint8_t address)
{
    const CliLine &line = p.line;
    const MeterLink::Outcome o = p.poll(address);
    if (o.kind != MeterLink::Outcome::Answered) {
        say(failure(address, QStringLiteral("the read-back of %1").arg(line.name), o,
                    line.timeoutMs) +
            QStringLiteral("; %1 was echoed but is not confirmed").arg(line.name));
        return false;
    }
    const int32_t held = acm::readRegister(reinterpret_cast<const uint8_t *>(o.chunk.constData()),
                                           line.row->reg, line.row->read);
    if (held != line.value) {
        say(QStringLiteral("meter %1 holds %2 = %3 after %4 was written and echoed")
                .arg(address)
                .arg(line.name, settingText(line, held), line.valueText));
        return false;
    }
    return true;
}

// Writes the setting to one meter through the write cycle and reads it
// back; prints what was written, or says why not.
bool writeSetting(Poller &p, uint8_t address)
{
    MeterLink &link = p.link;
    const CliLine &line = p.line;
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
    if (line.verify && !readBack(p, address))
        return false;
    QStringList written;
    for (const acm::Frame &w : words)
        written << QStringLiteral("register %1 = 0x%2")
                       .arg(w[3])
                       .arg(QString::asprintf("%04X", w[4] << 8 | w[5]));
    emitLine(QStringLiteral("address %1: %2 = %3 (%4)\n")
                 .arg(address)
                 .arg(line.name, line.valueText, written.join(QStringLiteral(", ")))
                 .toStdString());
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
    // Said before anything is written; --strict has refused it already.
    if (!line.adjustment.isEmpty())
        say(QStringLiteral("%1; writing %2").arg(line.adjustment, line.valueText));
    int status = 0;
    for (const uint8_t address : line.addresses) {
        if (!writeSetting(p, address))
            status = 1;
        if (p.link.interrupted())
            return 1;
    }
    return withOutput(status);
}

// read-registers START COUNT: the words as they are, per address.
int runReadRegisters(Poller &p)
{
    const CliLine &line = p.line;
    const size_t length = size_t(5 + 2 * line.count);
    int status = 0;
    for (const uint8_t address : line.addresses) {
        const MeterLink::Outcome o =
            p.link.exchange(request(address, 3, uint16_t(line.start), uint16_t(line.count)),
                            [&](const uint8_t *c, size_t n) {
                                return n == length && c[0] == address && c[1] == 3 &&
                                    c[2] == 2 * line.count && acm::isWholeFrame(c, n);
                            });
        if (o.kind != MeterLink::Outcome::Answered) {
            say(failure(
                address,
                QStringLiteral("a read of %1 registers from %2").arg(line.count).arg(line.start), o,
                line.timeoutMs));
            status = 1;
            if (o.kind == MeterLink::Outcome::Interrupted)
                break;
            // The meter answered, with its refusal: that is no silence.
            const std::string said = o.kind == MeterLink::Outcome::Exception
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
        const acm::Frame r = request(address, 6, uint16_t(line.start), line.word);
        const MeterLink::Outcome o =
            p.link.exchange(r, [&r](const uint8_t *c, size_t n) { return acm::isEchoOf(c, n, r); });
        if (o.kind != MeterLink::Outcome::Answered) {
            say(failure(address, QStringLiteral("the write of register %1").arg(line.start), o,
                        line.timeoutMs));
            status = 1;
            if (o.kind == MeterLink::Outcome::Interrupted)
                break;
            // As read-registers: the meter's refusal is its answer, on
            // standard output with its code.
            if (o.kind == MeterLink::Outcome::Exception &&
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

// What print wrote through stdio, flushed: a failure is said once and is
// status 1; a reader that went away (EPIPE) is no failure, as for watch.
int printed(const std::function<void()> &print)
{
    errno = 0;
    print();
    int error = errno;
    if (std::fflush(stdout) != 0 || error == 0)
        error = errno;
    if (!std::ferror(stdout) || error == EPIPE)
        return 0;
    say(QStringLiteral("cannot write to standard output: %1")
            .arg(QString::fromLocal8Bit(error ? std::strerror(error) : "write failed")));
    return 1;
}

}   // namespace

int main(int argc, char *argv[])
{
    // A reader that went away is seen as EPIPE where output is written, not
    // as a signal that ends the program mid-line; list-ports and --help
    // included.
    std::signal(SIGPIPE, SIG_IGN);
    // Usage is settled before anything else exists: a bad line sends nothing.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CliLine line = parseCliLine(arguments);
    switch (line.command) {
    case CliLine::Help:
        return printed([] { std::fputs(cliHelpText().toLocal8Bit().constData(), stdout); });
    case CliLine::Version:
        return printed([] { std::fputs(cliVersionText().toLocal8Bit().constData(), stdout); });
    case CliLine::BadUsage:
        say(line.error);
        return 2;
    case CliLine::ListPorts:
        return printed([] { printPortList("acmeter-cli"); });
    case CliLine::Read:
    case CliLine::Watch:
    case CliLine::Set:
    case CliLine::ReadRegisters:
    case CliLine::WriteRegister:
    case CliLine::Serve:
        break;
    }
    // The adapter's messages as this program's lines; "opened ..." is no
    // news to a shell. --trace is the window's: acmeter.wire shows every
    // frame. QT_LOGGING_RULES still overrides these.
    qSetMessagePattern(QStringLiteral("acmeter-cli: %{if-debug}%{category}: %{endif}%{message}"));
    QLoggingCategory::setFilterRules(
        line.trace ? QStringLiteral("acmeter.serial.info=false\nacmeter.wire.debug=true")
                   : QStringLiteral("acmeter.serial.info=false"));
    QCoreApplication app(argc, argv);
    struct stat out { };
    if (line.command == CliLine::Watch && ::fstat(STDOUT_FILENO, &out) == 0 &&
        S_ISREG(out.st_mode)) {
        // A file of another column set is refused before the port is
        // opened: its rows and these would not fit under one header.
        std::string why;
        stdoutFile = acm::RecordFile::adopt(STDOUT_FILENO,
                                            line.csv ? acm::csvHeader() : std::string(), &why);
        if (!stdoutFile) {
            say(QStringLiteral("cannot write to standard output: %1")
                    .arg(QString::fromLocal8Bit(why)));
            return 2;
        }
    }
    MeterLink link(line.port, line.baud, line.parity, line.timeoutMs);
    interruptOnSignals(link);
    if (line.command == CliLine::Serve)
        return runServe(link, line);
    // The adapter has named the port and said why.
    if (!link.open())
        return 3;
    Poller poller{link, line, acm::separatorFrom(QLocale().decimalPoint().toStdString())};
    switch (line.command) {
    case CliLine::Read:
        return runRead(poller);
    case CliLine::Watch:
        return runWatch(poller);
    case CliLine::Set:
        return runSet(poller);
    case CliLine::ReadRegisters:
        return runReadRegisters(poller);
    case CliLine::WriteRegister:
        return runWriteRegister(poller);
    default:
        return 2;
    }
}
