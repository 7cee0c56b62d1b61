// serve's configuration file: good files read to the values and defaults
// the collector is given, bad ones refused whole with the file, line,
// column and fault; and the example the package ships.
#include "cli/serve_config.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#ifndef ACMETER_SOURCE_DIR
#error "ACMETER_SOURCE_DIR must name the source tree"
#endif

namespace {

// A configuration as one text to compare, every value of it shown.
QString described(const ServeConfig &c)
{
    QStringList out{QStringLiteral("listen ") + c.listen};
    // Indexed by the parity of a line, so the order here must follow that type's values: none is
    // 0, odd is 1 and even is 2. A new parity needs its word here, or the lookup below reads past
    // the array.
    const char *const parities[] = {"none", "odd", "even"};
    // Lines and their meters are shown in the order the configuration holds them, so the
    // comparison also fails when the loader reorders them.
    for (const LineConfig &l : c.lines) {
        out << QStringLiteral("line %1 at %2:%3 baud %4 %5 timeout %6 interval %7 backoff %8%9%10")
                   .arg(l.port)
                   .arg(l.sourceLine)
                   .arg(l.sourceColumn)
                   .arg(l.baud)
                   .arg(QLatin1String(parities[l.parity]))
                   .arg(l.timeoutMs)
                   .arg(l.intervalMs)
                   .arg(l.backoffMaxMs)
                   .arg(l.modbusTcp.isEmpty() ? QString()
                                              : QStringLiteral(" modbus_tcp ") + l.modbusTcp)
                   .arg(l.readOnly ? QStringLiteral(" read_only") : QString());
        // Two leading spaces set a meter under its line, so a meter given to the wrong line shows
        // as a difference in the text.
        for (const MeterConfig &m : l.meters) {
            QString meter = QStringLiteral("  meter %1").arg(m.address);
            // A meter without a name shows only its address. That keeps an unset name apart from
            // one that is set, and fromStdString() reads the bytes as UTF-8, which the row with a
            // label beyond ASCII depends on.
            if (!m.name.empty())
                meter += QStringLiteral(" name ") + QString::fromStdString(m.name);
            // Labels come out in the order of their container, unsorted here, so that an expected
            // text can hold the loader to the file's order. Both texts go into one arg() call,
            // which fills the markers in a single pass: a % in a name or value is not taken for a
            // marker.
            for (const auto &[name, value] : m.labels)
                meter += QStringLiteral(" %1=%2").arg(QString::fromStdString(name),
                                                      QString::fromStdString(value));
            out << meter;
        }
    }
    // Joined rather than ended with newlines, so an expected text must have no newline after its
    // last line.
    return out.join(QLatin1Char('\n'));
}

// Writes text to DIR/serve.toml ("DIR" in it names the directory) and
// loads it.
std::variant<ServeConfig, ConfigError> load(const QTemporaryDir &dir, QByteArray text)
{
    // Done before the text is written, so the loader sees real paths only. The replacement takes
    // any "DIR" in the text, so a row must not use those three capitals for anything else. It
    // makes its line longer, but the positions the rows expect are where a value starts, ahead of
    // the path, so they hold whatever the directory is called.
    text.replace("DIR", dir.path().toUtf8());
    const QString path = dir.filePath(QStringLiteral("serve.toml"));
    QFile f(path);
    // qFatal() ends the whole run. QFAIL() would not do here: it leaves by a plain return, and
    // this function has to return a variant. A short write counts as a failure too, as half a file
    // would make a row fail for the wrong reason.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    // The loader opens the file by its path on its own, so the buffered text must be flushed to
    // disk first. Without the close it could read an empty file and report that there is no
    // [[line]].
    f.close();
    // The result holds either a configuration or one error, never both. Callers ask for the error
    // with get_if before they take the configuration.
    return loadServeConfig(path);
}

}   // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot whose name ends in _data is not a test: it fills the table for the slot of the same name,
// which then runs once for each row. A new test needs only a slot here and its body below.
class TestServeConfig : public QObject {
    Q_OBJECT
private slots:
    void goodFile_data();
    void goodFile();
    void badFile_data();
    void badFile();
    void unreadableFile();
    void shippedExample();
};

