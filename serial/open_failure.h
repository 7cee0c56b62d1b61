// Why a serial device would not open, in the operator's terms: QSerialPort
// reports a device that another program holds and one this user may not
// open with the same error, and names neither the holder nor the group.
#pragma once

#include <QSerialPort>
#include <QString>

// The reason port failed to open path, with what the system can tell
// besides: the process holding the device, or the group to join.
QString openFailure(const QSerialPort &port, const QString &path);
