#include "serial/device_watch.h"

#include "serial/transport.h"
#include "serial/wire_log.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <iterator>

#include <sys/inotify.h>
#include <unistd.h>

DeviceWatch::DeviceWatch(std::function<bool(QString *why)> tryOpen, std::function<void()> reopened,
                         QObject *parent)
    : QObject(parent), tryOpen(std::move(tryOpen)), reopened(std::move(reopened)), look(this),
      settle(this)
{
    look.setInterval(Transport::ReopenIntervalMs);
    settle.setSingleShot(true);
    connect(&look, &QTimer::timeout, this, &DeviceWatch::tryReopen);
    connect(&settle, &QTimer::timeout, this, &DeviceWatch::trySettling);
}

DeviceWatch::~DeviceWatch()
{
    unwatch();
}

void DeviceWatch::begin(const QString &p, const QString &s)
{
    path = p;
    shown = s;
    active = true;
    failure.clear();
    lookAfter();
}

void DeviceWatch::end()
{
    active = false;
    look.stop();
    settle.stop();
    unwatch();
}

// While the path is missing, the system says when it appears, and only a
// slow look stands in for a filesystem that says nothing.
void DeviceWatch::lookAfter()
{
    const bool there = QFileInfo::exists(path);
    if (!there)
        watchDirectory();
    const bool told = watchFd >= 0 && !there;
    look.setInterval(told ? FallbackIntervalMs : Transport::ReopenIntervalMs);
    if (!look.isActive())
        look.start();
}

// Watches the device's directory, or the nearest of its parents that
// exists: a by-id directory vanishes with the last adapter in it.
void DeviceWatch::watchDirectory()
{
    if (inotifyFd < 0) {
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) {
            qCDebug(lcSerial) << "no inotify, looking once a second";
            return;
        }
        notifier = new QSocketNotifier(inotifyFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &DeviceWatch::onDirectoryEvent);
    }
    QString dir = QFileInfo(path).absolutePath();
    while (!QFileInfo(dir).isDir() && dir != QLatin1String("/"))
        dir = QFileInfo(dir).absolutePath();
    if (watchFd >= 0 && dir == watchedDir)
        return;
    if (watchFd >= 0)
        ::inotify_rm_watch(inotifyFd, watchFd);
    watchFd = -1;
    watchedDir.clear();
    // A link or node made, moved in, or given its owner and mode by udev.
    const uint32_t mask =
        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    watchFd = ::inotify_add_watch(inotifyFd, QFile::encodeName(dir).constData(), mask);
    if (watchFd >= 0)
        watchedDir = dir;
    else
        qCDebug(lcSerial).noquote() << "cannot watch" << dir << "looking once a second";
}

// The inotify descriptor lives only while the device is gone.
void DeviceWatch::unwatch()
{
    if (notifier) {
        // Possibly from within its own signal.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (inotifyFd >= 0)
        ::close(inotifyFd);
    inotifyFd = -1;
    watchFd = -1;
    watchedDir.clear();
}

void DeviceWatch::onDirectoryEvent()
{
    // Only whether something changed matters: drain it all.
    alignas(inotify_event) char buffer[4096];
    bool gone = false;
    for (ssize_t n; (n = ::read(inotifyFd, buffer, sizeof buffer)) > 0;) {
        for (char *at = buffer; at < buffer + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            if (e->wd == watchFd && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
                gone = true;
            at += sizeof(inotify_event) + e->len;
        }
    }
    if (!active)
        return;
    if (gone)
        watchFd = -1;   // the kernel dropped it with its directory
    if (!QFileInfo::exists(path)) {
        // A directory on the way may have come back: watch deeper.
        watchDirectory();
        return;
    }
    settleAttempts = 0;
    trySettling();
}

// A node udev has just made may refuse the open for a few milliseconds
// (its owner and mode come a moment later): try again shortly, a few
// times, before leaving it to the look once a second. These attempts say
// nothing; the looks say why it will not open.
void DeviceWatch::trySettling()
{
    if (!active)
        return;
    QString why;
    if (tryOpen(&why)) {
        reopen();
        return;
    }
    static constexpr int delays[] = {10, 20, 40, 80, 160};
    if (settleAttempts < int(std::size(delays))) {
        settle.start(delays[settleAttempts++]);
        return;
    }
    lookAfter();
}

void DeviceWatch::tryReopen()
{
    if (!active) {
        look.stop();
        return;
    }
    // Nothing to open yet: spare the lock file and the open attempt.
    if (!QFileInfo::exists(path)) {
        lookAfter();
        return;
    }
    QString why;
    if (tryOpen(&why)) {
        reopen();
        return;
    }
    lookAfter();
    // Once a second for as long as it lasts: said once, and again only when
    // the reason changes.
    if (failure.shouldSay(why.toStdString(), monotonicMicroseconds() / 1000))
        qCWarning(lcSerial).noquote() << QStringLiteral("cannot reopen %1: %2").arg(shown, why);
}

void DeviceWatch::reopen()
{
    end();
    reopened();
}
