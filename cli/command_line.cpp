/*
 * Turns a shell's argument list into one CliLine that says what to do, or into a CliLine of
 * BadUsage that carries the error text. The same option table feeds up to three parsers in turn:
 * for the options before the command, after it, and after the FILE of diff and apply. The passes
 * write into the same CliLine, so a value given later replaces an earlier one. Only then come the
 * rules that need the whole line: which option belongs to which command, which options exclude
 * each other, and whether the wait for an answer is long enough for the bytes on the wire. That
 * order matters, because an option may stand on either side of the command.
 */
#include "cli/command_line.h"

#include "protocol/decoder.h"
#include "protocol/frame.h"
#include "protocol/mbap.h"
#include "protocol/reading.h"
#include "serial/port_options.h"

#include <QCommandLineParser>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>

#ifndef ACMETER_VERSION
// The fallback has to be a string literal, since cliVersionText hands the macro to QStringLiteral,
// which accepts nothing else.
#define ACMETER_VERSION "0"
#endif

namespace {

// Besides the version text, this stands in as argument zero for the second and third parsers,
// because QCommandLineParser skips the first item of its list as the program's name.
const QString Program = QStringLiteral("acmeter-cli");
// Starts with a space because it is appended straight to a finished sentence.
const QString TryHelp = QStringLiteral(" Try 'acmeter-cli --help'.");

// One row of the option table, from which both the parsing and the help text are built.
struct OptionSpec {
    // All spellings of one option, without dashes; a single letter becomes a short option, as with
    // h and help.
    QStringList names;
    const char *value;   // nullptr for a switch
    const char *help;
};

// clang-format off
const OptionSpec Options[] = {
    {{"port"}, "NAME", "Serial port, named as in acmeter: COM1 (the default) to COM9 are "
                       "/dev/ttyS0 to /dev/ttyS8, an absolute path is opened as it is, any other "
                       "name under /dev; or a meter behind a gateway: tcp://HOST[:PORT] (Modbus "
                       "TCP, port 502 by default) or rtu+tcp://HOST:PORT (RTU over TCP)."},
    {{"baud"}, "N", "Baud rate (default 9600)."},
    {{"parity"}, "none|odd|even", "Parity (default none); 8 data bits, 1 stop bit."},
    {{"address"}, "N[,N...]", "Meter address, 1 to 247 (default 1); several meters on one line "
                              "are polled in turn, named one by one or as ranges: 1-40,45."},
    {{"timeout"}, "MS", "How long to wait for each answer (default 1000, or twice the time "
                        "on the line where that is longer); every request is tried 3 times. "
                        "Never shorter than the request and its answer take on the line (see "
                        "below)."},
    {{"tries"}, "N", "How often each request is tried before a meter counts as silent, 1 to 10 "
                     "(default 3)."},
    {{"trace"}, nullptr, "Log every frame sent and received, in hex, on standard error."},
    {{"interval"}, "MS", "watch, serve: from the start of one round of polls to the next "
                         "(default 1000); a round that ran longer (a meter that went quiet) is "
                         "followed by the next a whole interval after it ends."},
    {{"csv"}, nullptr, "watch: CSV rows, as acmeter --record writes them, instead of JSON."},
    {{"strict"}, nullptr, "set, apply: refuse a value that would be clamped or rounded, instead "
                          "of writing it changed."},
    {{"no-verify"}, nullptr, "set: do not read the setting back after writing it."},
    {{"bauds"}, "LIST", "scan: the baud rates to try, in order (default 9600,4800,19200,38400)."},
    {{"parities"}, "LIST", "scan: the parities to try, in order (default none,even,odd); every "
                           "rate is tried at the first, then at the next."},
    {{"addresses"}, "LIST", "scan: the addresses to probe at each setting (default 1-247), as "
                            "--address takes them."},
    {{"first"}, nullptr, "scan: stop at the first meter found."},
    {{"quiet"}, nullptr, "scan: no progress on standard error."},
    {{"dry-run"}, nullptr, "apply: read each meter and print what would be written; write "
                           "nothing."},
    {{"listen"}, "ADDR:PORT", "serve: the IPv4 address and TCP port of GET /metrics (default "
                              "127.0.0.1:10961); 0.0.0.0:PORT for every interface, port 0 for "
                              "any free one. An IPv6 address in brackets ([::1]:PORT) only where "
                              "the HTTP server (civetweb) was built with IPv6; Debian 12's is "
                              "not, and serve refuses it with status 2."},
    {{"modbus-tcp"}, "ADDR:PORT", "serve: also serve the line to Modbus TCP clients on this "
                                  "address and port (e.g. 127.0.0.1:5020), as a TCP-to-RTU "
                                  "gateway would; their requests take turns with the polls. "
                                  "Modbus has no authentication: whoever reaches the port can "
                                  "write to the meters."},
    {{"read-only"}, nullptr, "serve --modbus-tcp: refuse every request that writes (exception 01); "
                             "only reading functions reach the line."},
    {{"config"}, "FILE", "serve: the lines and meters to poll, from a TOML file (see "
                         "acmeter-cli(1) and /usr/share/doc/acmeter-cli/examples/serve.toml); "
                         "instead of --port, --address and the line's options."},
    {{"check"}, nullptr, "serve --config: check the file and exit, 0 when it is good, 2 when not; "
                         "nothing is polled."},
    {{"h", "help"}, nullptr, "Show this help and exit."},
    {{"v", "version"}, nullptr, "Show the version and exit."},
};
// clang-format on

}   // namespace