// Each row is a file's text and the text described() must give for what was loaded. The "at
// LINE:COLUMN" in it is where the loader says the [[line]] stands, which later checks use in their
// messages, so adding a line to a row's text moves the numbers expected after it.
void TestServeConfig::goodFile_data()
{
    // The names and types must match the QFETCH calls in goodFile() and the order of the values
    // streamed into a row; a mismatch shows only when the test runs.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    const QByteArray meter1 = "[[line.meter]]\naddress = 1\n";
    // clang-format off
    QTest::newRow("defaults")
        << "[[line]]\nport = \"/dev/ttyUSB0\"\n" + meter1
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyUSB0 at 1:1 baud 9600 none timeout 1000 interval 1000 backoff 60000\n"
           "  meter 1";
    QTest::newRow("the file's values for every line, a line's own first")
        << "listen = \"0.0.0.0:9999\"\ninterval = 5000\ntimeout = 300\nbackoff_max = 120000\n"
           "[[line]]\nport = \"COM1\"\n" + meter1 +
           "[[line]]\nport = \"COM2\"\ninterval = 2000\ntimeout = 700\nbackoff_max = 30000\n" + meter1
        << "listen 0.0.0.0:9999\n"
           "line COM1 at 5:1 baud 9600 none timeout 300 interval 5000 backoff 120000\n"
           "  meter 1\n"
           "line COM2 at 9:1 baud 9600 none timeout 700 interval 2000 backoff 30000\n"
           "  meter 1";
    // As --timeout: the default is raised to twice the line's time where
    // 1000 ms is too short; given, it may be as short as the line's time.
    QTest::newRow("slow lines: the default timeout is twice the poll's time")
        << "[[line]]\nport = \"/dev/ttyS0\"\nbaud = 1200\n" + meter1 +
           "[[line]]\nport = \"/dev/ttyS1\"\nbaud = 1200\nparity = \"EVEN\"\n" + meter1 +
           "[[line]]\nport = \"/dev/ttyS2\"\nbaud = 300\nparity = \"odd\"\n" + meter1
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyS0 at 1:1 baud 1200 none timeout 1084 interval 1000 backoff 60000\n"
           "  meter 1\n"
           "line /dev/ttyS1 at 6:1 baud 1200 even timeout 1192 interval 1000 backoff 60000\n"
           "  meter 1\n"
           "line /dev/ttyS2 at 12:1 baud 300 odd timeout 4768 interval 1000 backoff 60000\n"
           "  meter 1";
    // The least timeouts fit 650 bit times without parity and 715 with it, rounded up to a
    // millisecond: 650 / 9600 s gives 68, 650 / 1200 s gives 542 and 715 / 1200 s gives 596. The
    // defaults in the row above are twice that, 1084 and 1192, and at 300 baud with parity 2 *
    // 2384 = 4768. At 9600 baud twice 68 stays under 1000, so 1000 stands. A gateway has no baud
    // of its own in the file and is held to the 9600 figure. badFile_data() has the other side of
    // each limit, 67 and 541 or less.
    QTest::newRow("a timeout as short as the line allows")
        << "[[line]]\nport = \"/dev/ttyUSB0\"\ntimeout = 68\n" + meter1 +
           "[[line]]\nport = \"/dev/ttyUSB1\"\nbaud = 1200\ntimeout = 542\n" + meter1 +
           "[[line]]\nport = \"tcp://plc.plant\"\ntimeout = 68\n" + meter1
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyUSB0 at 1:1 baud 9600 none timeout 68 interval 1000 backoff 60000\n"
           "  meter 1\n"
           "line /dev/ttyUSB1 at 6:1 baud 1200 none timeout 542 interval 1000 backoff 60000\n"
           "  meter 1\n"
           "line tcp://plc.plant at 12:1 baud 9600 none timeout 68 interval 1000 backoff 60000\n"
           "  meter 1";
    QTest::newRow("gateways, front ends")
        << "[[line]]\nport = \"tcp://127.0.0.5:1502\"\nmodbus_tcp = \"127.0.0.1:5020\"\n"
           "read_only = true\n" + meter1 +
           "[[line]]\nport = \"rtu+tcp://[::1]:4001\"\nmodbus_tcp = \"[::1]:5021\"\n"
           "read_only = false\n" + meter1 +
           "[[line]]\nport = \"tcp://127.0.0.5:1503\"\nmodbus_tcp = \"127.0.0.1:0\"\n" + meter1 +
           "[[line]]\nport = \"tcp://127.0.0.6\"\nmodbus_tcp = \"127.0.0.1:0\"\n" + meter1
        << "listen 127.0.0.1:10961\n"
           "line tcp://127.0.0.5:1502 at 1:1 baud 9600 none timeout 1000 interval 1000 backoff 60000 modbus_tcp 127.0.0.1:5020 read_only\n"
           "  meter 1\n"
           "line rtu+tcp://[::1]:4001 at 7:1 baud 9600 none timeout 1000 interval 1000 backoff 60000 modbus_tcp [::1]:5021\n"
           "  meter 1\n"
           "line tcp://127.0.0.5:1503 at 13:1 baud 9600 none timeout 1000 interval 1000 backoff 60000 modbus_tcp 127.0.0.1:0\n"
           "  meter 1\n"
           "line tcp://127.0.0.6 at 18:1 baud 9600 none timeout 1000 interval 1000 backoff 60000 modbus_tcp 127.0.0.1:0\n"
           "  meter 1";
    QTest::newRow("names and labels, in the file's order")
        << QByteArray("[[line]]\nport = \"/dev/ttyUSB0\"\n"
                      "[[line.meter]]\naddress = 247\nname = \"incomer\"\n"
                      "labels = { zone = \"north\", panel = \"MCC-2\", _x = \"1\" }\n"
                      "[[line.meter]]\naddress = 2\nname = \"feeder 2\"\n"
                      "[line.meter.labels]\npanel = \"MCC-2\"\nBay9 = \"\xe7\xac\xac 9\"\n"
                      "[[line.meter]]\naddress = 3\nlabels = {}\n")
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyUSB0 at 1:1 baud 9600 none timeout 1000 interval 1000 backoff 60000\n"
           "  meter 247 name incomer zone=north panel=MCC-2 _x=1\n"
           "  meter 2 name feeder 2 panel=MCC-2 Bay9=\u7b2c 9\n"
           "  meter 3";
    // The same names on other lines are other meters: their port tells them apart.
    QTest::newRow("one address and name on two lines")
        << QByteArray("[[line]]\nport = \"/dev/ttyUSB0\"\n[[line.meter]]\naddress = 1\nname = \"m\"\n"
                      "[[line]]\nport = \"/dev/ttyUSB1\"\n[[line.meter]]\naddress = 1\nname = \"m\"\n")
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyUSB0 at 1:1 baud 9600 none timeout 1000 interval 1000 backoff 60000\n"
           "  meter 1 name m\n"
           "line /dev/ttyUSB1 at 6:1 baud 9600 none timeout 1000 interval 1000 backoff 60000\n"
           "  meter 1 name m";
    // The default backoff is the greater of 60000 and the line's interval, so 300000 raises it and
    // 100 does not. It follows the interval the line ends up with, not the file's: the second line
    // sets its own and gets 60000 again.
    QTest::newRow("backoff never under a long interval")
        << "interval = 300000\n[[line]]\nport = \"/dev/ttyUSB0\"\n" + meter1 +
           "[[line]]\nport = \"/dev/ttyUSB1\"\ninterval = 100\n" + meter1
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyUSB0 at 2:1 baud 9600 none timeout 1000 interval 300000 backoff 300000\n"
           "  meter 1\n"
           "line /dev/ttyUSB1 at 6:1 baud 9600 none timeout 1000 interval 100 backoff 60000\n"
           "  meter 1";
    // The largest values accepted; one more of each is refused in badFile_data(). The second line
    // has the shortest interval and a backoff equal to it, which is allowed, as only a shorter one
    // is refused. At 2 baud a poll's 650 bit times take 325000 ms, still under the longest timeout
    // of 600000.
    QTest::newRow("the limits")
        << "interval = 86400000\ntimeout = 600000\nbackoff_max = 86400000\n"
           "[[line]]\nport = \"/dev/ttyUSB0\"\nbaud = 2147483647\n" + meter1 +
           "[[line]]\nport = \"/dev/ttyUSB1\"\nbaud = 2\ninterval = 100\ntimeout = 600000\n"
           "backoff_max = 100\n" + meter1
        << "listen 127.0.0.1:10961\n"
           "line /dev/ttyUSB0 at 4:1 baud 2147483647 none timeout 600000 interval 86400000 backoff 86400000\n"
           "  meter 1\n"
           "line /dev/ttyUSB1 at 9:1 baud 2 none timeout 600000 interval 100 backoff 100\n"
           "  meter 1";
    QTest::newRow("comments, inline tables of lines")
        << QByteArray("# the plant\nline = [ { port = \"COM3\", meter = [ { address = 4 } ] } ] # one\n")
        << "listen 127.0.0.1:10961\n"
           "line COM3 at 2:10 baud 9600 none timeout 1000 interval 1000 backoff 60000\n"
           "  meter 4";
    // clang-format on
}

