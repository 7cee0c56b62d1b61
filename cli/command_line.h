// acmeter-cli's command line:
//
//   acmeter-cli [--port NAME] [--baud N] [--parity none|odd|even]
//               [--address N[,N...]] [--timeout MS] [--tries N] [--trace] COMMAND
//     read | watch [--interval MS] [--csv]
//     | set [--strict] [--no-verify] NAME VALUE
//     | read-registers START COUNT | write-register REG VALUE | list-ports
//     | serve [--listen ADDR:PORT] [--interval MS] [--modbus-tcp ADDR:PORT [--read-only]]
//     | serve --config FILE [--check]
//     | scan [--bauds LIST] [--parities LIST] [--addresses LIST] [--first] [--quiet]
//     | backup | diff FILE | apply FILE [--dry-run] [--strict]
//
// Read in full before anything is opened: a bad option, an unknown name or
// a value that is not a number is refused with nothing sent.
#pragma once

#include "protocol/register_map.h"
#include "serial/comm.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

struct CliLine {
    enum Command {
        Read,
        Watch,
        Set,
        ReadRegisters,
        WriteRegister,
        ListPorts,
        Serve,
        Scan,
        Backup,
        Diff,
        Apply,
        Help,
        Version,
        BadUsage
    };
    Command command = BadUsage;
    QString error;   // BadUsage: the one line for stderr, without the program's name

    QString port = QStringLiteral("COM1");
    qint32 baud = 9600;
    TComm::TParity parity = TComm::None;
    QList<uint8_t> addresses{1};
    bool addressGiven = false;   // --address named the meters (diff, apply: see profile.h)
    int timeoutMs = 1000;        // per request; raised at slow rates unless given
    bool timeoutGiven = false;
    int tries = 3;           // per request, each within the timeout
    bool trace = false;      // acmeter.wire on: every frame on stderr
    int intervalMs = 1000;   // watch, serve: from the start of one round to the next
    bool csv = false;        // watch: CSV rows instead of JSON
    // serve: where GET /metrics is served, "ADDR:PORT" ("[::1]:PORT" for IPv6).
    // The exporters' range of Prometheus's port allocations (9100-9999) is
    // taken in full; 10961 is outside it and names no service in /etc/services.
    QString listen = QStringLiteral("127.0.0.1:10961");
    bool listenGiven = false;
    // serve: its lines and meters from a TOML file instead; --check checks
    // the file and polls nothing.
    QString config;
    bool check = false;
    // watch, serve: a meter that stopped answering is asked at least this often.
    int backoffMaxMs = 60000;
    // serve: the line's Modbus TCP front end, "ADDR:PORT" (empty: none), and
    // whether it refuses writes.
    QString modbusTcp;
    bool readOnly = false;

    // set: the setting's row, the integer written (clamped and scaled, or
    // the list position), and how to say it.
    const acm::RegisterRow *row = nullptr;
    int32_t value = 0;
    QString name;        // AL-HL, ..., T.ERIT, CT, VOLT or INPUT
    QString valueText;   // what the value means: "9999.9", "100-5", "AC_V"
    // CT and VOLT positions mean a range only on a meter of that input type.
    enum RangeList { NoList, CtList, VoltList } rangeList = NoList;
    // When clamping or rounding changed the value: "AL-HL 99999 is above
    // the limit 9999.9"; empty when the value is written as given.
    QString adjustment;
    bool strict = false;   // an adjusted value is bad usage
    bool verify = true;    // read the setting back after the write

    // read-registers START COUNT, write-register REG VALUE
    int start = 0;
    int count = 0;
    uint16_t word = 0;

    // scan: the line settings tried, rates within parities, in this order,
    // and the addresses probed at each; the window's rates and framings,
    // 9600 and none first.
    QList<qint32> bauds{9600, 4800, 19200, 38400};
    QList<TComm::TParity> parities{TComm::None, TComm::Even, TComm::Odd};
    QList<uint8_t> scanAddresses;   // 1 to 247 unless --addresses
    bool first = false;             // stop at the first meter found
    bool quiet = false;             // no progress on stderr

    // diff, apply: the profile file ("-": standard input); apply --dry-run
    QString file;
    bool dryRun = false;
};

// arguments as main() got them, the program first.
CliLine parseCliLine(const QStringList &arguments);

QString cliHelpText();   // cli/help_text.cpp
// The options, as QCommandLineParser takes them; for the help too.
class QCommandLineParser;
void addCliOptions(QCommandLineParser &parser);
// "5-5, 30-5, ..." of a list of texts.
QString listText(const char *const *list, int count);

// The shortest wait in which a request and its longest answer of `command`
// cross the line at baud, in ms: ten bits a byte, eleven with parity.
int wireMs(const CliLine &line);
// The probe of scan at a setting: the poll and its answer on the line (8 +
// 57 bytes, 10 bits a byte, 11 with parity), plus 20 ms for the meter to
// turn round and 4 character times; through a gateway that of 9600 8N1
// plus 100 ms for the network and the gateway. --timeout overrides it.
int probeMs(qint32 baud, TComm::TParity parity, bool network);

// What the entry rule did to a value given as text: nothing, clamped it to
// a limit, or rounded it to the resolution; and how to say it ("AL-HL 99999
// is above the limit 9999.9"), naming the setting `name`.
struct EntryAdjustment {
    enum Kind { None, Clamped, Rounded } kind = None;
    QString text;
};
EntryAdjustment entryAdjustment(const acm::RegisterRow &row, const QString &text,
                                const QString &name);

// ADDR:PORT as an HTTP or Modbus TCP server takes it: "127.0.0.1:10961", "[::1]:10961".
bool goodListen(const QString &text);
QString cliVersionText();   // "acmeter-cli 1.1.0"
