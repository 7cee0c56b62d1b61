/*
 * Turns a TOML file into a ServeConfig, or into a single ConfigError that names the place of the
 * fault. loadServeConfig parses the text, reads the top-level keys and hands each [[line]] to
 * readLine, which hands its meters to readMeters. They record faults in one shared Checker and
 * read on, so the config being filled counts for nothing until Checker::first() has found no
 * fault. The top-level listen address and defaults are read before the lines, because lines fall
 * back on them and are checked against them. The lists of opened devices and used sockets travel
 * from line to line, which is how clashes between lines are found.
 */
#include "cli/serve_config.h"

#include "cli/command_line.h"
#include "protocol/mbap.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <tuple>

// Header-only: Debian's pkg-config file names a shared library, which would
// be one more package on a collector for what one file of ours reads.
#define TOML_HEADER_ONLY 1
// Without exceptions toml::parse returns a result that has to be tested, as loadServeConfig does
// with !parsed. Both macros must stand before the include to take effect.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

// Label names a file may not use for its own labels; readMeters refuses them and lists them in its
// message.
std::span<const char *const> reservedLabels()
{
    // Static, because the returned span only points at the array and would dangle if it were a
    // local.
    static const char *const labels[] = {"address",   "port", "meter", "level",
                                         "condition", "name", "input", "range"};
    return labels;
}

// Gives FILE:LINE:COLUMN: WHAT, or FILE: WHAT when the fault has no place in the text.
QString ConfigError::text() const
{
    if (line <= 0)
        return QStringLiteral("%1: %2").arg(file, what);
    return QStringLiteral("%1:%2:%3: %4").arg(file).arg(line).arg(column).arg(what);
}

