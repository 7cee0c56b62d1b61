// What a run is told, on the command line or by a control line: the
// settings, and one table of options that the command line, the control
// lines and --help all read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// The kinds of line the meters can be reached on; an option names those it
// means something on.
enum Line : unsigned { OnPty = 1, OnTcp = 2, OnRtuTcp = 4, OnAny = 7 };

struct Settings {
    long tcp = -1;      // Modbus TCP port, -1 for none
    long rtuTcp = -1;   // RTU over TCP port, -1 for none
    std::string bind = "127.0.0.1";
    std::string link;
    std::string log;
    std::vector<long> addresses = {1};   // one meter each, sharing the line
    bool silent = false;
    long corruptEvery = 0;
    bool split = false;
    long delayMs = 0;
    bool exception = false;
    bool pace = false;
    long baud = 0;   // answer only at this rate on the pty; 0: at any
    bool fixed = false;

    Line line() const { return tcp >= 0 ? OnTcp : rtuTcp >= 0 ? OnRtuTcp : OnPty; }
};

// How --help and the refusals name a line.
const char *lineName(Line line);

class Simulator;

// One row per setting: its option, its control line if it has one, the
// field it sets and the values it takes.
struct Option {
    const char *name;      // --name
    const char *command;   // control line word, nullptr for the command line only
    std::variant<bool Settings::*, long Settings::*, std::string Settings::*,
                 std::vector<long> Settings::*>
        field;
    long min, max;           // a number's (or each listed number's) limits
    const char *valueName;   // what --help calls the value
    const char *expected;    // the reason a bad value is refused
    const char *help;
    void (*changed)(Simulator &);   // run after a control line set it
    unsigned lines = OnAny;         // where it means something
};

std::span<const Option> options();
// The option a control line word sets, or nullptr.
const Option *optionForCommand(const char *word);

// Decimal, or hexadecimal after 0x; the whole text, within [min, max].
std::optional<long> parseNumber(const char *a, long min, long max);
// Sets the option's field from a value given as text: on/off for a switch
// on a control line, the option's presence on the command line (value
// nullptr). Returns the reason when the value is refused.
const char *setField(Settings &s, const Option &o, const char *value);

// Fills settings from the command line. Returns the exit status when the
// program is to end here (help, version, bad usage), else -1.
int parseCommandLine(int argc, char **argv, Settings &settings);

}   // namespace sim
