// The serial devices present, named as the operator types them: the stable
// /dev/serial/by-id name where udev gives one, else the kernel's device.
#pragma once

#include <QList>
#include <QString>

#include <optional>

struct SerialDevice {
    QString path;     // the name to type
    QString device;   // the kernel's device, e.g. /dev/ttyUSB0
    QString description;
    QString manufacturer;
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

// Devices present now, in natural order of their names. Pseudo-terminals are
// never among them.
QList<SerialDevice> serialDevices();

// Gives each device the name of a link in byIdDir that leads to it.
QList<SerialDevice> withStableNames(QList<SerialDevice> devices,
                                    const QString &byIdDir = QStringLiteral("/dev/serial/by-id"));

// One line of --list-ports: the path, then what is known of the device.
QString describe(const SerialDevice &device);

// --list-ports of every program: one describe() line per device on stdout;
// with none present, "PROGRAM: no serial devices found" on stderr.
void printPortList(const char *program);