// Runs once for each row of goodFile_data(), each time in a fresh directory that is removed when
// the function ends.
void TestServeConfig::goodFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const auto loaded = load(dir, text);
    // This must come before std::get below, which throws when the variant holds an error. QFAIL
    // returns at once and shows the loader's own message, which tells more than a failed
    // comparison.
    if (const auto *e = std::get_if<ConfigError>(&loaded))
        QFAIL(qPrintable(e->text()));
    // One comparison of the whole text covers every value described() shows, so a default that
    // changes unasked fails a row that never mentions it.
    QCOMPARE(described(std::get<ServeConfig>(loaded)), expected);
}

void TestServeConfig::badFile_data()
{
    // "DIR" may stand in both columns for the temporary directory: load() replaces it in the text
    // and badFile() in the message.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");   // "FILE" stands for the file's path

    const QByteArray line = "[[line]]\nport = \"/dev/ttyUSB0\"\n";
    // Opens a table of its own, so the keys of a line must be placed before it.
    const QByteArray meter1 = "[[line.meter]]\naddress = 1\n";
    const QByteArray good = line + meter1;
    // clang-format off
    const struct { const char *tag; QByteArray text; const char *error; } rows[] = {
        // toml++'s own word on a file that is not TOML
        {"no value",           "listen =\n" + good,
         "FILE:1:9: Error while parsing key-value pair: expected value, saw '\\n'"},
        {"a key twice",        "interval = 1\ninterval = 2\n" + good,
         "FILE:2:12: Error while parsing key-value pair: cannot redefine existing integer 'interval'"},
        {"not UTF-8",          good + "[[line.meter]]\naddress = 2\nname = \"\xff\"\n",
         "FILE:7:8: Encountered invalid utf-8 sequence"},
        // A typo is never ignored
        {"unknown key, top",   "intervall = 1000\n" + good,
         "FILE:1:1: unknown key 'intervall'; the keys of the file are listen, interval, timeout, backoff_max and line."},
        {"[[lines]]",          "[[lines]]\nport = \"/dev/ttyUSB0\"\n",
         "FILE:1:3: unknown key 'lines'; the keys of the file are listen, interval, timeout, backoff_max and line."},
        {"unknown key, line",  line + "bud = 9600\n" + meter1,
         "FILE:3:1: unknown key 'bud'; the keys of [[line]] are port, baud, parity, timeout, interval, backoff_max, modbus_tcp, read_only and meter."},
        {"unknown key, meter", good + "adress = 2\n",
         "FILE:5:1: unknown key 'adress'; the keys of [[line.meter]] are address, name and labels."},
        {"[line.meters]",      line + "[[line.meters]]\naddress = 1\n",
         "FILE:3:8: unknown key 'meters'; the keys of [[line]] are port, baud, parity, timeout, interval, backoff_max, modbus_tcp, read_only and meter."},
        {"the first fault in the file", line + "[[line.meter]]\nzzz = 1\naddress = 0\n",
         "FILE:4:1: unknown key 'zzz'; the keys of [[line.meter]] are address, name and labels."},
        {"a typo before what it leaves missing", line + "[[line.meter]]\nadress = 1\n",
         "FILE:4:1: unknown key 'adress'; the keys of [[line.meter]] are address, name and labels."},
        // Types
        {"interval a text",    "interval = \"1s\"\n" + good,
         "FILE:1:12: interval wants milliseconds from 100 to 86400000, not \"1s\"."},
        {"timeout a float",    line + "timeout = 1000.0\n" + meter1,
         "FILE:3:11: timeout wants milliseconds from 1 to 600000, not 1000.0."},
        {"port a number",      "[[line]]\nport = 1\n" + meter1,
         "FILE:2:8: port wants a port name, e.g. \"/dev/ttyUSB0\", not 1."},
        {"read_only a text",   line + "modbus_tcp = \"127.0.0.1:5020\"\nread_only = \"yes\"\n" + meter1,
         "FILE:4:13: read_only wants true or false, not \"yes\"."},
        {"[line]",             "[line]\nport = \"/dev/ttyUSB0\"\n",
         "FILE:1:1: line wants [[line]] tables, not a table."},
        {"line = []",          "line = []\n",
         "FILE:1:8: line wants [[line]] tables, not an array."},
        {"meter a number",     line + "meter = 1\n",
         "FILE:3:9: meter wants [[line.meter]] tables, not 1."},
        {"listen a date",      "listen = 2024-01-01\n" + good,
         "FILE:1:10: listen wants ADDR:PORT (e.g. 127.0.0.1:10961 or [::1]:10961), not a date or time."},
        // Meters
        {"address 0",          line + "[[line.meter]]\naddress = 0\n",
         "FILE:4:11: address wants a meter address from 1 to 247, not 0."},
        {"address 248",        line + "[[line.meter]]\naddress = 248\n",
         "FILE:4:11: address wants a meter address from 1 to 247, not 248."},
        {"address a text",     line + "[[line.meter]]\naddress = \"1\"\n",
         "FILE:4:11: address wants a meter address from 1 to 247, not \"1\"."},
        {"no address",         line + "[[line.meter]]\nname = \"incomer\"\n",
         "FILE:3:1: [[line.meter]] has no address."},
        {"an address twice",   good + "[[line.meter]]\naddress = 2\n" + meter1,
         "FILE:8:11: meter 1 is on this line twice; the first is at 4:11."},
        {"a name twice",       line + "[[line.meter]]\naddress = 1\nname = \"incomer\"\n"
                                      "[[line.meter]]\naddress = 2\nname = \"incomer\"\n",
         "FILE:8:8: name \"incomer\" is on this line twice; the first is at 5:8."},
        {"an empty name",      good + "name = \"\"\n",
         "FILE:5:8: name wants a text, e.g. \"incomer\", not \"\"."},
        {"no meters",          line + "\n[[line]]\nport = \"/dev/ttyUSB1\"\n" + meter1,
         "FILE:1:1: the line of '/dev/ttyUSB0' has no [[line.meter]]: add one with its address."},
        {"no lines",           "",
         "FILE:1:1: no [[line]]: each port wants a [[line]] with its port and its [[line.meter]]."},
        {"listen alone",       "listen = \"127.0.0.1:10961\"\n",
         "FILE:1:1: no [[line]]: each port wants a [[line]] with its port and its [[line.meter]]."},
        // Labels
        {"labels a text",      good + "labels = \"panel\"\n",
         "FILE:5:10: labels wants a table of texts, e.g. { panel = \"MCC-2\" }, not \"panel\"."},
        {"label with a dash",  good + "labels = { ok = \"1\", \"a-b\" = \"x\" }\n",
         "FILE:5:22: label 'a-b' is no Prometheus label name: letters, digits and _, not a digit first."},
        {"label with a digit first", good + "labels = { 1a = \"x\" }\n",
         "FILE:5:12: label '1a' is no Prometheus label name: letters, digits and _, not a digit first."},
        {"label __",           good + "labels = { __name__ = \"x\" }\n",
         "FILE:5:12: label '__name__': names that start with __ are Prometheus's own."},
        {"label of acmeter's", good + "labels = { port = \"x\" }\n",
         "FILE:5:12: label 'port' is one acmeter sets itself (address, port, meter, level, condition, name, input and range)."},
        {"label meter",        good + "[line.meter.labels]\nmeter = \"x\"\n",
         "FILE:6:1: label 'meter' is one acmeter sets itself (address, port, meter, level, condition, name, input and range)."},
        {"label level",        good + "labels = { level = \"x\" }\n",
         "FILE:5:12: label 'level' is one acmeter sets itself (address, port, meter, level, condition, name, input and range)."},
        {"label a number",     good + "labels = { panel = 2 }\n",
         "FILE:5:20: label 'panel' wants a text, not 2."},
        {"label empty",        good + "labels = { panel = \"\" }\n",
         "FILE:5:20: label 'panel' wants a text, not an empty one."},
        // Ports: as the program opens them
        {"no port",            "[[line]]\nbaud = 9600\n" + meter1,
         "FILE:1:1: [[line]] has no port: a serial device, tcp://HOST[:PORT] or rtu+tcp://HOST:PORT."},
        {"an empty port",      "[[line]]\nport = \"\"\n" + meter1,
         "FILE:2:8: port wants a port name, e.g. \"/dev/ttyUSB0\", not \"\"."},
        {"no host",            "[[line]]\nport = \"tcp://\"\n" + meter1,
         "FILE:2:8: port 'tcp://': no host given."},
        {"rtu+tcp without a port", "[[line]]\nport = \"rtu+tcp://gw\"\n" + meter1,
         "FILE:2:8: port 'rtu+tcp://gw': rtu+tcp:// needs a port: rtu+tcp://HOST:PORT."},
        {"unknown scheme",     "[[line]]\nport = \"udp://gw:502\"\n" + meter1,
         "FILE:2:8: port 'udp://gw:502': unknown scheme \"udp\": use tcp:// or rtu+tcp://."},
        {"COM1 is /dev/ttyS0", "[[line]]\nport = \"COM1\"\n" + meter1 + "[[line]]\nport = \"/dev/ttyS0\"\n" + meter1,
         "FILE:6:8: port '/dev/ttyS0' is the same device as 'COM1' at 2:8."},
        {"ttyUSB0 is /dev/ttyUSB0", good + "[[line]]\nport = \"ttyUSB0\"\n" + meter1,
         "FILE:6:8: port 'ttyUSB0' is the same device as '/dev/ttyUSB0' at 2:8."},
        {"a link to the same device", "[[line]]\nport = \"DIR/ttyFAKE0\"\n" + meter1 +
                                      "[[line]]\nport = \"DIR/by-id-link\"\n" + meter1,
         "FILE:6:8: port 'DIR/by-id-link' is the same device as 'DIR/ttyFAKE0' at 2:8."},
        {"tcp://gw is tcp://gw:502", "[[line]]\nport = \"tcp://GW\"\n" + meter1 + "[[line]]\nport = \"tcp://gw:502\"\n" + meter1,
         "FILE:6:8: port 'tcp://gw:502' is the same gateway as 'tcp://GW' at 2:8."},
        {"one gateway by two schemes", "[[line]]\nport = \"tcp://[::1]:4001\"\n" + meter1 + "[[line]]\nport = \"rtu+tcp://[0::1]:4001\"\n" + meter1,
         "FILE:6:8: port 'rtu+tcp://[0::1]:4001' is the same gateway as 'tcp://[::1]:4001' at 2:8."},
        // The line's rate and framing
        {"baud 0",             line + "baud = 0\n" + meter1,
         "FILE:3:8: baud wants a whole number of bits per second, not 0."},
        {"baud a text",        line + "baud = \"9600\"\n" + meter1,
         "FILE:3:8: baud wants a whole number of bits per second, not \"9600\"."},
        {"baud past 32 bits",  line + "baud = 2147483648\n" + meter1,
         "FILE:3:8: baud wants a whole number of bits per second, not 2147483648."},
        {"parity mark",        line + "parity = \"mark\"\n" + meter1,
         "FILE:3:10: parity wants none, odd or even, not \"mark\"."},
        {"baud behind a gateway", "[[line]]\nport = \"tcp://gw\"\nbaud = 9600\n" + meter1,
         "FILE:3:8: baud does not apply through a gateway: its serial side keeps a rate of its own."},
        {"parity behind a gateway", "[[line]]\nport = \"rtu+tcp://gw:4001\"\nparity = \"none\"\n" + meter1,
         "FILE:3:10: parity does not apply through a gateway: its serial side keeps a framing of its own."},
        // Times
        {"interval 99",        "interval = 99\n" + good,
         "FILE:1:12: interval wants milliseconds from 100 to 86400000, not 99."},
        {"interval past a day", line + "interval = 86400001\n" + meter1,
         "FILE:3:12: interval wants milliseconds from 100 to 86400000, not 86400001."},
        {"timeout 0",          "timeout = 0\n" + good,
         "FILE:1:11: timeout wants milliseconds from 1 to 600000, not 0."},
        {"timeout past 10 minutes", line + "timeout = 600001\n" + meter1,
         "FILE:3:11: timeout wants milliseconds from 1 to 600000, not 600001."},
        {"backoff_max 99",     line + "backoff_max = 99\n" + meter1,
         "FILE:3:15: backoff_max wants milliseconds from 100 to 86400000, not 99."},
        {"timeout short at 9600", line + "timeout = 67\n" + meter1,
         "FILE:3:11: timeout 67 is shorter than a poll takes on /dev/ttyUSB0 at 9600 baud: at least 68 ms."},
        {"the file's timeout short at 1200", "timeout = 500\n" + good +
                                             "[[line]]\nport = \"/dev/ttyUSB1\"\nbaud = 1200\n" + meter1,
         "FILE:1:11: timeout 500 is shorter than a poll takes on /dev/ttyUSB1 at 1200 baud: at least 542 ms."},
        {"timeout short with parity", line + "baud = 1200\nparity = \"even\"\ntimeout = 542\n" + meter1,
         "FILE:5:11: timeout 542 is shorter than a poll takes on /dev/ttyUSB0 at 1200 baud: at least 596 ms."},
        {"timeout short through a gateway", "[[line]]\nport = \"tcp://gw\"\ntimeout = 67\n" + meter1,
         "FILE:3:11: timeout 67 is shorter than a poll takes through the gateway tcp://gw: at least 68 ms."},
        // A line's own bad value is its fault alone: the file's is not tried in its place
        {"a line's bad timeout", "timeout = 100\n" + line + "baud = 1200\ntimeout = 0\n" + meter1,
         "FILE:5:11: timeout wants milliseconds from 1 to 600000, not 0."},
        {"a line's bad interval", "interval = 120000\n" + line + "backoff_max = 60000\ninterval = 5\n" + meter1,
         "FILE:5:12: interval wants milliseconds from 100 to 86400000, not 5."},
        {"backoff under the interval", "interval = 5000\n" + line + "backoff_max = 4999\n" + meter1,
         "FILE:4:15: backoff_max 4999 is shorter than the interval 5000: a dead meter would be asked more often than a live one."},
        {"the file's backoff under a line's interval", "backoff_max = 1000\n" + line + "interval = 2000\n" + meter1,
         "FILE:1:15: backoff_max 1000 is shorter than the interval 2000: a dead meter would be asked more often than a live one."},
        // Servers
        {"listen without a port", "listen = \"127.0.0.1\"\n" + good,
         "FILE:1:10: listen wants ADDR:PORT (e.g. 127.0.0.1:10961 or [::1]:10961), not \"127.0.0.1\"."},
        {"listen a name",      "listen = \"localhost:10961\"\n" + good,
         "FILE:1:10: listen wants ADDR:PORT (e.g. 127.0.0.1:10961 or [::1]:10961), not \"localhost:10961\"."},
        {"modbus_tcp a port alone", line + "modbus_tcp = \"5020\"\n" + meter1,
         "FILE:3:14: modbus_tcp wants ADDR:PORT (e.g. 127.0.0.1:5020), not \"5020\"."},
        {"modbus_tcp on listen's port", line + "modbus_tcp = \"127.0.0.1:10961\"\n" + meter1,
         "FILE:3:14: modbus_tcp 127.0.0.1:10961 takes the port of listen 127.0.0.1:10961."},
        {"modbus_tcp on every address", "listen = \"127.0.0.1:9000\"\n" + line + "modbus_tcp = \"0.0.0.0:9000\"\n" + meter1,
         "FILE:4:14: modbus_tcp 0.0.0.0:9000 takes the port of listen 127.0.0.1:9000."},
        {"modbus_tcp twice",   line + "modbus_tcp = \"127.0.0.1:5020\"\n" + meter1 +
                               "[[line]]\nport = \"/dev/ttyUSB1\"\nmodbus_tcp = \"127.0.0.1:5020\"\n" + meter1,
         "FILE:8:14: modbus_tcp 127.0.0.1:5020 takes the port of 127.0.0.1:5020 at 3:14."},
        {"read_only without a front end", line + "read_only = true\n" + meter1,
         "FILE:3:13: read_only belongs to modbus_tcp, which this line does not have."},
    };
    // clang-format on
    for (const auto &r : rows)
        QTest::newRow(r.tag) << r.text << QString::fromUtf8(r.error);
}