namespace {

// In milliseconds; the upper end is 24 hours. The same range bounds backoff_max, and all of it
// fits the int fields of LineConfig after the cast.
constexpr int IntervalLowest = 100, IntervalHighest = 86400000;
constexpr int TimeoutLowest = 1, TimeoutHighest = 600000;
// For keys that neither the line nor the top of the file gives. The timeout and the backoff are
// only starting points: readLine raises them for a slow line or a long interval.
constexpr int DefaultTimeoutMs = 1000, DefaultIntervalMs = 1000, DefaultBackoffMaxMs = 60000;

QString where(const toml::source_position &at)
{
    return QStringLiteral("%1:%2").arg(at.line).arg(at.column);
}

// The view need not end in a zero byte, so its length is passed along; TOML text is UTF-8.
QString said(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// How a value shows in a message: as written for a number or a switch, in
// quotes for a text, by its kind for the rest.
QString valueText(const toml::node &n)
{
    if (const auto *s = n.as_string())
        return QLatin1Char('"') + said(s->get()) + QLatin1Char('"');
    if (const auto *i = n.as_integer())
        return QString::number(i->get());
    if (const auto *f = n.as_floating_point()) {
        // As TOML writes it: 1000.0 is no whole number
        QString t = QString::number(f->get(), 'g', 17);
        // 'g' drops the fraction of a whole value, so 1000.0 comes out as "1000" and the message
        // would seem to refuse a good integer. The ".0" is put back, except on inf, nan and forms
        // with an exponent such as 1e+20.
        if (std::isfinite(f->get()) && !t.contains(QLatin1Char('.')) &&
            !t.contains(QLatin1Char('e')))
            t += QStringLiteral(".0");
        return t;
    }
    if (const auto *b = n.as_boolean())
        return b->get() ? QStringLiteral("true") : QStringLiteral("false");
    if (n.is_array())
        return QStringLiteral("an array");
    if (n.is_table())
        return QStringLiteral("a table");
    // What is left once the other kinds of TOML value are ruled out.
    return QStringLiteral("a date or time");
}

// Joins names for a message: a, b, c become "a, b and c", and one name stands alone. The list must
// not be empty, since takeLast needs an item to take.
QString listed(std::span<const char *const> items)
{
    QStringList names;
    for (const char *item : items)
        names << QLatin1String(item);
    const QString last = names.takeLast();
    return names.isEmpty() ? last
                           : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// A value read from the file with the place it was written, for the
// messages about it.
template <typename T>
struct Given {
    // Means something only when given is set. The flags make three cases: neither set is an absent
    // key, present alone is a bad value already reported, and both are a value to use. Callers
    // need the middle case so as not to put a default in place of a bad value or report it twice.
    T value{};
    toml::source_position at{};
    bool present = false;   // written in the file
    bool given = false;     // and good
};

// The ADDR:PORT of two servers bind the same socket: the same port (0 is
// any free one) on the same address, or on every address.
bool sameSocket(const QString &a, const QString &b)
{
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // [::1]:10961 splits into [::1] and 10961.
    const qsizetype ca = a.lastIndexOf(QLatin1Char(':')), cb = b.lastIndexOf(QLatin1Char(':'));
    const QString portA = a.mid(ca + 1), portB = b.mid(cb + 1);
    // Ports are compared as numbers, so 05020 equals 5020. Two servers on port 0 each get a free
    // port and do not clash.
    if (portA.toInt() == 0 || portA.toInt() != portB.toInt())
        return false;
    // Brings spellings of one address together: [0:0:0:0:0:0:0:1] loses its brackets and becomes
    // ::1. A host name is not looked up; it stays as text and matches only the same text.
    const auto host = [](QString h) {
        if (h.startsWith(QLatin1Char('[')))
            h = h.mid(1, h.size() - 2);
        const QHostAddress address(h);
        return address.isNull() ? h : address.toString();
    };
    const QString ha = host(a.left(ca)), hb = host(b.left(cb));
    const auto any = [](const QString &h) {
        return h == QLatin1String("0.0.0.0") || h == QLatin1String("::");
    };
    return ha == hb || any(ha) || any(hb);
}

// What the program opens for a port name: the device, through any links
// where it is there now (a /dev/serial/by-id name and its ttyUSB0), or the
// gateway's host and TCP port.
QString deviceKey(const QString &port, const acm::PortName &net)
{
    if (net.isNetwork()) {
        QString host = QString::fromStdString(net.host).toLower();
        if (const QHostAddress address(host); !address.isNull())
            host = address.toString();
        return QStringLiteral("net %1 %2").arg(host).arg(net.port);
    }
    const QString path = TComm::devicePath(port);
    // canonicalFilePath is empty for a path that does not exist. The name as given is then the
    // key, so a link and its device are known as one only while the device is there.
    const QString real = QFileInfo(path).canonicalFilePath();
    return QStringLiteral("dev ") + (real.isEmpty() ? path : real);
}

// Works on bytes and accepts ASCII only: "panel_2" passes, while "2panel", "my-label" and any
// letter with an accent fail. Names with a leading __ pass here and are refused in readMeters.
bool labelNameGood(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_';
    });
}

// Gathers the faults of one file. Its readers report a bad value themselves and hand it back with
// given unset, so callers go on reading without a message of their own, and first() picks the
// fault to show at the end.
class Checker {
public:
    explicit Checker(QString file) : file(std::move(file)) { }

    // For a fault that is written in the file, at the place of the offending key or value.
    void fail(const toml::source_position &at, const QString &what)
    {
        errors.push_back({{file, int(at.line), int(at.column), what}, false});
    }
    // Something that is not there, said where its table starts: after any
    // fault written in the file, which is often its cause ("adress = 1").
    void missing(const toml::source_position &at, const QString &what)
    {
        errors.push_back({{file, int(at.line), int(at.column), what}, true});
    }

    // The first fault in the file, top to bottom.
    std::optional<ConfigError> first() const
    {
        if (errors.empty())
            return std::nullopt;
        return std::min_element(errors.begin(), errors.end(),
                                [](const Fault &a, const Fault &b) {
                                    // Compares the missing flag first, as false sorts before true.
                                    // With "adress = 1" at 14:1 in a table that starts at 12:1,
                                    // the unknown key at 14:1 wins over the missing address at
                                    // 12:1. Among faults at one place the first recorded wins.
                                    return std::tuple(a.missing, a.error.line, a.error.column) <
                                        std::tuple(b.missing, b.error.line, b.error.column);
                                })
            ->error;
    }

    // Each key of t that is none of keys is a typo, never to be ignored.
    void onlyKeys(const toml::table &t, std::initializer_list<const char *> keys, const char *owner)
    {
        for (auto &&[key, value] : t) {
            if (std::any_of(keys.begin(), keys.end(),
                            [&](const char *k) { return key.str() == k; }))
                continue;
            // Points at the key, whereas the readers below point at the value.
            fail(key.source().begin,
                 QStringLiteral("unknown key '%1'; the keys of %2 are %3.")
                     .arg(said(key.str()), QLatin1String(owner),
                          listed({keys.begin(), keys.size()})));
        }
    }

