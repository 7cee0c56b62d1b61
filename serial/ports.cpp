/*
 * Builds the list of serial ports and prints it. serialDevices() takes what Qt enumerates, passes
 * it through withStableNames() to swap in link names, then sorts by the name shown;
 * printPortList() writes one describe() line for each entry. Nothing is cached, so each call looks
 * at the system afresh.
 */
#include "serial/ports.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>

QList<SerialDevice> serialDevices()
{
    QList<SerialDevice> devices;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialDevice d;
        // Both start as the kernel's name, so a device without a link keeps path equal to device,
        // which describe() relies on.
        d.device = d.path = info.systemLocation();
        d.description = info.description();
        d.manufacturer = info.manufacturer();
        d.serialNumber = info.serialNumber();
        if (info.hasVendorIdentifier())
            d.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            d.productId = info.productIdentifier();
        devices << d;
    }
    // Must come before the sort, which compares the final path.
    devices = withStableNames(devices);
    QCollator natural;   // ttyUSB2 before ttyUSB10
    natural.setNumericMode(true);
    std::sort(devices.begin(), devices.end(), [&](const SerialDevice &a, const SerialDevice &b) {
        return natural.compare(a.path, b.path) < 0;
    });
    return devices;
}

QList<SerialDevice> withStableNames(QList<SerialDevice> devices, const QString &byIdDir)
{
    // udev's links survive a replug into another USB socket; /dev/ttyUSBn does
    // not.
    QHash<QString, QString> linkTo;
    const QDir dir(byIdDir);
    // System is needed because the links lead to device nodes, which Files alone leaves out. A
    // missing directory gives an empty list, and the devices keep their names.
    const QFileInfoList links =
        dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &link : links) {
        const QString target = link.canonicalFilePath();
        // A dangling link has an empty canonical path and is skipped. When two links lead to one
        // device, the first by name wins.
        if (link.isSymLink() && !target.isEmpty() && !linkTo.contains(target))
            linkTo.insert(target, link.absoluteFilePath());
    }
    for (SerialDevice &d : devices) {
        // Both sides are resolved to canonical paths, so they match however the link is written.
        const QString target = QFileInfo(d.device).canonicalFilePath();
        if (const auto it = linkTo.constFind(target); it != linkTo.cend())
            d.path = *it;
    }
    return devices;
}

QString describe(const SerialDevice &d)
{
    QStringList known;
    if (d.path != d.device)
        known << d.device;
    for (const QString &s : {d.description, d.manufacturer})
        if (!s.isEmpty())
            known << s;
    if (!d.serialNumber.isEmpty())
        known << QStringLiteral("serial %1").arg(d.serialNumber);
    // Tests presence, not value, so an ID of 0 still prints. IDs are padded to four hex digits:
    // 0x403 shows as 0403.
    if (d.vendorId && d.productId)
        known << QStringLiteral("USB %1:%2")
                     .arg(*d.vendorId, 4, 16, QLatin1Char('0'))
                     .arg(*d.productId, 4, 16, QLatin1Char('0'));
    if (known.isEmpty())
        return d.path;
    return d.path + QStringLiteral("  ") + known.join(QStringLiteral(", "));
}

void printPortList(const char *program)
{
    const QList<SerialDevice> devices = serialDevices();
    for (const SerialDevice &d : devices)
        std::printf("%s\n", describe(d).toLocal8Bit().constData());
    if (devices.isEmpty())
        std::fprintf(stderr, "%s: no serial devices found\n", program);
}
