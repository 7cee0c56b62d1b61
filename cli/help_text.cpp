// acmeter-cli --help: the options of the command line, each command, the
// settings of set with their limits, and the exit statuses.
#include "cli/command_line.h"

#include "protocol/decoder.h"
#include "protocol/reading.h"
#include "protocol/register_map.h"

#include <QCommandLineParser>

namespace {

// Stands only in the usage line put together below. The fixed texts in this file spell the
// program's name out themselves, so a change here does not reach them.
const QString Program = QStringLiteral("acmeter-cli");

// Every setting of set by its selector name, with its limits and step, as
// the register table has them.
QString settingTable()
{
    // Rows collect here in the order they are printed, each ended by its own newline. The caller
    // relies on that: the text it appends next begins with a newline, which then shows as one
    // blank line after the table.
    QString out;
    // The width of -9 pads the name on the right to nine characters. With two spaces before it and
    // one after, the description starts at column 12, the same 12 spaces that wrapped() puts
    // before a continued line. A change to one needs the other changed too.
    const auto row = [&out](const QString &name, const QString &what) {
        out += QStringLiteral("  %1 %2\n").arg(name, -9).arg(what);
    };
    // Goes through the codes in number order, so the settings are listed in that order and a row
    // given a selector name shows up in the help without an edit here.
    for (int code = 0; code < acm::CodeCount; ++code) {
        const acm::RegisterRow *r = acm::rowForCode(code);
        // A code may have no row, and a row without a selector name cannot be named to set; both
        // are passed over. The null test has to come first, since the second test reads through
        // the pointer.
        if (!r || !r->selector)
            continue;
        // The table holds limits as raw integers. Each is turned into text with the scale of its
        // own row, so the help shows the number a user would type and not the raw one.
        const auto text = [r](int32_t v) {
            return QString::fromStdString(acm::decimalText(v, r->scale));
        };
        // The step is the raw value 1 put through the same scaling as the limits: the smallest
        // change the setting can hold. The four texts go in with one call of arg, which fills all
        // the markers in a single pass, so a percent sign inside one of them is not taken for a
        // marker.
        row(QString::fromLatin1(r->selector),
            QStringLiteral("%1 to %2, in steps of %3 (%4)")
                .arg(text(r->lowest), text(r->highest), text(1), QString::fromLatin1(r->mnemonic)));
    }
    // A long list wraps under its own column.
    const auto wrapped = [](QString text) {
        // The loop header has no step: `at` is the start of the line being filled and moves only
        // at the end of the body. With 150 characters and a space at 68, the cut makes the text
        // 162 long and `at` 81; 81 characters remain, so it cuts again, say at 149, and the 12
        // left over end the loop.
        for (qsizetype at = 0; text.size() - at > 70;) {
            // Looks backwards from the 71st character of the line, so a space right there still
            // leaves a full line of 70. The search needs a space within that stretch, which a list
            // of short entries parted by spaces gives it.
            const qsizetype cut = text.lastIndexOf(QLatin1Char(' '), at + 70);
            // The space itself is replaced, so no line ends in a blank.
            text.replace(cut, 1, QStringLiteral("\n            "));
            // 13 is the length of what was just put in, one newline and 12 spaces. The next line
            // is thus measured from its first visible character, without its indent; a change of
            // the indent must change this number as well.
            at = cut + 13;
        }
        return text;
    };
    // These last three rows are written by hand because their values are chosen by name from a
    // list and have no lowest, highest or step to print. The note on the meter type is added
    // before wrapping so that it counts towards the line length.
    row(QStringLiteral("CT"),
        wrapped(listText(acm::CtList, acm::CtCount) + QStringLiteral(" (a current meter)")));
    // Not wrapped: the whole list goes out on one line, however long it is.
    row(QStringLiteral("VOLT"),
        listText(acm::VoltList, acm::VoltCount) + QStringLiteral(" (a voltage meter)"));
    row(QStringLiteral("INPUT"), QStringLiteral("AC_A or AC_V"));
    return out;
}

}   // namespace

