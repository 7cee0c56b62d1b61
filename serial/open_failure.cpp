#include "serial/open_failure.h"

#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process named by a lock file of the device, as minicom and
// QSerialPort leave them: "LCK..<name>" with the holder's pid first. Each
// takes its lock under the name it opened, so a by-id link and the device
// it leads to are both looked up.
QString lockHolder(const QString &path)
{
    for (QString name : {path, QFileInfo(path).canonicalFilePath()}) {
        if (name.startsWith(QLatin1String("/dev/")))
            name.remove(0, 5);
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        for (const char *dir : {"/run/lock", "/var/lock"}) {
            QFile lock(QStringLiteral("%1/LCK..%2").arg(QLatin1String(dir), name));
            if (!lock.open(QIODevice::ReadOnly))
                continue;
            bool ok = false;
            const qint64 pid = lock.readLine(32).trimmed().toLongLong(&ok);
            if (!ok || pid <= 0)
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (!comm.open(QIODevice::ReadOnly))
                continue;   // a stale lock: QSerialPort ignores it too
            return QStringLiteral("pid %1, %2")
                .arg(pid)
                .arg(QString::fromLocal8Bit(comm.readAll().trimmed()));
        }
    }
    return {};
}

// Why this user may not open the device. Joining its group helps only where
// the group may read and write it, as udev sets up serial devices.
QString noAccess(const QString &path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("this user may not use it");
    const group *g = ::getgrgid(st.st_gid);
    const QString name = g ? QString::fromLocal8Bit(g->gr_name) : QString::number(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return QStringLiteral("the device (group \"%1\", mode %2) is not open to this user")
            .arg(name)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QStringLiteral("the device belongs to group \"%1\" and this user may not use it. "
                          "Fix: sudo usermod -aG %1 $USER, then log out and in again")
        .arg(name);
}

}   // namespace

QString openFailure(const QSerialPort &port, const QString &path)
{
    const QString system = port.errorString();
    switch (port.error()) {
    case QSerialPort::PermissionError: {
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0) {
            const QString holder = lockHolder(path);
            return QStringLiteral("%1; the device is busy: another program has it open%2")
                .arg(system, holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder));
        }
        return QStringLiteral("%1; %2").arg(system, noAccess(path));
    }
    case QSerialPort::UnsupportedOperationError:
        return QStringLiteral("%1; this is no serial device").arg(system);
    default:
        return system;
    }
}