    // A whole number from lowest to highest under key in t, when given.
    Given<int64_t> whole(const toml::table &t, const char *key, int64_t lowest, int64_t highest,
                         const QString &wants)
    {
        Given<int64_t> g;
        const toml::node *n = t.get(key);
        if (!n)
            return g;
        g.at = n->source().begin;
        g.present = true;
        const auto *i = n->as_integer();
        // as_integer is null for any other kind of value, so 1000.0 and "1000" are refused rather
        // than converted. Both ends of the range are allowed.
        if (!i || i->get() < lowest || i->get() > highest) {
            fail(g.at,
                 QStringLiteral("%1 wants %2, not %3.")
                     .arg(QLatin1String(key), wants, valueText(*n)));
            return g;
        }
        g.value = i->get();
        g.given = true;
        return g;
    }

    // Builds the range into the message: interval = 50 gives "interval wants milliseconds from 100
    // to 86400000, not 50."
    Given<int64_t> milliseconds(const toml::table &t, const char *key, int64_t lowest,
                                int64_t highest)
    {
        return whole(t, key, lowest, highest,
                     QStringLiteral("milliseconds from %1 to %2").arg(lowest).arg(highest));
    }

    // A text under key in t, when given; wants says what it should be.
    Given<std::string> text(const toml::table &t, const char *key, const QString &wants)
    {
        Given<std::string> g;
        const toml::node *n = t.get(key);
        if (!n)
            return g;
        g.at = n->source().begin;
        g.present = true;
        const auto *s = n->as_string();
        // An empty text counts as a bad value, not as an absent key, so a caller that sees given
        // has at least one character.
        if (!s || s->get().empty()) {
            fail(g.at,
                 QStringLiteral("%1 wants %2, not %3.")
                     .arg(QLatin1String(key), wants, valueText(*n)));
            return g;
        }
        g.value = s->get();
        g.given = true;
        return g;
    }

    // Takes only true and false; 0, 1 and "true" are faults.
    Given<bool> boolean(const toml::table &t, const char *key)
    {
        Given<bool> g;
        const toml::node *n = t.get(key);
        if (!n)
            return g;
        g.at = n->source().begin;
        g.present = true;
        const auto *b = n->as_boolean();
        if (!b) {
            fail(g.at,
                 QStringLiteral("%1 wants true or false, not %2.")
                     .arg(QLatin1String(key), valueText(*n)));
            return g;
        }
        g.value = b->get();
        g.given = true;
        return g;
    }