// Must run on a parser before parse(). All parsers of parseCliLine go through here, so an option
// is spelled and understood alike wherever it stands on the line.
void addCliOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("The AC panel meter from a shell: read, watch and set it over Modbus RTU,\n"
                       "on a serial port or through a gateway, with acmeter's register map,\n"
                       "scaling and checks."));
    for (const OptionSpec &o : Options) {
        QCommandLineOption option(o.names, QString::fromUtf8(o.help));
        // Qt lets an option take a value only when it has a value name. Without this, "--baud
        // 9600" would set a bare switch and leave 9600 to be read as the command.
        if (o.value)
            option.setValueName(QString::fromUtf8(o.value));
        parser.addOption(option);
    }
    // Everything after the command is the command's: "set HI.OFF -5" is a
    // value, not an option.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
}

namespace {

// Starts from a fresh CliLine, so nothing that was parsed before the mistake is left in the
// result.
CliLine badUsage(const QString &error)
{
    CliLine line;
    line.command = CliLine::BadUsage;
    line.error = error;
    return line;
}

}   // namespace

// Joins the first count names with commas for the error texts; a count of 0 gives an empty string.
QString listText(const char *const *list, int count)
{
    QStringList items;
    for (int k = 0; k < count; ++k)
        items << QString::fromLatin1(list[k]);
    return items.join(QStringLiteral(", "));
}

namespace {

// The index found here is itself the value that takeSetting stores for CT, VOLT and INPUT, so the
// order of the list matters and not just its contents. The result is -1 when nothing matches.
int position(const char *const *list, int count, const QString &item)
{
    for (int k = 0; k < count; ++k)
        if (item.compare(QLatin1String(list[k]), Qt::CaseInsensitive) == 0)
            return k;
    return -1;
}

// NAME as the window's selector lists it, or as the window's mnemonic
// (the JSON keys), in any case.
const acm::RegisterRow *entryRow(const QString &name)
{
    for (int k = 0; k < acm::RegisterRowCount; ++k) {
        const acm::RegisterRow &row = acm::Registers[k];
        // A row without a selector cannot be set by name at all, not even by its mnemonic.
        if (!row.selector)
            continue;
        if (name.compare(QLatin1String(row.selector), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String(row.mnemonic), Qt::CaseInsensitive) == 0)
            return &row;
    }
    return nullptr;
}

// Lists the settings in the order of their codes, for the error text about an unknown name. A code
// may have no row, or a row without a selector; both are passed over.
QString settingNames()
{
    QStringList names;
    for (int code = 0; code < acm::CodeCount; ++code)
        if (const acm::RegisterRow *row = acm::rowForCode(code); row && row->selector)
            names << QString::fromLatin1(row->selector);
    // These three are not found by entryRow: takeSetting handles them by hand, so they have to be
    // added by hand here as well.
    names << QStringLiteral("CT") << QStringLiteral("VOLT") << QStringLiteral("INPUT");
    return names.join(QStringLiteral(", "));
}

// Whether a number as the entry takes it ("-12.50", "1.5e-3") has a digit
// other than 0 past the resolution of scale (10 for tenths).
bool finerThanResolution(std::string_view t, int scale)
{
    // Counts the powers of ten in scale, which is the number of decimals the setting keeps: 1
    // gives 0, 10 gives 1, 100 gives 2.
    int decimals = 0;
    for (int s = scale; s > 1; s /= 10)
        ++decimals;
    size_t i = 0;
    // Tests the bound before the character, so the loops below stop at the end of the text without
    // a check of their own.
    const auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        ++i;
    // The value is digits * 10^exponent.
    std::string digits;
    // Each decimal lowers this by one: "-12.50" gives the digits 1250 and the exponent -2, while
    // "1.5e-3" gives 15 and -1, then -4 once its written exponent is added.
    long exponent = 0;
    for (; digit(i); ++i)
        digits.push_back(t[i]);
    if (i < t.size() && t[i] == '.')
        for (++i; digit(i); ++i) {
            digits.push_back(t[i]);
            --exponent;
        }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        // Capped at 1000000 while it is read, so a long row of exponent digits cannot overflow; a
        // number that far out is decided the same way whatever its further digits are.
        long e = 0;
        for (; digit(i); ++i)
            e = std::min(e * 10 + (t[i] - '0'), 1000000L);
        exponent += negative ? -e : e;
    }
    // Trailing zeros carry no precision. For "12.50" this turns 1250 and -2 into 125 and -1, which
    // fits a scale of 10 exactly; without it the value would count as rounded.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // With a scale of 10, "80.05" has the exponent -2, and -2 + 1 is below 0, so a digit is lost;
    // "80.5" comes to 0 and fits. Zero written with any number of decimals has no digit left here
    // and is never finer.
    return digits.find_first_not_of('0') != std::string::npos && exponent + decimals < 0;
}

