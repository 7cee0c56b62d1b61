// While a serial device is gone (an adapter pulled out): its return is
// learnt from the system, inotify on the directory of its path or on the
// nearest parent that exists (/dev/serial/by-id goes away with the last
// adapter in it; the watch moves down as the directories come back). When
// the path appears, or udev changes its owner and mode, the open is tried
// at once and again after 10, 20, 40, 80 and 160 ms, silently: a node udev
// has just made may refuse the open for a moment. A slow look stands in
// for a filesystem that sends no events (every 5 s), and a path that is
// there but will not open (another program holds it) is tried once a
// second: no event tells when it is let go. That reason is said once, and
// again when it changes.
#pragma once

#include "protocol/said_once.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QSocketNotifier;

class DeviceWatch : public QObject {
public:
    // tryOpen opens the device, or says why not; reopened follows a
    // successful try. Both on the watch's thread.
    DeviceWatch(std::function<bool(QString *why)> tryOpen, std::function<void()> reopened,
                QObject *parent);
    ~DeviceWatch() override;

    // The device at path (shown in messages as shown) is gone: watch for it.
    void begin(const QString &path, const QString &shown);
    // Watching no more: the device is back, or the port was closed.
    void end();
    bool watching() const { return active; }

    // A path that is missing and watched is looked at this often besides.
    static constexpr int FallbackIntervalMs = 5000;

private:
    void lookAfter();
    void watchDirectory();
    void unwatch();
    void onDirectoryEvent();
    void trySettling();
    void tryReopen();
    void reopen();

    std::function<bool(QString *why)> tryOpen;
    std::function<void()> reopened;
    QString path, shown;
    bool active = false;
    QTimer look;     // the slow look
    QTimer settle;   // the tries right after the path appeared
    int settleAttempts = 0;
    int inotifyFd = -1;
    int watchFd = -1;
    QString watchedDir;
    QSocketNotifier *notifier = nullptr;
    acm::SaidOnce failure;
};