    // An ADDR:PORT to listen on, as --listen takes it.
    Given<std::string> socket(const toml::table &t, const char *key, const char *example)
    {
        Given<std::string> g =
            text(t, key, QStringLiteral("ADDR:PORT (e.g. %1)").arg(QLatin1String(example)));
        // text() has already reported a wrong kind or an empty text, so goodListen is asked only
        // about a real text and one value gets one message.
        if (g.given && !goodListen(QString::fromStdString(g.value))) {
            fail(g.at,
                 QStringLiteral("%1 wants ADDR:PORT (e.g. %2), not \"%3\".")
                     .arg(QLatin1String(key), QLatin1String(example),
                          QString::fromStdString(g.value)));
            // The text stays in value, but callers test given and so neither use it nor compare it
            // with other sockets.
            g.given = false;
        }
        return g;
    }

private:
    // A fault with the flag that first() sorts by; missing() sets it and fail() leaves it false.
    struct Fault {
        ConfigError error;
        bool missing;
    };
    QString file;
    std::vector<Fault> errors;
};

// The file's defaults for every line.
struct Defaults {
    // Kept as Given, not as plain numbers, so that a line can tell an absent default from a bad
    // one, and a fault found against a line can point at the default it came from.
    Given<int64_t> interval, timeout, backoffMax;
};

// A used ADDR:PORT and where it was given.
struct Socket {
    QString address;
    toml::source_position at;
    bool listen;   // the /metrics server's, else a line's front end
};

// Reads the [[line.meter]] tables of one line into out. Addresses and names need to be unique
// within the line only, so both lists start empty here and other lines may use the same ones.
// lineAt and port serve the message for a line without meters.
void readMeters(Checker &c, const toml::table &line, const toml::source_position &lineAt,
                const QString &port, LineConfig &out)
{
    const toml::node *meters = line.get("meter");
    const toml::array *list = meters ? meters->as_array() : nullptr;
    if (meters && (!list || !list->is_array_of_tables())) {
        c.fail(
            meters->source().begin,
            QStringLiteral("meter wants [[line.meter]] tables, not %1.").arg(valueText(*meters)));
        return;
    }
    if (!list || list->empty()) {
        c.missing(lineAt,
                  QStringLiteral("%1 has no [[line.meter]]: add one with its address.")
                      .arg(port.isEmpty() ? QStringLiteral("this [[line]]")
                                          : QStringLiteral("the line of '%1'").arg(port)));
        return;
    }
    std::vector<std::pair<int64_t, toml::source_position>> addresses;
    std::vector<std::pair<std::string, toml::source_position>> names;
    for (const toml::node &node : *list) {
        // Cannot be null: the array was checked above to hold nothing but tables.
        const toml::table &m = *node.as_table();
        c.onlyKeys(m, {"address", "name", "labels"}, "[[line.meter]]");
        MeterConfig meter;
        const Given<int64_t> address =
            c.whole(m, "address", 1, 247, QStringLiteral("a meter address from 1 to 247"));
        // Asks whether the key is there, not whether it is good, since whole() has already
        // reported a bad address.
        if (!m.contains("address"))
            c.missing(m.source().begin, QStringLiteral("[[line.meter]] has no address."));
        if (address.given) {
            const auto twice = std::find_if(addresses.begin(), addresses.end(), [&](const auto &a) {
                return a.first == address.value;
            });
            // A repeated address is not added to the list, so a third one is also told the place
            // of the first.
            if (twice != addresses.end())
                c.fail(address.at,
                       QStringLiteral("meter %1 is on this line twice; the first is "
                                      "at %2.")
                           .arg(address.value)
                           .arg(where(twice->second)));
            else
                addresses.emplace_back(address.value, address.at);
            // The cast loses nothing, as whole() let through only 1 to 247. A repeated address is
            // stored too, but its fault keeps the config from being returned.
            meter.address = uint8_t(address.value);
        }
        const Given<std::string> name =
            c.text(m, "name", QStringLiteral("a text, e.g. \"incomer\""));
        if (name.given) {
            const auto twice = std::find_if(names.begin(), names.end(),
                                            [&](const auto &n) { return n.first == name.value; });
            if (twice != names.end())
                c.fail(name.at,
                       QStringLiteral("name \"%1\" is on this line twice; the first is "
                                      "at %2.")
                           .arg(QString::fromStdString(name.value), where(twice->second)));
            else
                names.emplace_back(name.value, name.at);
            meter.name = name.value;
        }
        if (const toml::node *labels = m.get("labels")) {
            const toml::table *t = labels->as_table();
            if (!t)
                c.fail(labels->source().begin,
                       QStringLiteral("labels wants a table of texts, e.g. { panel = \"MCC-2\" }, "
                                      "not %1.")
                           .arg(valueText(*labels)));
            // In the file's order: a table keeps its keys sorted.
            std::vector<std::pair<const toml::key *, const toml::node *>> ordered;
            if (t)
                for (auto &&[key, value] : *t)
                    ordered.emplace_back(&key, &value);
            // Sorts by where the keys are written, so { site = "A", panel = "B" } puts site before
            // panel in meter.labels, although the table hands out panel first.
            std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) {
                const toml::source_position &pa = a.first->source().begin,
                                            &pb = b.first->source().begin;
                return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
            });
            for (const auto &[key, value] : ordered) {
                const QString label = said(key->str());
                const toml::source_position at = key->source().begin;
                const auto *s = value->as_string();
                // One chain, so a label gets at most one message: the name is judged before its
                // value, and only a label that passes every test is added.
                if (!labelNameGood(key->str()))
                    c.fail(at,
                           QStringLiteral("label '%1' is no Prometheus label name: letters, "
                                          "digits and _, not a digit first.")
                               .arg(label));
                else if (key->str().starts_with("__"))
                    c.fail(at,
                           QStringLiteral("label '%1': names that start with __ are "
                                          "Prometheus's own.")
                               .arg(label));
                else if (std::any_of(reservedLabels().begin(), reservedLabels().end(),
                                     [&](const char *r) { return key->str() == r; }))
                    c.fail(at,
                           QStringLiteral("label '%1' is one acmeter sets itself (%2).")
                               .arg(label, listed(reservedLabels())));
                else if (!s || s->get().empty())
                    c.fail(value->source().begin,
                           QStringLiteral("label '%1' wants a text, not %2.")
                               .arg(label, s ? QStringLiteral("an empty one") : valueText(*value)));
                else
                    meter.labels.emplace_back(key->str(), s->get());
            }
        }
        out.meters.push_back(std::move(meter));
    }
}