// Fills the setting of "set NAME VALUE", or says what is wrong.
QString takeSetting(CliLine &line, const QString &name, const QString &value)
{
    // The three list settings are matched before the register rows, so these names take precedence
    // over a row of the same name.
    const QString upper = name.toUpper();
    if (upper == QLatin1String("CT") || upper == QLatin1String("VOLT")) {
        const bool ct = upper == QLatin1String("CT");
        const char *const *list = ct ? acm::CtList : acm::VoltList;
        const int count = ct ? acm::CtCount : acm::VoltCount;
        const int k = position(list, count, value);
        if (k < 0)
            return QStringLiteral("set %1: '%2' is not on the list: %3.")
                .arg(upper, value, listText(list, count));
        // CT and VOLT share one register row, and the value is only a position in a list.
        // rangeList records which of the two lists that position belongs to, so it must be set
        // along with the value.
        line.row = acm::rowForCode(acm::CodeRange);
        line.value = k;
        line.valueText = QString::fromLatin1(list[k]);
        line.rangeList = ct ? CliLine::CtList : CliLine::VoltList;
    } else if (upper == QLatin1String("INPUT")) {
        // The array order is the register's value: position 0 is the text for 0 and position 1 the
        // text for 1.
        const char *const inputs[] = {acm::inputText(0), acm::inputText(1)};
        const int k = position(inputs, 2, value);
        if (k < 0)
            return QStringLiteral("set INPUT: '%1' is neither %2 nor %3.")
                .arg(value, QLatin1String(inputs[0]), QLatin1String(inputs[1]));
        line.row = acm::rowForCode(acm::CodeInputType);
        line.value = k;
        line.valueText = QString::fromLatin1(inputs[k]);
    } else if (const acm::RegisterRow *row = entryRow(name)) {
        // The window's rule for its entry, with "." as the separator: a
        // shell's numbers do not follow the locale.
        const std::optional<int32_t> v = acm::entryValue(*row, value.toStdString(), '.');
        // The text is checked as a number first; entryAdjustment below relies on that, since its
        // digit scan simply stops at the first character it does not know.
        if (!v)
            return QStringLiteral("set %1: '%2' is not a number.")
                .arg(QString::fromLatin1(row->selector), value);
        line.row = row;
        line.value = *v;
        line.valueText = QString::fromStdString(acm::decimalText(*v, row->scale));
        line.name = QString::fromLatin1(row->selector);
        // Only noted here, not refused: --strict may still follow the value on the line, so
        // parseCliLine decides once all options are read. The text as typed is passed on because
        // the scaled integer no longer shows which digits were dropped.
        line.adjustment = entryAdjustment(*row, value, line.name).text;
        return {};
    } else {
        return QStringLiteral("set: unknown setting '%1'; the settings are %2.")
            .arg(name, settingNames());
    }
    // Only the list settings get this far, named in capitals however they were typed; a register
    // setting has returned above with its selector's own spelling.
    line.name = upper;
    return {};
}

// The option `name`, when given, into *out: a whole number from lowest to
// highest; else the error text, which says what the option `wants`.
QString takeNumber(const QCommandLineParser &parser, const char *name, int64_t lowest,
                   int64_t highest, const char *wants, int *out)
{
    // Works on one parser at a time. When the option is not set there, *out is left alone, so it
    // keeps its default or the number from an earlier pass.
    const QString option = QLatin1String(name);
    if (!parser.isSet(option))
        return {};
    const QString v = parser.value(option);
    // The bounds also keep the narrowing to int below in range; the largest that takeOptions
    // passes is 86400000.
    const std::optional<int64_t> n = acm::wholeNumber(v.toStdString(), lowest, highest);
    if (!n)
        return QStringLiteral("--%1 wants %2, not '%3'.").arg(option, QLatin1String(wants), v);
    *out = int(*n);
    return {};
}

// A 16-bit word given as 0 to 65535, or as a signed value from -32768.
std::optional<uint16_t> wordValue(const QString &text)
{
    // Only a minus sign followed by something takes the signed path; a lone "-" goes on to
    // wholeNumber like any other text.
    const std::string t = text.toStdString();
    if (t.size() > 1 && t[0] == '-') {
        // The magnitude is read without its sign and then negated into 16 bits, which gives the
        // two's complement word: "-5" becomes 65531 and "-32768" becomes 32768.
        const std::optional<int64_t> n = acm::wholeNumber(std::string_view(t).substr(1), 0, 32768);
        return n ? std::optional<uint16_t>(uint16_t(-*n)) : std::nullopt;
    }
    const std::optional<int64_t> n = acm::wholeNumber(t, 0, 65535);
    return n ? std::optional<uint16_t>(uint16_t(*n)) : std::nullopt;
}

