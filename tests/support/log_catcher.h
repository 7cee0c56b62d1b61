// Collects what the program logs through Qt's logging categories while it
// lives, and still passes every message on to the previous handler.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

class LogCatcher {
public:
    LogCatcher()
    {
        current() = this;
        previous = qInstallMessageHandler(&LogCatcher::handle);
    }
    ~LogCatcher()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    LogCatcher(const LogCatcher &) = delete;
    LogCatcher &operator=(const LogCatcher &) = delete;

    // The messages of one category so far, in order.
    QStringList lines(const char *category) const
    {
        QMutexLocker lock(&mutex);
        QStringList out;
        for (const auto &[c, text] : messages)
            if (c == QLatin1String(category))
                out << text;
        return out;
    }

    // Those of them that contain what.
    QStringList lines(const char *category, const QString &what) const
    {
        return lines(category).filter(what);
    }

    void clear()
    {
        QMutexLocker lock(&mutex);
        messages.clear();
    }

private:
    static LogCatcher *&current()
    {
        static LogCatcher *catcher = nullptr;
        return catcher;
    }

    // Called on whatever thread logs: the port logs on its own.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (LogCatcher *c = current()) {
            {
                QMutexLocker lock(&c->mutex);
                c->messages.append({QString::fromLatin1(context.category), text});
            }
            if (c->previous)
                c->previous(type, context, text);
        }
    }

    mutable QMutex mutex;
    QList<std::pair<QString, QString>> messages;
    QtMessageHandler previous = nullptr;
};