// Refused whole, with the first fault in the file by its line and column.
void TestServeConfig::badFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // A device and a link to it, as /dev/serial/by-id/... links to ttyUSB0
    QFile device(dir.filePath(QStringLiteral("ttyFAKE0")));
    // Opening for writing creates the file, empty. An ordinary file serves as the device, as the
    // row that uses it only needs two names for one thing.
    QVERIFY(device.open(QIODevice::WriteOnly));
    // The link must exist before load() runs, since that row expects the two names to be found to
    // be one device. It is made for every row, which does the others no harm.
    QVERIFY(QFile::link(device.fileName(), dir.filePath(QStringLiteral("by-id-link"))));

    const auto loaded = load(dir, text);
    const auto *e = std::get_if<ConfigError>(&loaded);
    // A file taken by mistake fails with the configuration it gave, so the log shows what the
    // loader made of the bad value. The return in QFAIL also keeps the lines below from using a
    // null pointer.
    if (!e)
        QFAIL(qPrintable(QStringLiteral("taken: ") + described(std::get<ServeConfig>(loaded))));
    // The same path load() writes to; the two must be kept alike, as both checks below depend on
    // it.
    const QString path = dir.filePath(QStringLiteral("serve.toml"));
    // The whole message is compared, so a change of its wording has to be made in the rows too.
    // replace() changes the string it is called on, hence the copy of the fetched text. It minds
    // capitals, so "the keys of the file" in a message is left alone. For the first row "FILE:1:9:
    // ..." becomes the path followed by ":1:9: ...".
    QCOMPARE(e->text(),
             QString(error)
                 .replace(QStringLiteral("DIR"), dir.path())
                 .replace(QStringLiteral("FILE"), path));
    // Checked apart from the text, because callers can read the field by itself.
    QCOMPARE(e->file, path);
}