// scan's lists: --bauds and --parities in the order given, each item once,
// and --addresses as --address takes them.
QString takeScanOptions(CliLine &line, const QCommandLineParser &parser)
{
    // The list is built aside and assigned whole, so a list given after the command replaces one
    // given before it instead of adding to it.
    if (parser.isSet(QStringLiteral("bauds"))) {
        QList<qint32> bauds;
        for (const QString &item : parser.value(QStringLiteral("bauds")).split(QLatin1Char(','))) {
            qint32 baud = 0;
            // Items pass the same check as --baud. A repeated rate, as in "9600,9600", falls
            // through to the same error as a bad one, so no rate is scanned twice.
            if (takeBaudOption(item.trimmed(), &baud).isEmpty() && !bauds.contains(baud)) {
                bauds << baud;
                continue;
            }
            return QStringLiteral("--bauds wants baud rates separated by commas, each once, e.g. "
                                  "9600,19200, not '%1'.")
                .arg(parser.value(QStringLiteral("bauds")));
        }
        line.bauds = bauds;
    }
    if (parser.isSet(QStringLiteral("parities"))) {
        QList<TComm::TParity> parities;
        for (const QString &item :
             parser.value(QStringLiteral("parities")).split(QLatin1Char(','))) {
            TComm::TParity parity = TComm::None;
            // Same pattern as for the rates: a parity that is bad or already in the list ends in
            // the error below.
            if (takeParityOption(item.trimmed(), &parity).isEmpty() && !parities.contains(parity)) {
                parities << parity;
                continue;
            }
            return QStringLiteral("--parities wants none, even and odd separated by commas, each "
                                  "once, not '%1'.")
                .arg(parser.value(QStringLiteral("parities")));
        }
        line.parities = parities;
    }
    // The address parser is shared with --address, so its error text is reworded to name the
    // option that was really typed.
    if (parser.isSet(QStringLiteral("addresses")))
        if (QString e =
                takeAddressList(parser.value(QStringLiteral("addresses")), &line.scanAddresses);
            !e.isEmpty())
            return e.replace(QStringLiteral("--address "), QStringLiteral("--addresses "));
    // Switches are only ever turned on here. One that is missing from a later pass therefore does
    // not undo one from an earlier pass.
    if (parser.isSet(QStringLiteral("first")))
        line.first = true;
    if (parser.isSet(QStringLiteral("quiet")))
        line.quiet = true;
    return {};
}

// The options of parser into line; an error text when one is bad.
QString takeOptions(CliLine &line, const QCommandLineParser &parser)
{
    // Runs once per pass on the same CliLine and touches only what that parser has set. It returns
    // at the first bad option with line partly filled; the callers then drop that line through
    // badUsage.
    if (parser.isSet(QStringLiteral("port"))) {
        line.port = parser.value(QStringLiteral("port"));
        if (const QString e = takePortOption(line.port); !e.isEmpty())
            return e;
    }
    if (parser.isSet(QStringLiteral("baud")))
        if (const QString e = takeBaudOption(parser.value(QStringLiteral("baud")), &line.baud);
            !e.isEmpty())
            return e;
    if (parser.isSet(QStringLiteral("parity")))
        if (const QString e =
                takeParityOption(parser.value(QStringLiteral("parity")), &line.parity);
            !e.isEmpty())
            return e;
    if (parser.isSet(QStringLiteral("address"))) {
        if (const QString e =
                takeAddressList(parser.value(QStringLiteral("address")), &line.addresses);
            !e.isEmpty())
            return e;
        // Recorded apart from the list itself, because a list holding the default address cannot
        // tell whether it was asked for.
        line.addressGiven = true;
    }
    if (QString e = takeNumber(parser, "tries", 1, 10, "a count from 1 to 10", &line.tries);
        !e.isEmpty())
        return e;
    if (QString e = takeNumber(parser, "timeout", 1, 600000, "milliseconds from 1 to 600000",
                               &line.timeoutMs);
        !e.isEmpty())
        return e;
    if (parser.isSet(QStringLiteral("timeout")))
        line.timeoutGiven = true;
    if (QString e = takeNumber(parser, "interval", 0, 86400000, "milliseconds from 0 to 86400000",
                               &line.intervalMs);
        !e.isEmpty())
        return e;
    if (parser.isSet(QStringLiteral("csv")))
        line.csv = true;
    if (parser.isSet(QStringLiteral("config"))) {
        line.config = parser.value(QStringLiteral("config"));
        // An empty config means further on that no file was given, so an empty name has to be
        // refused here or it would be taken for a missing option.
        if (line.config.isEmpty())
            return QStringLiteral("--config wants a file name, e.g. /etc/acmeter/serve.toml.");
    }
    if (parser.isSet(QStringLiteral("check")))
        line.check = true;
    if (parser.isSet(QStringLiteral("trace")))
        line.trace = true;
    if (parser.isSet(QStringLiteral("strict")))
        line.strict = true;
    if (parser.isSet(QStringLiteral("no-verify")))
        line.verify = false;
    if (parser.isSet(QStringLiteral("modbus-tcp"))) {
        const QString v = parser.value(QStringLiteral("modbus-tcp"));
        // An empty text fails this check too, which lets an empty modbusTcp stand for "not asked
        // for" in parseCliLine.
        if (!goodListen(v))
            return QStringLiteral(
                       "--modbus-tcp wants ADDR:PORT (e.g. 127.0.0.1:5020 or [::1]:5020), "
                       "not '%1'.")
                .arg(v);
        line.modbusTcp = v;
    }
    if (parser.isSet(QStringLiteral("read-only")))
        line.readOnly = true;
    if (const QString e = takeScanOptions(line, parser); !e.isEmpty())
        return e;
    if (parser.isSet(QStringLiteral("dry-run")))
        line.dryRun = true;
    if (parser.isSet(QStringLiteral("listen"))) {
        const QString v = parser.value(QStringLiteral("listen"));
        if (!goodListen(v))
            return QStringLiteral(
                       "--listen wants ADDR:PORT (e.g. 127.0.0.1:10961 or 0.0.0.0:10961), "
                       "not '%1'.")
                .arg(v);
        line.listen = v;
        line.listenGiven = true;
    }
    return {};
}

