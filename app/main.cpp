#include "app/form1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Qt's own event dispatcher rather than GLib's: it wakes five times a
    // second on each of two threads, and GLib's loop costs about a tenth more
    // per wake-up. Nothing here needs GLib. A setting from outside wins.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("acmeter"));
    QApplication::setDesktopFileName(QStringLiteral("acmeter"));
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