// The opened device or gateway of each line so far, and where it was named.
struct Opened {
    QString key, port;
    toml::source_position at;
};

// Reads one [[line]] into out. The order matters: port, baud and parity come first because the
// least timeout depends on them, and the interval comes before the backoff that is compared with
// it. opened and sockets hold what earlier lines took, and this line adds its own.
void readLine(Checker &c, const toml::table &line, const Defaults &file,
              std::vector<Opened> &opened, std::vector<Socket> &sockets, LineConfig &out)
{
    const toml::source_position lineAt = line.source().begin;
    out.sourceLine = int(lineAt.line);
    out.sourceColumn = int(lineAt.column);
    c.onlyKeys(line,
               {"port", "baud", "parity", "timeout", "interval", "backoff_max", "modbus_tcp",
                "read_only", "meter"},
               "[[line]]");

    const Given<std::string> port =
        c.text(line, "port", QStringLiteral("a port name, e.g. \"/dev/ttyUSB0\""));
    // A port that is present but bad was reported by text(), so only an absent key is reported
    // here.
    if (!line.contains("port"))
        c.missing(lineAt,
                  QStringLiteral("[[line]] has no port: a serial device, tcp://HOST[:PORT] "
                                 "or rtu+tcp://HOST:PORT."));
    // portGood and rateGood hold back the checks that build on these values, so one bad port or
    // baud does not bring further messages that follow from it.
    bool portGood = port.given;
    acm::PortName net;
    if (port.given) {
        out.port = QString::fromStdString(port.value);
        net = acm::parsePortName(port.value);
        if (!net.error.empty()) {
            c.fail(
                port.at,
                QStringLiteral("port '%1': %2.").arg(out.port, QString::fromStdString(net.error)));
            portGood = false;
        }
    }
    if (portGood) {
        const QString key = deviceKey(out.port, net);
        const auto same = std::find_if(opened.begin(), opened.end(),
                                       [&](const Opened &o) { return o.key == key; });
        // As with the meters, only the first user of a device enters the list, and later ones are
        // pointed to it.
        if (same != opened.end())
            c.fail(port.at,
                   QStringLiteral("port '%1' is the same %2 as '%3' at %4.")
                       .arg(out.port,
                            net.isNetwork() ? QStringLiteral("gateway") : QStringLiteral("device"),
                            same->port, where(same->at)));
        else
            opened.push_back({key, out.port, port.at});
    }

    // The line's own rate and framing, which a gateway keeps to itself.
    bool rateGood = true;
    // The highest value is the largest that fits the qint32 it is cast to.
    const Given<int64_t> baud =
        c.whole(line, "baud", 1, 0x7FFFFFFF, QStringLiteral("a whole number of bits per second"));
    if (line.contains("baud") && !baud.given)
        rateGood = false;
    if (baud.given)
        out.baud = qint32(baud.value);
    const Given<std::string> parity = c.text(line, "parity", QStringLiteral("none, odd or even"));
    if (parity.given) {
        // Case does not matter: "Even" and "EVEN" are taken as even.
        const QString p = QString::fromStdString(parity.value).toLower();
        if (p == QLatin1String("none")) {
            out.parity = TComm::None;
        } else if (p == QLatin1String("odd")) {
            out.parity = TComm::Odd;
        } else if (p == QLatin1String("even")) {
            out.parity = TComm::Even;
        } else {
            c.fail(parity.at,
                   QStringLiteral("parity wants none, odd or even, not \"%1\".")
                       .arg(QString::fromStdString(parity.value)));
            rateGood = false;
        }
    } else if (line.contains("parity")) {
        // Here parity was written but was no text or an empty one, which text() has reported. An
        // absent parity leaves rateGood true and out.parity as it was.
        rateGood = false;
    }
    if (portGood && net.isNetwork()) {
        if (baud.given)
            c.fail(baud.at,
                   QStringLiteral("baud does not apply through a gateway: its serial "
                                  "side keeps a rate of its own."));
        if (parity.given)
            c.fail(parity.at,
                   QStringLiteral("parity does not apply through a gateway: its "
                                  "serial side keeps a framing of its own."));
        // Set whatever the file says, so that every gateway line goes into the wireMs call below
        // with the same rate and framing.
        out.baud = 9600;
        out.parity = TComm::None;
    }

    // The line's own value where it has one, good or not, else the file's.
    const auto either = [](const Given<int64_t> &own, const Given<int64_t> &fallback) {
        // Tests present, not given: a bad value of the line's own must not be covered up by the
        // file's default. The result keeps the place of whichever was chosen, so a later fault
        // points there.
        return own.present ? own : fallback;
    };
    const Given<int64_t> interval =
        either(c.milliseconds(line, "interval", IntervalLowest, IntervalHighest), file.interval);
    const Given<int64_t> timeout =
        either(c.milliseconds(line, "timeout", TimeoutLowest, TimeoutHighest), file.timeout);
    const Given<int64_t> backoff = either(
        c.milliseconds(line, "backoff_max", IntervalLowest, IntervalHighest), file.backoffMax);
    // A bad interval also lands on the default. That only lets the reading go on, as its fault is
    // already recorded.
    out.intervalMs = interval.given ? int(interval.value) : DefaultIntervalMs;

    // As --timeout: never shorter than a poll and its answer take on the
    // line; unless given, twice that where 1000 ms is too short.
    if (portGood && rateGood) {
        CliLine poll;
        poll.command = CliLine::Read;
        poll.port = out.port;
        poll.baud = out.baud;
        poll.parity = out.parity;
        // The least time comes from wireMs, which takes a CliLine, so one is filled in as a read
        // on this port with this line's rate and parity.
        const int least = wireMs(poll);
        // If least is 700 the timeout becomes 1400; if it is 200 it stays at 1000. A timeout from
        // the top of the file counts as present and is checked like the line's own, so a default
        // that suits a fast line can fail on a slow one.
        if (!timeout.present)
            out.timeoutMs = std::max(DefaultTimeoutMs, 2 * least);
        else if (timeout.given && timeout.value < least)
            c.fail(timeout.at,
                   net.isNetwork()
                       ? QStringLiteral("timeout %1 is shorter than a poll takes through the "
                                        "gateway %2: at least %3 ms.")
                             .arg(timeout.value)
                             .arg(out.port)
                             .arg(least)
                       : QStringLiteral("timeout %1 is shorter than a poll takes on %2 at %3 "
                                        "baud: at least %4 ms.")
                             .arg(timeout.value)
                             .arg(out.port)
                             .arg(out.baud)
                             .arg(least));
        else if (timeout.given)
            out.timeoutMs = int(timeout.value);
    }
    // A dead meter is never asked more often than a live one.
    if (!backoff.present)
        out.backoffMaxMs = std::max(DefaultBackoffMaxMs, out.intervalMs);
    else if (backoff.given && (interval.given || !interval.present) &&
             backoff.value < out.intervalMs)
        c.fail(backoff.at,
               QStringLiteral("backoff_max %1 is shorter than the interval %2: a dead "
                              "meter would be asked more often than a live one.")
                   .arg(backoff.value)
                   .arg(out.intervalMs));
    else if (backoff.given)
        out.backoffMaxMs = int(backoff.value);

    // The address must be free of both the /metrics server and the front ends of earlier lines,
    // all of which are in sockets.
    const Given<std::string> front = c.socket(line, "modbus_tcp", "127.0.0.1:5020");
    if (front.given) {
        out.modbusTcp = QString::fromStdString(front.value);
        const auto same = std::find_if(sockets.begin(), sockets.end(), [&](const Socket &s) {
            return sameSocket(s.address, out.modbusTcp);
        });
        if (same != sockets.end())
            c.fail(front.at,
                   same->listen ? QStringLiteral("modbus_tcp %1 takes the port of listen %2.")
                                      .arg(out.modbusTcp, same->address)
                                : QStringLiteral("modbus_tcp %1 takes the port of %2 at %3.")
                                      .arg(out.modbusTcp, same->address, where(same->at)));
        else
            sockets.push_back({out.modbusTcp, front.at, false});
    }
    // Whether read_only is true or false, it needs modbus_tcp beside it. The test is for the key,
    // so a bad modbus_tcp gets its own message and not this one as well.
    const Given<bool> readOnly = c.boolean(line, "read_only");
    if (readOnly.given) {
        out.readOnly = readOnly.value;
        if (!line.contains("modbus_tcp"))
            c.fail(readOnly.at,
                   QStringLiteral("read_only belongs to modbus_tcp, which this line "
                                  "does not have."));
    }

    // out.port is empty when the port was absent or no usable text; a message about missing meters
    // then says "this [[line]]".
    readMeters(c, line, lineAt, out.port, out);
}

}   // namespace