// Puts the help together in the order it is printed: Qt's list of options, the commands, the
// settings from the register table, the timing notes and the exit statuses. main() calls it before
// it creates the QCoreApplication, so nothing here may depend on an application object.
QString cliHelpText()
{
    // This parser never sees the arguments. It is given the options only so that Qt can format
    // their descriptions.
    QCommandLineParser parser;
    addCliOptions(parser);
    // Without an application object Qt does not know the program's name.
    QString text = parser.helpText();
    // Matches Qt's wording exactly. Where the text does not contain it, replace() changes nothing
    // and reports nothing, and Qt's own usage line stays.
    text.replace(QStringLiteral("<executable_name> [options]"),
                 QStringLiteral("%1 [options] COMMAND").arg(Program));
    // Fixed text, typed by hand: a new command or a changed limit must be entered here too. Its
    // last line is the heading of the table appended next, so nothing can be added between the
    // two.
    text += QStringLiteral(
        "\n"
        "Commands:\n"
        "  read                 one poll; prints one JSON object per address: a reading, or\n"
        "                       {\"time\":...,\"address\":N,\"event\":\"no-answer\"}\n"
        "  watch [--interval MS] [--csv]\n"
        "                       polls until interrupted; one JSON object per line (or CSV rows\n"
        "                       as acmeter --record writes them), a no-answer record for every\n"
        "                       round a meter gives no good answer\n"
        "  set [--strict] [--no-verify] NAME VALUE\n"
        "                       writes one setting (NAME as the window's selector names it, see\n"
        "                       below), then reads it back and compares\n"
        "  read-registers START COUNT\n"
        "                       reads COUNT (1 to 125) holding registers from START (function 3);\n"
        "                       prints {\"time\":...,\"address\":N,\"event\":\"registers\",\n"
        "                       \"start\":START,\"registers\":[...]} per address, or\n"
        "                       {...,\"event\":\"exception\",\"code\":N} when the meter refuses\n"
        "  write-register REG VALUE\n"
        "                       writes one register (function 6), REG 0 to 65535, VALUE 0 to\n"
        "                       65535 or -32768 to -1; done when the meter echoes it,\n"
        "                       \"refused with exception N\" when it refuses\n"
        "  list-ports           as acmeter --list-ports\n"
        "  serve [--listen ADDR:PORT] [--interval MS]\n"
        "                       polls until interrupted and serves the readings on GET /metrics\n"
        "                       for Prometheus (default 127.0.0.1:10961); never writes. Waits\n"
        "                       for a port that is not there yet; ends 0 on SIGINT or SIGTERM,\n"
        "                       3 when the port or the listen address cannot be opened (the\n"
        "                       address in use, not of this machine), 2 for an IPv6 address\n"
        "                       where the HTTP server has no IPv6\n"
        "  serve ... --modbus-tcp ADDR:PORT [--read-only]\n"
        "                       also lets Modbus TCP clients (the window on tcp://ADDR:PORT,\n"
        "                       mbpoll, a SCADA program) share the line, as through a gateway:\n"
        "                       the unit id is the meter's address; their requests take turns\n"
        "                       with the polls, one try each. Exception 0B when the meter does\n"
        "                       not answer, 0A while the line's device is gone (and for unit\n"
        "                       0 or 248-255), 01 for a write with --read-only. Up to 16\n"
        "                       clients, 16 requests waiting each (then it reads no further\n"
        "                       until one is answered); a malformed frame closes its client.\n"
        "                       Modbus has no authentication: keep it on 127.0.0.1\n"
        "  serve --config FILE [--check]\n"
        "                       the same for every line and meter of a TOML file (see\n"
        "                       acmeter-cli(1)), all lines at once; SIGHUP reloads the file.\n"
        "                       --check checks the file and exits 0 or 2, polling nothing\n"
        "  scan [--bauds LIST] [--parities LIST] [--addresses LIST] [--first] [--quiet]\n"
        "                       finds the devices on a line: the meter's own poll to every\n"
        "                       address at every rate and parity, one try each; one JSON line\n"
        "                       per device that answers, \"kind\":\"meter\" for this meter's\n"
        "                       register map, \"other\" for another Modbus device. Progress\n"
        "                       and the time left on standard error (not with --quiet);\n"
        "                       SIGINT ends it with what was found. Exit 0 when something\n"
        "                       was found, 1 when nothing was\n"
        "  backup               one profile per meter, a JSON line each: address, input type,\n"
        "                       CT ratio or voltage range and every setting (not ON/OF, a\n"
        "                       status word, nor the value, a measurement)\n"
        "  diff FILE            compares each meter with its profile in FILE; one JSON line per\n"
        "                       setting that differs. Exit 0 when nothing differs, 1 when\n"
        "                       anything does or a meter did not answer\n"
        "  apply FILE [--dry-run] [--strict]\n"
        "                       writes to each meter the settings of its profile that differ:\n"
        "                       the input type first, then the range, then the rest, each as\n"
        "                       set writes it and read back; one JSON line per setting written\n"
        "                       or failed, and one per meter. --dry-run writes nothing and\n"
        "                       prints what would be written. The whole file is checked first\n"
        "                       (status 2 for a bad one, nothing sent)\n"
        "\n"
        "In watch and serve a meter that stops answering is left out of the rounds and asked\n"
        "with one try in the time the others leave, at least once a minute; its first good\n"
        "answer puts it back in every round (watch says not-asked for a round without it).\n"
        "\n"
        "Settings of set, with their limits and resolution:\n");
    text += settingTable();
    text += QStringLiteral(
        "\n"
        "set clamps, scales and rounds (halves to even) as the window does, and says so on\n"
        "standard error when that changed the value (--strict refuses it instead). It writes a\n"
        "32-bit setting as its high word and then, once echoed, its low word, reads the meter\n"
        "back, and prints what was written. VALUE is a number with \".\" as the decimal point.\n"
        "\n");
    // Only the command is set; everything else keeps the defaults of CliLine. The sentence below
    // names 9600 baud, so its figures hold only while those defaults mean that rate.
    CliLine read;
    read.command = CliLine::Read;
    CliLine registers;
    registers.command = CliLine::ReadRegisters;
    // The largest count read-registers takes, hence its longest answer. In Modbus RTU that is 8
    // bytes of request and 5 + 2 × 125 = 255 of answer; 263 bytes at 10 bits and 9600 baud take
    // about 274 ms.
    registers.count = 125;
    text += QStringLiteral(
                "An answer ends as soon as its length is complete. --timeout may not be shorter\n"
                "than a request and its answer take on the line, 10 bits a byte (11 with parity):\n"
                "at 9600 baud %1 ms for read, watch and set, %2 ms for read-registers of 125.\n"
                "Through a gateway --baud and --parity do not apply, and the least is that of\n"
                "the meter's own line at 9600 baud, 8N1.\n"
                "\n")
                .arg(wireMs(read))
                .arg(wireMs(registers));
    // By the rule in the text, a probe at 9600 baud takes 65 × 10 bits, about 67.7 ms, plus 20 ms
    // and about 4.2 ms for four characters: roughly 92 ms. Each arg call fills the lowest marker
    // still open, so the calls must stay in the order of the sentences; the last one, with true,
    // gives the gateway's figure.
    text += QStringLiteral(
                "scan waits for each probe the poll and its answer on the line (8 + 57 bytes,\n"
                "10 bits a byte, 11 with parity) plus 20 ms for the meter to turn round and 4\n"
                "character times: %1 ms at 9600 baud, %2 ms at 19200, %3 ms at 9600 with parity;\n"
                "a silent address costs that and no more. Through a gateway (where --bauds and\n"
                "--parities do not apply) %4 ms: the 9600 8N1 line and 100 ms for the network.\n"
                "--timeout overrides it. A pseudo-terminal carries no parity: there a parity can\n"
                "be scanned but never checked.\n"
                "\n"
                "A profile (backup, diff, apply) is one JSON object per line: \"address\",\n"
                "\"input\" (AC_A or AC_V), \"range\" (a CT ratio or voltage range of that input)\n"
                "and settings under the mnemonics of the records (\"AL-HI\": 80, \"t.sanp\":\n"
                "0.5, ...), in the meter's units; any of them may be left out. Without\n"
                "--address each profile names its meter; with it, a file of one profile\n"
                "applies to every meter named, and in a file of several each meter named\n"
                "takes the profile of its address. A value outside the limits is a bad file;\n"
                "one finer than the resolution is rounded (--strict refuses it).\n"
                "\n")
                .arg(probeMs(9600, TComm::None, false))
                .arg(probeMs(19200, TComm::None, false))
                .arg(probeMs(9600, TComm::Even, false))
                .arg(probeMs(9600, TComm::None, true));
    // Has to agree with what the commands and main() return. There, 2 comes from a bad command
    // line or a bad profile file, both found before the port is opened, and 3 from a link that
    // does not open.
    text += QStringLiteral(
        "Exit status:\n"
        "  0  every meter answered, or echoed every word of a write and holds the value\n"
        "  1  a meter did not answer (3 tries), answered with an exception or with a bad CRC\n"
        "     every time, or holds another value than the one written; watch: no meter ever\n"
        "     answered; scan: nothing was found; diff: a setting differs; or standard\n"
        "     output could not be written\n"
        "  2  bad usage, an unknown name, a value that is not a number or not 16 bits, a\n"
        "     value --strict refuses, a --timeout too short for the line, a profile file\n"
        "     that is bad (nothing is sent)\n"
        "  3  the port or gateway cannot be opened\n");
    // The text ends with its own newline, and main() writes it with fputs, which adds none.
    return text;
}
