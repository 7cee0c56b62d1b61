// The options both programs take to name a port and a meter (--port,
// --baud, --parity, --address): their checks and the words they refuse a
// value in, written once. The help texts stay each program's own.
#pragma once

#include "serial/transport.h"

#include <QList>
#include <QString>

#include <cstdint>

// Each gives the error text for a bad value (without the program's name),
// or an empty text and the value taken.
QString takePortOption(const QString &value);
QString takeBaudOption(const QString &value, qint32 *baud);
QString takeParityOption(const QString &value, Transport::Parity *parity);
// One meter (the window's address box), or several: N, N,N..., and ranges
// N-M (1-40,45); a meter named twice is refused.
QString takeAddressOption(const QString &value, uint8_t *address);
QString takeAddressList(const QString &value, QList<uint8_t> *addresses);