// Worked out from the port name on each call, so the port must have its final value, from all
// passes, before this is asked.
bool isNetwork(const CliLine &line)
{
    return acm::parsePortName(line.port.toStdString()).isNetwork();
}

// The time bytes take on the line at baud, in ms: 10 bits a byte, 11 with
// parity.
double lineMs(int bytes, qint32 baud, TComm::TParity parity)
{
    // The 8 data bits are framed by a start and a stop bit. Eight bytes without parity are 80
    // bits, or 8.33 ms at 9600 baud. The floor of 1 on the rate below keeps a rate of 0 from
    // dividing by zero.
    const int bits = parity == TComm::None ? 10 : 11;
    return bytes * bits * 1000.0 / std::max(1, baud);
}

// The time a poll and its answer take on the line, in ms.
double pollLineMs(qint32 baud, TComm::TParity parity)
{
    return lineMs(acm::FrameLength + acm::AnswerLength, baud, parity);
}

// scan's own rules: its lists instead of the line's one rate, parity and
// address; one try unless --tries; a probe's wait of its own per setting
// unless --timeout, and never shorter than the slowest setting's poll.
CliLine scanLine(CliLine line, const std::function<bool(const char *)> &given)
{
    // The rules ask given rather than the fields of line, since a field that holds its default
    // looks the same whether or not it was typed.
    if (given("baud") || given("parity"))
        return badUsage(QStringLiteral("scan tries the rates and parities of --bauds and "
                                       "--parities, not --%1.")
                            .arg(QLatin1String(given("baud") ? "baud" : "parity")));
    if (given("address"))
        return badUsage(QStringLiteral("scan probes the addresses of --addresses (default "
                                       "1-247), not --address."));
    const bool network = isNetwork(line);
    if (network && (given("bauds") || given("parities")))
        return badUsage(QStringLiteral("--%1: through a gateway scan probes addresses only; the "
                                       "gateway's serial side keeps its own rate and parity.")
                            .arg(QLatin1String(given("bauds") ? "bauds" : "parities")));
    // One nominal setting takes the place of the lists, so the timing loop below runs once. It is
    // the same 9600 8N1 that wireMs and probeMs assume behind a gateway, and must be in place
    // before that loop.
    if (network) {
        line.bauds = {9600};
        line.parities = {TComm::None};
    }
    // An empty list means --addresses was not given; the default is the full range of addresses a
    // Modbus slave can have.
    if (line.scanAddresses.isEmpty())
        for (int a = 1; a <= 247; ++a)
            line.scanAddresses << uint8_t(a);
    // A --tries on the line is kept even when it equals the usual default, which is why the number
    // itself is not compared.
    if (!given("tries"))
        line.tries = 1;
    if (line.timeoutGiven) {
        double least = 0;
        QString slowest = QStringLiteral("behind a gateway");
        // One --timeout covers the whole scan, so it is held against the slowest pairing of rate
        // and parity. The comparison is strict: even and odd take equally long, and the one listed
        // first is the one named in the error.
        for (const qint32 baud : line.bauds)
            for (const TComm::TParity parity : line.parities)
                if (const double ms = pollLineMs(baud, parity); ms > least) {
                    least = ms;
                    if (!network)
                        slowest = QStringLiteral("at %1 baud, 8%2")
                                      .arg(baud)
                                      .arg(QLatin1String(parity == TComm::None       ? "N1"
                                                             : parity == TComm::Even ? "E1"
                                                                                     : "O1"));
                }
        // Rounded up, since a wait is whole milliseconds: if the slowest poll takes 20.3 ms, 20 is
        // refused and 21 is the least offered.
        if (line.timeoutMs < int(std::ceil(least)))
            return badUsage(QStringLiteral("--timeout %1 is shorter than a poll and its answer "
                                           "take %2: at least %3 ms.")
                                .arg(line.timeoutMs)
                                .arg(slowest)
                                .arg(int(std::ceil(least))));
    }
    return line;
}

}   // namespace

// The wait for one probe when no --timeout was given: the poll itself plus a margin for the meter
// to start answering.
int probeMs(qint32 baud, TComm::TParity parity, bool network)
{
    // Calls itself once, for a serial line at 9600 8N1, and adds 100 ms for the way through the
    // gateway. The rate and parity passed in are not used.
    if (network)
        return probeMs(9600, TComm::None, false) + 100;
    // Part of the margin grows as the line gets slower: four bytes take 4.17 ms at 9600 without
    // parity but 9.17 ms at 4800 with it. The 20 ms stay the same at any rate.
    return int(std::ceil(pollLineMs(baud, parity) + 20 + lineMs(4, baud, parity)));
}