// A file that cannot be opened is an error of the same type as a bad one, so a caller needs only
// one way to handle both.
void TestServeConfig::unreadableFile()
{
    QTemporaryDir dir;
    // Passed straight to loadServeConfig(), as load() would create the file first. The directory
    // is new, so the name is sure to be absent.
    const QString path = dir.filePath(QStringLiteral("absent.toml"));
    const auto loaded = loadServeConfig(path);
    const auto *e = std::get_if<ConfigError>(&loaded);
    // Stops here if a configuration came back; the lines below use the pointer.
    QVERIFY(e);
    // No line and column follow the path here, unlike the messages in badFile_data(), since
    // nothing was read that could have a position.
    QCOMPARE(e->text(), path + QStringLiteral(": cannot read it: No such file or directory."));
    QCOMPARE(e->line, 0);
}

// The example the package ships is a file serve takes, and shows what it
// says it shows: two serial lines and a gateway, names and labels.
void TestServeConfig::shippedExample()
{
    // The macro must be a quoted string, as it is joined to the literal after it at compile time.
    // The path then holds whatever directory the test is run from.
    const auto loaded = loadServeConfig(QStringLiteral(ACMETER_SOURCE_DIR "/docs/serve.toml"));
    if (const auto *e = std::get_if<ConfigError>(&loaded))
        QFAIL(qPrintable(e->text()));
    // A reference into loaded, so no copy is made; it is valid as long as loaded is.
    const ServeConfig &c = std::get<ServeConfig>(loaded);
    // QCOMPARE wants both sides of one type, hence the size_t.
    QCOMPARE(c.lines.size(), size_t(3));
    // The last two count meters that have a name or labels, not the names and labels themselves: a
    // meter with three labels adds 1.
    int serial = 0, names = 0, labels = 0;
    for (const LineConfig &l : c.lines) {
        serial += !l.port.contains(QStringLiteral("://"));
        for (const MeterConfig &m : l.meters) {
            names += !m.name.empty();
            labels += !m.labels.empty();
        }
    }
    // Two serial lines out of the three checked above leave one gateway.
    QCOMPARE(serial, 2);
    // Only some are asked for, so meters can be added to the example without a change here.
    QVERIFY(names > 0);
    QVERIFY(labels > 0);
}

// Makes a main() with a QCoreApplication, so the test runs without a display. The moc file
// included after it has to follow the class, as its code needs the full definition; the include is
// there because the class with Q_OBJECT is in a source file, not a header.
QTEST_GUILESS_MAIN(TestServeConfig)
#include "test_serve_config.moc"
