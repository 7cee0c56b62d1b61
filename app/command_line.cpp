#include "app/command_line.h"

#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/mbap.h"
#include "protocol/recording_csv.h"
#include "serial/port_options.h"
#include "serial/ports.h"

#include <QComboBox>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

#ifndef ACMETER_VERSION
#define ACMETER_VERSION "0"
#endif

namespace {

const QString Program = QStringLiteral("acmeter");

struct OptionSpec {
    QStringList names;
    const char *value;   // nullptr for a switch
    const char *help;
};

// acmeter's own options, in the order --help lists them.
const OptionSpec Options[] = {
    {{"port"},
     "NAME",
     "Fill in the port, e.g. COM1, /dev/ttyUSB0, tcp://HOST[:PORT] (Modbus TCP, port 502 by "
     "default) or rtu+tcp://HOST:PORT (RTU frames over TCP)."},
    {{"baud"}, "N", "Fill in the baud rate: 9600, 19200, ..."},
    {{"parity"}, "none|odd|even", "Pick the framing: 8 bits, that parity, 1 stop bit."},
    {{"address"}, "N", "Fill in the meter's address, 1 to 247."},
    {{"open"}, nullptr, "Open the port once the window is up."},
    {{"start"}, nullptr, "Start polling once the window is up."},
    {{"list-ports"}, nullptr, "List the serial devices present and exit."},
    {{"trace"}, nullptr, "Log every frame on the line to stderr."},
    {{"record"},
     "FILE.csv",
     "Append a CSV row to FILE.csv for every good answer, and one each time the link is lost "
     "or back; a new file starts with a header row."},
    {{"trend"},
     nullptr,
     "Open the trend window beside the window; with a FILE.csv after it (a recording of "
     "--record or acmeter-cli watch --csv), show that recording."},
    {{"h", "help"}, nullptr, "Show this help and exit."},
    {{"v", "version"}, nullptr, "Show the version and exit."},
};

// Options the application object takes for itself (QGuiApplication and
// QApplication): known here so that they are not refused, hidden from
// --help, and left in argv for Qt.
const OptionSpec QtOptions[] = {
    {{"platform"}, "name", nullptr},        {{"platformpluginpath"}, "path", nullptr},
    {{"platformtheme"}, "theme", nullptr},  {{"plugin"}, "plugin", nullptr},
    {{"qwindowgeometry"}, "geom", nullptr}, {{"qwindowicon"}, "icon", nullptr},
    {{"qwindowtitle"}, "title", nullptr},   {{"session"}, "session", nullptr},
    {{"display"}, "display", nullptr},      {{"geometry"}, "geom", nullptr},
    {{"style"}, "style", nullptr},          {{"stylesheet"}, "file", nullptr},
    {{"qmljsdebugger"}, "port", nullptr},   {{"reverse"}, nullptr, nullptr},
    {{"widgetcount"}, nullptr, nullptr},    {{"nograb"}, nullptr, nullptr},
    {{"dograb"}, nullptr, nullptr},
};

void addOptions(QCommandLineParser &parser)
{
    // "-platform xcb" is one option to Qt, not -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Operator's console for an AC panel meter on a serial line (Modbus RTU)."));
    for (const OptionSpec &o : Options) {
        QCommandLineOption option(o.names, QString::fromUtf8(o.help));
        if (o.value)
            option.setValueName(QString::fromUtf8(o.value));
        parser.addOption(option);
    }
    for (const OptionSpec &o : QtOptions) {
        QCommandLineOption option(o.names);
        if (o.value)
            option.setValueName(QString::fromUtf8(o.value));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

// A platform Qt can open a window on: an X or Wayland display, or one
// named outright (QT_QPA_PLATFORM=offscreen, vnc, eglfs...).
bool hasDisplay()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    return false;
}

CommandLine badUsage(const QString &error)
{
    CommandLine line;
    line.action = CommandLine::BadUsage;
    line.error = error;
    return line;
}

}   // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser);
    if (!parser.parse(arguments))
        return badUsage(parser.errorText() + QStringLiteral(" Try 'acmeter --help'."));
    // Only --trend takes a file after it: the recording to draw.
    const QStringList positional = parser.positionalArguments();
    const bool trend = parser.isSet(QStringLiteral("trend"));
    if (positional.size() > (trend ? 1 : 0))
        return badUsage(QStringLiteral("unexpected argument '%1'. Try 'acmeter --help'.")
                            .arg(positional.at(trend ? 1 : 0)));

    CommandLine line;
    if (parser.isSet(QStringLiteral("help")))
        line.action = CommandLine::Help;
    else if (parser.isSet(QStringLiteral("version")))
        line.action = CommandLine::Version;
    else if (parser.isSet(QStringLiteral("list-ports")))
        line.action = CommandLine::ListPorts;

