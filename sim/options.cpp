#include "sim/options.h"

#include "sim/pty.h"
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#ifndef ACMETER_VERSION
#error "ACMETER_VERSION must give the project's version"
#endif

namespace sim {

namespace {

// clang-format off
const Option Options[] = {
    {"tcp", nullptr, &Settings::tcp, 0, 65535, "PORT", "expected a TCP port",
     "Serve Modbus TCP on PORT instead of a pty, as a gateway to the meters: the unit id picks "
     "the meter. 0 takes a free port; the PORT line names it.",
     nullptr, OnTcp},
    {"rtu-tcp", nullptr, &Settings::rtuTcp, 0, 65535, "PORT", "expected a TCP port",
     "Serve RTU frames over a TCP stream on PORT instead of a pty, as a transparent serial "
     "server: the same bytes, CRC and all, as on the pty. 0 takes a free port.",
     nullptr, OnRtuTcp},
    {"bind", nullptr, &Settings::bind, 0, 0, "ADDR", "expected an address",
     "The address --tcp or --rtu-tcp listens on: IPv4, IPv6 or a name; default 127.0.0.1.",
     nullptr, OnTcp | OnRtuTcp},
    {"link", nullptr, &Settings::link, 0, 0, "PATH", "expected a path",
     "Keep a symlink to the pty at PATH (replaced atomically, removed at exit and on unplug). "
     "PATH must be new or a link to a /dev/pts/N that no running acmeter-sim keeps; anything "
     "else is left untouched and refused.",
     nullptr, OnPty},
    {"address", nullptr, &Settings::addresses, 1, 247, "N", "expected Modbus addresses",
     "Modbus address; N,N,... answers several, each a meter with registers of its own. Other "
     "addresses are ignored, broadcasts (0) are applied to every meter without an answer.",
     nullptr},
    {"silent", "silent", &Settings::silent, 0, 0, nullptr, nullptr,
     "Receive (and log) requests but never answer or apply them.", nullptr},
    {"corrupt-every", "corrupt", &Settings::corruptEvery, 0, 1000000, "N",
     "expected a count, 0 for off",
     "Break the CRC of every Nth answer (1: every answer, 0: none); a control line counts from then.",
     [](Simulator &s) { s.answerCount = 0; }, OnPty | OnRtuTcp},
    {"split", "split", &Settings::split, 0, 0, nullptr, nullptr,
     "Send each answer in two halves, 150 ms apart.", nullptr},
    {"delay", "delay", &Settings::delayMs, 0, 600000, "MS", "expected milliseconds",
     "Answer MS milliseconds late.", nullptr},
    {"exception", "exception", &Settings::exception, 0, 0, nullptr, nullptr,
     "Answer everything with exception 04 (server failure).", nullptr},
    {"pace", "pace", &Settings::pace, 0, 0, nullptr, nullptr,
     "Send each answer at the character rate of the baud rate and framing the master set on "
     "the pty: start bit, data bits, parity bit if PARENB, stop bits by CSTOPB. A pty never "
     "shows parity, so 8E1 paces as 8N1. 57 bytes at 9600 baud: 59 ms as 8N1, 65 ms as 8N2. "
     "RTU over TCP paces as 9600 8N1, the serial side of the server.",
     nullptr, OnPty | OnRtuTcp},
    {"baud", "baud", &Settings::baud, 0, 4000000, "N", "expected a baud rate, 0 for any",
     "Answer only while the master has set the pty to N baud: at any other rate requests are "
     "received (and logged) but never answered nor applied, as a meter set to N hears only "
     "garbage. 0 answers at any rate. A pty carries no parity: a parity can be scanned, "
     "never checked.",
     nullptr, OnPty},
    {"log", nullptr, &Settings::log, 0, 0, "FILE", "expected a file name",
     "Append '<CLOCK_MONOTONIC us> <request hex>' to FILE for each request to these meters.",
     nullptr},
    {"static", nullptr, &Settings::fixed, 0, 0, nullptr, nullptr,
     "Hold the measured value at half of full scale.", nullptr},
};
// clang-format on

int usageError(const QString &message)
{
    fprintf(stderr, "acmeter-sim: %s\n", qPrintable(message));
    return 2;
}

QString helpText(const QCommandLineParser &parser)
{
    const auto item = [](const QString &command, const QString &what) {
        return QStringLiteral("    %1 %2\n").arg(command, -18).arg(what);
    };
    QString commands;
    for (const Option &o : options()) {
        if (o.command)
            commands += item(QString::fromLatin1(o.command) + QLatin1Char(' ') +
                                 QString::fromLatin1(o.valueName ? o.valueName : "on|off"),
                             QStringLiteral("as --") + QString::fromLatin1(o.name));
    }
    // Qt names the program by argv[0], or a placeholder without an
    // application object: the usage line is ours
    return QStringLiteral("Usage: acmeter-sim [options]\n") +
        parser.helpText().section(QLatin1Char('\n'), 1) +
        QStringLiteral("\nControl lines:\n"
                       "  When stdin is a pipe or a file, each line is a command, answered with\n"
                       "  OK or ERR <reason> on stdout.\n") +
        commands +
        item(QStringLiteral("set REG VALUE [N]"),
             QStringLiteral("store a raw 16-bit value (in the meter at address N)")) +
        item(QString(), QStringLiteral("(21..25 then stay as set until unset)")) +
        item(QStringLiteral("unset REG [N]"), QStringLiteral("let the model update REG again")) +
        item(QStringLiteral("mute N"), QStringLiteral("the meter at address N answers nothing")) +
        item(QStringLiteral("unmute N"), QStringLiteral("... and answers again")) +
        item(QStringLiteral("unplug"), QStringLiteral("close the pty as a pulled adapter would;")) +
        item(QString(), QStringLiteral("over TCP, close the port and every connection")) +
        item(QStringLiteral("plug"), QStringLiteral("make a fresh pty (listen again on the same")) +
        item(QString(), QStringLiteral("TCP port), print a new PORT line")) +
        item(QStringLiteral("send HEX"),
             QStringLiteral("write these raw bytes on the line (to each")) +
        item(QString(), QStringLiteral("TCP client)")) +
        item(QStringLiteral("quit"), QStringLiteral("stop")) +
        QStringLiteral("\nStops on SIGINT, SIGTERM, SIGHUP or quit, and removes the link.\n");
}

}   // namespace

const char *lineName(Line line)
{
    return line == OnTcp   ? "Modbus TCP (--tcp)"
        : line == OnRtuTcp ? "RTU over TCP (--rtu-tcp)"
                           : "the pty";
}

std::span<const Option> options()
{
    return Options;
}

const Option *optionForCommand(const char *word)
{
    for (const Option &o : options())
        if (o.command && !strcmp(o.command, word))
            return &o;
    return nullptr;
}

std::optional<long> parseNumber(const char *a, long min, long max)
{
    char *end;
    bool hex = a && (a[0] == '0' && (a[1] == 'x' || a[1] == 'X'));

    if (!a || !*a)
        return std::nullopt;
    errno = 0;
    long v = strtol(a, &end, hex ? 16 : 10);
    if (errno || *end || v < min || v > max)
        return std::nullopt;
    return v;
}

const char *setField(Settings &s, const Option &o, const char *value)
{
    if (auto flag = std::get_if<bool Settings::*>(&o.field)) {
        if (!value || !strcmp(value, "on"))
            s.*(*flag) = true;
        else if (!strcmp(value, "off"))
            s.*(*flag) = false;
        else
            return "expected on or off";
    } else if (auto number = std::get_if<long Settings::*>(&o.field)) {
        std::optional<long> v = parseNumber(value, o.min, o.max);
        if (!v)
            return o.expected;
        s.*(*number) = *v;
    } else if (auto list = std::get_if<std::vector<long> Settings::*>(&o.field)) {
        // N or N,N,...: each within the limits, none twice
        std::vector<long> values;
        std::string item;
        std::string text = value ? value : "";
        for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
            end = text.find(',', start);
            item = text.substr(start, end == std::string::npos ? end : end - start);
            std::optional<long> v = parseNumber(item.c_str(), o.min, o.max);
            if (!v || std::find(values.begin(), values.end(), *v) != values.end())
                return o.expected;
            values.push_back(*v);
        }
        s.*(*list) = values;
    } else {
        if (!value || !*value)
            return o.expected;
        s.*std::get<std::string Settings::*>(o.field) = value;
    }
    return nullptr;
}

