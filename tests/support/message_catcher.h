// For tests of the real window (needs QtWidgets): answering the message
// boxes the program opens.
#pragma once

#include <QApplication>
#include <QFont>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// Closes every message box the program opens and keeps its text, as an
// operator pressing OK would.
class MessageCatcher {
public:
    MessageCatcher()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->text();
                fonts << box->font();
                box->accept();
            }
        });
        timer.start();
    }
    QStringList texts;
    QList<QFont> fonts;

private:
    QTimer timer;
};
