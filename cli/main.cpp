// acmeter-cli: the meter from a shell. One poll (read), polls until
// stopped (watch), one setting written and read back (set), raw registers
// (read-registers, write-register), the serial devices present
// (list-ports), a Prometheus endpoint (serve); for commissioning, the
// devices on a line (scan) and the meters' settings kept, compared and
// written as profiles (backup, diff, apply). The same core as the window:
// its register table, decoding, entry rules and write cycle, through the
// line of line/ over the same transports.
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/meter_link.h"
#include "cli/output.h"
#include "cli/serve.h"
#include "serial/ports.h"
#include "serial/signal_events.h"

#include <QCoreApplication>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>
#include <csignal>
#include <cstdio>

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
    case CliLine::Scan:
    case CliLine::Backup:
    case CliLine::Diff:
    case CliLine::Apply:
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
    if (line.command == CliLine::Serve)
        return runServe(line);
    if (line.command == CliLine::Watch && stdoutIsFile()) {
        // A file of another column set is refused before the port is
        // opened: its rows and these would not fit under one header.
        std::string why;
        if (!adoptStdoutFile(line.csv ? acm::csvHeader() : std::string(), &why)) {
            say(QStringLiteral("cannot write to standard output: %1")
                    .arg(QString::fromLocal8Bit(why)));
            return 2;
        }
    }
    // A profile file is read and checked whole before the port opens.
    ProfileFile profiles;
    std::vector<MeterProfile> meters;
    if (line.command == CliLine::Diff || line.command == CliLine::Apply)
        if (const int status = loadProfiles(line, &profiles, &meters))
            return status;
    Line::Settings settings;
    settings.port = line.port;
    settings.baud = line.baud;
    settings.parity = line.parity;
    settings.timeoutMs = line.timeoutMs;
    settings.tries = line.tries;
    if (line.command == CliLine::Scan) {
        // Each probe has a wait of its own; the line's bounds a gateway's connect.
        settings.baud = line.bauds.first();
        settings.parity = line.parities.first();
        settings.timeoutMs = std::max(line.timeoutMs, 1000);
    }
    MeterLink link(settings);
    // SIGINT, SIGTERM and SIGHUP end every wait through the event loop.
    onSignals(&link, {SIGINT, SIGTERM, SIGHUP}, [&link](int) { link.interrupt(); });
    if (!link.open()) {
        // A signal during a gateway's connect ends the command quietly, with
        // the status of one that got no answer (watch: none in the whole run).
        if (link.interrupted())
            return 1;
        // The adapter has named the port and said why.
        return 3;
    }
    if (line.command == CliLine::Scan)
        return runScan(link, line);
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
    case CliLine::Backup:
        return runBackup(poller);
    case CliLine::Diff:
        return runDiff(poller, meters);
    case CliLine::Apply:
        return runApply(poller, meters);
    default:
        return 2;
    }
}