// Says whether a typed value would be written changed, and how. The limits are tested before the
// resolution, so a value that is both out of range and too fine is reported as clamped.
EntryAdjustment entryAdjustment(const acm::RegisterRow &row, const QString &text,
                                const QString &name)
{
    const std::string t = text.trimmed().toStdString();
    const QString said = QStringLiteral("%1 %2").arg(name, text.trimmed());
    // Scaled against the whole int32 range instead of the row's own limits; otherwise an excess
    // over those limits could not be seen. Without a result both limit checks are skipped.
    const std::optional<int32_t> unclamped =
        acm::scaledEntry(t, '.', row.scale, INT32_MIN, INT32_MAX);
    if (unclamped && *unclamped > row.highest)
        return {EntryAdjustment::Clamped,
                QStringLiteral("%1 is above the limit %2")
                    .arg(said, QString::fromStdString(acm::decimalText(row.highest, row.scale)))};
    if (unclamped && *unclamped < row.lowest)
        return {EntryAdjustment::Clamped,
                QStringLiteral("%1 is below the limit %2")
                    .arg(said, QString::fromStdString(acm::decimalText(row.lowest, row.scale)))};
    // Rounding, decided on the decimal text itself: any digit other than 0
    // past the setting's resolution is dropped ("80.00000000001" at 0.1),
    // however small, which no comparison of doubles can promise.
    if (finerThanResolution(t, row.scale))
        return {EntryAdjustment::Rounded,
                QStringLiteral("%1 is finer than the resolution %2")
                    .arg(said, QString::fromStdString(acm::decimalText(1, row.scale)))};
    // The default result has an empty text, which parseCliLine reads as "written as typed".
    return {};
}

