// acmeter's command line: read before any window or application object
// exists, so that --help, --version, --list-ports and a bad option are
// answered without a display. What it asks of the window is done through the
// window's own controls, as an operator would do it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class TForm1;

struct CommandLine {
    enum Action { Run, Help, Version, ListPorts, BadUsage };
    Action action = Run;
    QString error;   // BadUsage: the one line for stderr, without the program's name

    // Filled into the port-settings panel, as typed or picked there.
    std::optional<QString> port;
    std::optional<QString> baud;
    std::optional<QString> framing;   // the item of ComboBox3: "8-N-2", "8-E-1" or "8-O-1"
    std::optional<QString> address;
    bool open = false;                  // press 打開串口 once the window is up
    bool start = false;                 // press START once the window is up
    bool trace = false;                 // acmeter.wire on
    std::optional<QString> record;      // the CSV file the readings are appended to
    bool trend = false;                 // open the trend window beside the window
    std::optional<QString> trendFile;   // ... showing this recording
    bool platformGiven = false;         // Qt's -platform or -display: Qt finds its own display
};

// arguments as main() got them, the program first. Qt's own options
// (-platform, -style, ...) are accepted and left for the application object.
CommandLine parseCommandLine(const QStringList &arguments);

QString helpText();
QString versionText();      // "acmeter 1.1.0"
QString programVersion();   // "1.1.0", the project's version

// Prints what a Help, Version, ListPorts or BadUsage line asks for and gives
// the exit status; nothing for Run.
std::optional<int> answerWithoutWindow(const CommandLine &line);

// When no platform can show the window (no DISPLAY, no WAYLAND_DISPLAY, no
// QT_QPA_PLATFORM, no -platform or -display), one line saying so and the
// status 3; nothing when one can.
std::optional<int> refuseWithoutDisplay(const CommandLine &line);

// Switches on what must be on before the application object exists.
void prepareLogging(const CommandLine &line);

// Qt's own texts (the file dialogs, the standard context menus) in the
// window's language, Traditional Chinese, where Debian's
// qt6-translations-l10n is installed; false where it is not.
bool installQtTranslation();

// Fills the controls and queues the button presses for the first turn of the
// event loop, after the window is shown. (The trend is the entry's to open:
// app/trend_wiring.h.)
void applyToWindow(const CommandLine &line, TForm1 &form);