int parseCommandLine(int argc, char **argv, Settings &settings)
{
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    QStringList args;

    parser.setApplicationDescription(
        QStringLiteral("A simulated AC panel meter: a Modbus RTU server on a pseudo-terminal, or\n"
                       "behind a TCP port as a gateway would serve it. The first line on stdout\n"
                       "names the port to open: PORT /dev/pts/N, or PORT tcp://127.0.0.1:N\n"
                       "(Modbus TCP), or PORT rtu+tcp://127.0.0.1:N (RTU over TCP)."));
    parser.addOption(help);
    parser.addOption(version);
    for (const Option &o : options()) {
        QString text = QString::fromUtf8(o.help);
        if (auto number = std::get_if<long Settings::*>(&o.field)) {
            const long byDefault = Settings{}.*(*number);
            text += byDefault < o.min
                ? QStringLiteral(" %1..%2.").arg(o.min).arg(o.max)
                : QStringLiteral(" %1..%2, default %3.").arg(o.min).arg(o.max).arg(byDefault);
        }
        if (o.lines != OnAny && o.lines != OnTcp && o.lines != OnRtuTcp) {
            QStringList on;
            for (Line line : {OnPty, OnTcp, OnRtuTcp})
                if (o.lines & line)
                    on << QString::fromLatin1(lineName(line));
            text += QStringLiteral(" Only on %1.").arg(on.join(QStringLiteral(" and ")));
        }
        if (auto list = std::get_if<std::vector<long> Settings::*>(&o.field))
            text += QStringLiteral(" Each %1..%2, default %3.")
                        .arg(o.min)
                        .arg(o.max)
                        .arg((Settings{}.*(*list)).front());
        if (o.command)
            text +=
                QStringLiteral(" Control line: %1 %2.")
                    .arg(QString::fromLatin1(o.command),
                         o.valueName ? QString::fromLatin1(o.valueName) : QStringLiteral("on|off"));
        parser.addOption(
            QCommandLineOption(QString::fromLatin1(o.name), text,
                               o.valueName ? QString::fromLatin1(o.valueName) : QString()));
    }

    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(args))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        fputs(qPrintable(helpText(parser)), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        printf("acmeter-sim %s\n", ACMETER_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'")
                              .arg(parser.positionalArguments().constFirst()));

    for (const Option &o : options()) {
        const QString name = QString::fromLatin1(o.name);
        if (!parser.isSet(name))
            continue;
        const QByteArray value = parser.value(name).toLocal8Bit();
        const bool flag = std::holds_alternative<bool Settings::*>(o.field);
        if (const char *why = setField(settings, o, flag ? nullptr : value.constData())) {
            if (std::holds_alternative<long Settings::*>(o.field) ||
                std::holds_alternative<std::vector<long> Settings::*>(o.field))
                return usageError(QStringLiteral("--%1: %2 (%3..%4), not '%5'")
                                      .arg(name, QString::fromLatin1(why))
                                      .arg(o.min)
                                      .arg(o.max)
                                      .arg(QString::fromLocal8Bit(value)));
            return usageError(QStringLiteral("--%1: %2").arg(name, QString::fromLatin1(why)));
        }
    }
    if (settings.tcp >= 0 && settings.rtuTcp >= 0)
        return usageError(QStringLiteral("--tcp and --rtu-tcp: one at a time"));
    for (const Option &o : options())
        if (parser.isSet(QString::fromLatin1(o.name)) && !(o.lines & settings.line()))
            return usageError(QStringLiteral("--%1 means nothing on %2")
                                  .arg(QString::fromLatin1(o.name),
                                       QString::fromLatin1(lineName(settings.line()))));
    // Before anything is made: a path that is not ours is refused untouched
    if (!settings.link.empty())
        if (const char *why = linkRefusal(settings.link))
            return usageError(
                QStringLiteral("--link: %1: %2")
                    .arg(QString::fromStdString(settings.link), QString::fromUtf8(why)));
    return -1;
}

}   // namespace sim