// The caller must look at command first: for BadUsage only the error counts, and for Help and
// Version the function returns early, with the remaining checks not made.
CliLine parseCliLine(const QStringList &arguments)
{
    QCommandLineParser first;
    addCliOptions(first);
    // parse() only reports a failure, where process() would print and end the program; that leaves
    // the message and the exit status to the caller.
    if (!first.parse(arguments))
        return badUsage(first.errorText() + TryHelp);
    CliLine line;
    // Asked before any option value is checked, so "--help --baud x" shows the help instead of an
    // error about the rate.
    if (first.isSet(QStringLiteral("help"))) {
        line.command = CliLine::Help;
        return line;
    }
    if (first.isSet(QStringLiteral("version"))) {
        line.command = CliLine::Version;
        return line;
    }
    if (const QString error = takeOptions(line, first); !error.isEmpty())
        return badUsage(error);

    // The parser stops at the first positional argument, so this holds the command and everything
    // after it as typed, options included.
    QStringList rest = first.positionalArguments();
    if (rest.isEmpty())
        return badUsage(QStringLiteral("no command given: read, watch, set, read-registers, "
                                       "write-register, list-ports, serve, scan, backup, diff "
                                       "or apply.") +
                        TryHelp);
    const QString command = rest.takeFirst();
    if (command == QLatin1String("read")) {
        line.command = CliLine::Read;
    } else if (command == QLatin1String("watch")) {
        line.command = CliLine::Watch;
    } else if (command == QLatin1String("list-ports")) {
        line.command = CliLine::ListPorts;
    } else if (command == QLatin1String("serve")) {
        line.command = CliLine::Serve;
    } else if (command == QLatin1String("scan")) {
        line.command = CliLine::Scan;
    } else if (command == QLatin1String("backup")) {
        line.command = CliLine::Backup;
    } else if (command == QLatin1String("diff")) {
        line.command = CliLine::Diff;
    } else if (command == QLatin1String("apply")) {
        line.command = CliLine::Apply;
    } else if (command == QLatin1String("set")) {
        line.command = CliLine::Set;
        // "set --strict NAME VALUE" as well as "set NAME VALUE --strict".
        while (!rest.isEmpty() &&
               (rest.first() == QLatin1String("--strict") ||
                rest.first() == QLatin1String("--no-verify"))) {
            if (rest.takeFirst() == QLatin1String("--strict"))
                line.strict = true;
            else
                line.verify = false;
        }
        // Counted after the switches are gone, so "set --strict AL-HL" is still missing its value.
        if (rest.size() < 2)
            return badUsage(QStringLiteral("set wants a setting and a value, e.g. set AL-HL 80."));
        const QString name = rest.takeFirst();
        const QString value = rest.takeFirst();
        if (const QString error = takeSetting(line, name, value); !error.isEmpty())
            return badUsage(error);
    } else if (command == QLatin1String("read-registers")) {
        line.command = CliLine::ReadRegisters;
        if (rest.size() < 2)
            return badUsage(QStringLiteral("read-registers wants START and COUNT, e.g. "
                                           "read-registers 0 26."));
        const QString start = rest.takeFirst();
        const QString count = rest.takeFirst();
        const std::optional<int64_t> s = acm::wholeNumber(start.toStdString(), 0, 65535);
        if (!s)
            return badUsage(
                QStringLiteral("read-registers: START wants a register from 0 to 65535, not '%1'.")
                    .arg(start));
        // 125 registers is the most that one Modbus read request may ask for.
        const std::optional<int64_t> c = acm::wholeNumber(count.toStdString(), 1, 125);
        if (!c)
            return badUsage(
                QStringLiteral("read-registers: COUNT wants 1 to 125 registers, not '%1'.")
                    .arg(count));
        // The last register read is START + COUNT - 1, so a sum of 65536 still fits: 65535 and 1
        // pass, 65535 and 2 do not.
        if (*s + *c > 65536)
            return badUsage(QStringLiteral("read-registers: %1 registers from %2 go past "
                                           "register 65535.")
                                .arg(*c)
                                .arg(*s));
        line.start = int(*s);
        line.count = int(*c);
    } else if (command == QLatin1String("write-register")) {
        line.command = CliLine::WriteRegister;
        if (rest.size() < 2)
            return badUsage(QStringLiteral("write-register wants REG and VALUE, e.g. "
                                           "write-register 20 30."));
        const QString reg = rest.takeFirst();
        const QString value = rest.takeFirst();
        const std::optional<int64_t> r = acm::wholeNumber(reg.toStdString(), 0, 65535);
        if (!r)
            return badUsage(
                QStringLiteral("write-register: REG wants a register from 0 to 65535, not '%1'.")
                    .arg(reg));
        // A negative VALUE arrives here intact because the first parser left everything after the
        // command alone.
        const std::optional<uint16_t> w = wordValue(value);
        if (!w)
            return badUsage(QStringLiteral("write-register: VALUE wants 16 bits, 0 to 65535 or "
                                           "-32768 to -1, not '%1'.")
                                .arg(value));
        line.start = int(*r);
        line.word = *w;
    } else {
        return badUsage(QStringLiteral("unknown command '%1'; the commands are read, watch, set, "
                                       "read-registers, write-register, list-ports, serve, scan, "
                                       "backup, diff and apply.")
                            .arg(command) +
                        TryHelp);
    }

    // Options may follow the command too: "watch --interval 500 --csv".
    QCommandLineParser second;
    addCliOptions(second);
    // The command and its own arguments are already off the list, so the first thing here that is
    // not an option ends this pass too.
    if (!second.parse(QStringList{Program} + rest))
        return badUsage(second.errorText() + TryHelp);
    if (second.isSet(QStringLiteral("help"))) {
        line.command = CliLine::Help;
        return line;
    }
    // Written over the values from before the command: "--baud 4800 read --baud 9600" polls at
    // 9600.
    if (const QString error = takeOptions(line, second); !error.isEmpty())
        return badUsage(error);
    QStringList stray = second.positionalArguments();
    // diff and apply take their FILE among their options: "apply --dry-run
    // FILE --strict" as well; what follows FILE is read once more.
    const bool takesFile = line.command == CliLine::Diff || line.command == CliLine::Apply;
    if (takesFile) {
        if (stray.isEmpty() || stray.first().isEmpty())
            return badUsage(QStringLiteral("%1 wants a profile FILE as backup writes it, e.g. %1 "
                                           "panel.jsonl.")
                                .arg(command));
        // Taken off so that what is left, the options after FILE, can go to the third parser.
        line.file = stray.takeFirst();
    }
    QCommandLineParser third;
    addCliOptions(third);
    // Parsed even for commands without a FILE, on an otherwise empty list, so that given below can
    // ask all three parsers alike.
    if (!third.parse(QStringList{Program} + (takesFile ? stray : QStringList())))
        return badUsage(third.errorText() + TryHelp);
    if (third.isSet(QStringLiteral("help"))) {
        line.command = CliLine::Help;
        return line;
    }
    if (takesFile) {
        if (const QString error = takeOptions(line, third); !error.isEmpty())
            return badUsage(error);
        stray = third.positionalArguments();
    }
    // For a command without a FILE this is whatever the second pass could not place; for diff and
    // apply it is what the third left over.
    if (!stray.isEmpty())
        return badUsage(
            QStringLiteral("unexpected argument '%1' after %2.").arg(stray.first(), command) +
            TryHelp);
    // True when the option stood anywhere on the line. A switch that set took by hand is not seen
    // here, which does no harm, as set owns both of them.
    const auto given = [&](const char *option) {
        return first.isSet(QLatin1String(option)) || second.isSet(QLatin1String(option)) ||
            third.isSet(QLatin1String(option));
    };
    // Each command's own options: (option, the commands it belongs to).
    struct Owned {
        const char *option;
        QList<CliLine::Command> owners;
        const char *named;
    };
    // An option that is not in this table, such as --port or --trace, passes this check with any
    // command; scanLine narrows some of them further.
    const Owned owned[] = {
        {"interval", {CliLine::Watch, CliLine::Serve}, "watch and serve"},
        {"csv", {CliLine::Watch}, "watch"},
        {"listen", {CliLine::Serve}, "serve"},
        {"config", {CliLine::Serve}, "serve"},
        {"check", {CliLine::Serve}, "serve"},
        {"modbus-tcp", {CliLine::Serve}, "serve"},
        {"read-only", {CliLine::Serve}, "serve"},
        {"strict", {CliLine::Set, CliLine::Apply}, "set and apply"},
        {"no-verify", {CliLine::Set}, "set"},
        {"bauds", {CliLine::Scan}, "scan"},
        {"parities", {CliLine::Scan}, "scan"},
        {"addresses", {CliLine::Scan}, "scan"},
        {"first", {CliLine::Scan}, "scan"},
        {"quiet", {CliLine::Scan}, "scan"},
        {"dry-run", {CliLine::Apply}, "apply"},
    };
    for (const Owned &o : owned) {
        if (o.owners.contains(line.command) || !given(o.option))
            continue;
        return badUsage(QStringLiteral("--%1 belongs to %2, not to %3.")
                            .arg(QLatin1String(o.option), QLatin1String(o.named), command));
    }
    // With --config the line gets past this test and is refused just below, where the message
    // gives the actual conflict.
    if (line.readOnly && line.modbusTcp.isEmpty() && line.config.isEmpty())
        return badUsage(QStringLiteral("--read-only wants --modbus-tcp ADDR:PORT: it is that front "
                                       "end's."));
    if (line.check && line.config.isEmpty())
        return badUsage(QStringLiteral("--check wants --config FILE: it checks that file."));
    // The file names the lines: nothing of a line from the command line too.
    if (!line.config.isEmpty())
        for (const char *option : {"port", "baud", "parity", "address", "timeout", "interval",
                                   "modbus-tcp", "read-only"})
            if (given(option))
                return badUsage(QStringLiteral("--%1 and --config: the file names the lines and "
                                               "their settings.")
                                    .arg(QLatin1String(option)));
    // This has to wait until all passes are done, since --strict may come last. Only set fills
    // adjustment here, so apply passes through.
    if (line.strict && !line.adjustment.isEmpty())
        return badUsage(line.adjustment + QStringLiteral("; with --strict nothing is written."));
    // Returns ahead of the timing rules, so a --timeout is not measured against the wire for this
    // command.
    if (line.command == CliLine::ListPorts)
        return line;
    if (line.command == CliLine::Scan)
        return scanLine(line, given);
    // A wait shorter than the line needs for the request and its answer
    // could never see one.
    const int least = wireMs(line);
    // A wait that was asked for is refused when too short, never raised quietly; only the default
    // is raised, further down.
    if (given("timeout")) {
        // Has a message of its own because line.baud played no part in the figure behind a
        // gateway, so naming that rate would mislead.
        if (line.timeoutMs < least && isNetwork(line))
            return badUsage(QStringLiteral("--timeout %1 is shorter than %2 takes through a "
                                           "gateway: at least %3 ms.")
                                .arg(line.timeoutMs)
                                .arg(command)
                                .arg(least));
        if (line.timeoutMs < least)
            return badUsage(QStringLiteral("--timeout %1 is shorter than %2 takes on the line at "
                                           "%3 baud: at least %4 ms.")
                                .arg(line.timeoutMs)
                                .arg(command)
                                .arg(line.baud)
                                .arg(least));
    } else if (line.timeoutMs < 2 * least) {
        // Leaves the meter as much time again as the bytes need. A 255-byte answer at 4800 baud
        // without parity takes 531.25 ms by itself, so the default of 1000 ms is raised. Doubling
        // cannot overflow, as wireMs stops at 600001.
        line.timeoutMs = 2 * least;
    }
    return line;
}