    // The checks and words acmeter-cli gives these options too.
    if (parser.isSet(QStringLiteral("port"))) {
        line.port = parser.value(QStringLiteral("port"));
        if (const QString e = takePortOption(*line.port); !e.isEmpty())
            return badUsage(e);
    }
    if (parser.isSet(QStringLiteral("baud"))) {
        const QString v = parser.value(QStringLiteral("baud"));
        qint32 baud = 0;
        if (const QString e = takeBaudOption(v, &baud); !e.isEmpty())
            return badUsage(e);
        line.baud = v;
    }
    if (parser.isSet(QStringLiteral("parity"))) {
        Transport::Parity parity = Transport::None;
        if (const QString e = takeParityOption(parser.value(QStringLiteral("parity")), &parity);
            !e.isEmpty())
            return badUsage(e);
        // The framing box's item for it.
        line.framing = parity == Transport::Even ? QStringLiteral("8-E-1")
            : parity == Transport::Odd           ? QStringLiteral("8-O-1")
                                                 : QStringLiteral("8-N-2");
    }
    if (parser.isSet(QStringLiteral("address"))) {
        const QString v = parser.value(QStringLiteral("address"));
        uint8_t address = 0;
        if (const QString e = takeAddressOption(v, &address); !e.isEmpty())
            return badUsage(e);
        line.address = v;
    }
    if (parser.isSet(QStringLiteral("record"))) {
        line.record = parser.value(QStringLiteral("record"));
        if (line.record->isEmpty())
            return badUsage(QStringLiteral("--record wants a file name, e.g. readings.csv."));
    }
    line.trend = trend;
    if (trend && !positional.isEmpty()) {
        line.trendFile = positional.first();
        // Only a regular file, and looked at without waiting: a FIFO or a
        // device is refused before any window.
        const acm::FileCheck check =
            acm::checkRecordingFile(QFile::encodeName(*line.trendFile).toStdString());
        if (!check.readable())
            return badUsage(QStringLiteral("cannot read the recording %1: %2")
                                .arg(*line.trendFile, QString::fromLocal8Bit(check.reason())));
    }
    line.open = parser.isSet(QStringLiteral("open"));
    line.start = parser.isSet(QStringLiteral("start"));
    line.trace = parser.isSet(QStringLiteral("trace"));
    line.platformGiven =
        parser.isSet(QStringLiteral("platform")) || parser.isSet(QStringLiteral("display"));
    return line;
}

QString helpText()
{
    QCommandLineParser parser;
    addOptions(parser);
    // Without an application object Qt does not know the program's name.
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), Program);
    text += QStringLiteral(
        "\nQt's own options (-platform, -style, ...) are accepted too.\n"
        "\nWhy a port will not open is told on stderr (logging category acmeter.serial).\n"
        "Serial devices belong to the group dialout: sudo usermod -aG dialout $USER,\n"
        "then log out and in again. QT_LOGGING_RULES=\"acmeter.wire=true\" is --trace.\n");
    return text;
}

QString programVersion()
{
    return QStringLiteral(ACMETER_VERSION);
}

QString versionText()
{
    return QStringLiteral("%1 %2\n").arg(Program, programVersion());
}

std::optional<int> answerWithoutWindow(const CommandLine &line)
{
    switch (line.action) {
    case CommandLine::Run:
        return std::nullopt;
    case CommandLine::Help:
        std::fputs(helpText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Version:
        std::fputs(versionText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::ListPorts:
        printPortList("acmeter");
        return 0;
    case CommandLine::BadUsage:
        std::fprintf(stderr, "acmeter: %s\n", line.error.toLocal8Bit().constData());
        return 2;
    }
    return 2;
}

std::optional<int> refuseWithoutDisplay(const CommandLine &line)
{
    // Qt would abort (status 134) with a page about reinstalling.
    if (line.platformGiven || hasDisplay())
        return std::nullopt;
    std::fputs("acmeter: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
               "set); acmeter-cli works without one\n",
               stderr);
    return 3;
}

bool installQtTranslation()
{
    // Every text of the window is Chinese whatever the desktop's locale:
    // Qt's own follow the window, not the locale.
    static QTranslator *qt = nullptr;
    if (qt)
        return true;
    auto *t = new QTranslator(QCoreApplication::instance());
    if (!t->load(QStringLiteral("qtbase_zh_TW"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(t)) {
        delete t;
        return false;
    }
    qt = t;
    return true;
}

void prepareLogging(const CommandLine &line)
{
    if (line.trace)
        QLoggingCategory::setFilterRules(QStringLiteral("acmeter.wire.debug=true"));
}

void applyToWindow(const CommandLine &line, TForm1 &form)
{
    // Through the controls with their signals, so that the same handlers
    // run as for an operator's typing or picking.
    if (line.port)
        form.ComboBox1->setEditText(*line.port);
    if (line.baud)
        form.ComboBox2->setEditText(*line.baud);
    if (line.framing)
        form.ComboBox3->setCurrentIndex(form.ComboBox3->findText(*line.framing));
    if (line.address)
        form.ComboBox5->setEditText(*line.address);
    if (!line.open && !line.start)
        return;
    QTimer::singleShot(0, &form, [&form, open = line.open, start = line.start] {
        if (open && form.Button1->text() == QStringLiteral("打開串口"))
            form.Button1->click();
        if (start && form.Button3->text() == QStringLiteral("START"))
            form.Button3->click();
    });
}
