// What every transport of the adapter logs with: its two categories, and
// the stamp and hex of each frame on acmeter.wire.
#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <chrono>

Q_DECLARE_LOGGING_CATEGORY(lcSerial)
Q_DECLARE_LOGGING_CATEGORY(lcWire)

// Microseconds on CLOCK_MONOTONIC, the clock acmeter-sim stamps its log with.
inline qint64 monotonicMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

inline QString hexBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}