// ADDR:PORT as the HTTP server takes it: an IPv4 address, or an IPv6 one in
// brackets, and a port from 0 to 65535. Whether the address is this
// machine's is for the server to find out.
bool goodListen(const QString &text)
{
    // The last colon is the one before the port, so those inside "[::1]:5020" stay with the host.
    // A missing colon gives -1 and an empty host gives 0; both are refused.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || !acm::wholeNumber(text.mid(colon + 1).toStdString(), 0, 65535))
        return false;
    const QString host = text.left(colon);
    // Asks for something between the brackets and for the only closing bracket to be the last
    // character; what stands inside is not examined.
    if (host.startsWith(QLatin1Char('[')))
        return host.size() > 2 && host.endsWith(QLatin1Char(']')) &&
            host.indexOf(QLatin1Char(']')) == host.size() - 1;
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    // The limit of three characters also turns away padded parts such as "0001", whose number
    // alone would be in range.
    for (const QString &part : parts)
        if (part.isEmpty() || part.size() > 3 || !acm::wholeNumber(part.toStdString(), 0, 255))
            return false;
    return true;
}

// The least time for the command's request and its longest expected answer, in whole milliseconds.
// It depends on the command, count, verify and rangeList, so it is only right once parseCliLine
// has filled them all.
int wireMs(const CliLine &line)
{
    // Behind a gateway the meter still answers on a line of its own, whose
    // rate this end cannot set: its usual 9600 8N1.
    const bool network = isNetwork(line);
    const int baud = network ? 9600 : line.baud;
    const TComm::TParity parity = network ? TComm::None : line.parity;
    int answer = acm::AnswerLength;   // read, watch; set reads the meter back or first
    if (line.command == CliLine::ReadRegisters)
        answer = 5 + 2 * line.count;
    else if (line.command == CliLine::WriteRegister ||
             (line.command == CliLine::Set && !line.verify && line.rangeList == CliLine::NoList))
        answer = acm::FrameLength;
    // Capped at one above the longest --timeout allowed, so the cast to int stays in range and a
    // time past the cap is still longer than any wait that can be asked for.
    return int(std::min(std::ceil(lineMs(acm::FrameLength + answer, baud, parity)), 600001.0));
}

// Ends with a newline, so the text can be printed as it is.
QString cliVersionText()
{
    return QStringLiteral("%1 %2\n").arg(Program, QStringLiteral(ACMETER_VERSION));
}