// Returns either a config in which no fault was found or the one fault to show. Faults of reading
// and of TOML syntax return at once, since there is nothing to check after them; faults of content
// are gathered and decided at the end.
std::variant<ServeConfig, ConfigError> loadServeConfig(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return ConfigError{path, 0, 0, QStringLiteral("cannot read it: %1.").arg(f.errorString())};
    const QByteArray bytes = f.readAll();
    // readAll gives no sign of failure in its result, so the file's error state is asked.
    // Otherwise a file cut short by a read error would be parsed as if it were whole.
    if (f.error() != QFileDevice::NoError)
        return ConfigError{path, 0, 0, QStringLiteral("cannot read it: %1.").arg(f.errorString())};

    // parsed owns the tables that top and the nodes below refer to, so it has to live until the
    // config is filled.
    const toml::parse_result parsed =
        toml::parse(std::string_view(bytes.constData(), size_t(bytes.size())), path.toStdString());
    if (!parsed) {
        const toml::parse_error &e = parsed.error();
        return ConfigError{path, int(e.source().begin.line), int(e.source().begin.column),
                           said(e.description())};
    }
    const toml::table &top = parsed.table();

    Checker c(path);
    ServeConfig config;
    c.onlyKeys(top, {"listen", "interval", "timeout", "backoff_max", "line"}, "the file");
    std::vector<Socket> sockets;
    const Given<std::string> listen = c.socket(top, "listen", "127.0.0.1:10961 or [::1]:10961");
    if (listen.given) {
        config.listen = QString::fromStdString(listen.value);
        // Entered before any line, so it is the modbus_tcp of a line that is reported when the two
        // clash, not listen.
        sockets.push_back({config.listen, listen.at, true});
    } else if (!top.contains("listen")) {
        // Without the key, the address ServeConfig starts with is guarded as well. It has no place
        // in the file, and the message about a clash with listen shows none. A bad listen enters
        // nothing, so no clash is reported against an address the file did not ask for.
        sockets.push_back({config.listen, {}, true});
    }
    Defaults file;
    file.interval = c.milliseconds(top, "interval", IntervalLowest, IntervalHighest);
    file.timeout = c.milliseconds(top, "timeout", TimeoutLowest, TimeoutHighest);
    file.backoffMax = c.milliseconds(top, "backoff_max", IntervalLowest, IntervalHighest);

    const toml::node *lines = top.get("line");
    const toml::array *list = lines ? lines->as_array() : nullptr;
    if (lines && (!list || !list->is_array_of_tables()))
        c.fail(lines->source().begin,
               QStringLiteral("line wants [[line]] tables, not %1.").arg(valueText(*lines)));
    else if (!list || list->empty())
        c.missing({1, 1},
                  QStringLiteral("no [[line]]: each port wants a [[line]] with its port and "
                                 "its [[line.meter]]."));
    else {
        // Declared outside the loop, like sockets, so that each line is compared with those before
        // it.
        std::vector<Opened> opened;
        for (const toml::node &node : *list) {
            LineConfig line;
            readLine(c, *node.as_table(), file, opened, sockets, line);
            config.lines.push_back(std::move(line));
        }
    }
    // The one gate for content faults: whatever was left half filled above is dropped here.
    if (const std::optional<ConfigError> e = c.first())
        return *e;
    return config;
}
