#include "app/command_line.h"
#include "app/form1.h"
#include "app/recorder.h"
#include "app/trend.h"
#include "app/trend_wiring.h"

#include "serial/signal_events.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <memory>

#ifndef ACMETER_APP_ID
#define ACMETER_APP_ID "acmeter"
#endif

int main(int argc, char *argv[])
{
    // Before the application object: --help, --version, --list-ports, a bad
    // option and a file that cannot be recorded to need no display; without
    // one, the window is not even tried.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    if (const std::optional<int> status = answerWithoutWindow(line))
        return *status;
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Recorder> recorder;
    if (line.record) {
        QString why;
        recorder = Recorder::open(*line.record, &why);
        if (!recorder) {
            std::fprintf(stderr, "acmeter: %s\n", why.toLocal8Bit().constData());
            return 2;
        }
    }
    if (const std::optional<int> status = refuseWithoutDisplay(line))
        return *status;
    prepareLogging(line);

    preferQtEventDispatcher();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("acmeter"));
    QApplication::setApplicationVersion(programVersion());
    QApplication::setDesktopFileName(QStringLiteral(ACMETER_APP_ID));
    // SIGINT, SIGTERM and SIGHUP (the terminal closed, or a service manager's
    // stop) end the program as closing the window does, through the event
    // loop: the port is let go and a recording written out. SIGPIPE is
    // ignored: a recording into a pipe whose reader left fails its write
    // (EPIPE), is said once and stops, and the window polls on.
    onSignals(qApp, {SIGINT, SIGTERM, SIGHUP}, [](int) { QCoreApplication::quit(); });
    installQtTranslation();
    TForm1 Form1;
    if (recorder) {
        // The window's good answers, the watchdog's verdict and a write cut
        // short go to the recorder.
        QObject::connect(&Form1, &TForm1::answered,
                         [&recorder](const acm::Reading &reading) { recorder->answer(reading); });
        QObject::connect(&Form1, &TForm1::linkLost, [&recorder] { recorder->linkLost(); });
        QObject::connect(&Form1, &TForm1::writeCutShort,
                         [&recorder](int reg, std::optional<int32_t> held) {
                             recorder->writeCutShort(reg, held);
                         });
    }
    offerTrend(Form1);
    Form1.show();
    applyToWindow(line, Form1);
    if (line.trend) {
        TrendWindow *trend = openTrend(Form1);
        if (line.trendFile)
            trend->openRecording(*line.trendFile);
    }
    return app.exec();
}
