#include "app/command_line.h"
#include "app/form1.h"

#include <QApplication>

#ifndef ACMETER_APP_ID
#define ACMETER_APP_ID "acmeter"
#endif

int main(int argc, char *argv[])
{
    // Before the application object: --help, --version, --list-ports and a
    // bad option need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    if (const std::optional<int> status = answerWithoutWindow(line))
        return *status;
    prepareLogging(line);

    preferQtEventDispatcher();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("acmeter"));
    QApplication::setApplicationVersion(programVersion());
    QApplication::setDesktopFileName(QStringLiteral(ACMETER_APP_ID));
    TForm1 Form1;
    Form1.show();
    applyToWindow(line, Form1);
    return app.exec();
}
