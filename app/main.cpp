#include "app/form1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    preferQtEventDispatcher();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("acmeter"));
    QApplication::setDesktopFileName(QStringLiteral("acmeter"));
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
