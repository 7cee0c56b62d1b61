// The meter's 26 register values as a test or bench sets them, and the
// frames built from them.
#pragma once

#include "protocol/frame.h"

#include <QByteArray>

#include <array>
#include <cstdint>

using RegisterValues = std::array<uint16_t, acm::RegisterCount>;

// A plausible meter: AL-HI 80.0, HI.off -1.0, dp 1, CT 100-5, current
// input, value 12.3 A, bar at 75.
RegisterValues plausibleMeter();

// A 32-bit value into a pair of registers, upper 16 bits first.
void setS32(RegisterValues &regs, int reg, int32_t value);

// A poll answer as the meter sends it: 57 bytes with its CRC.
QByteArray answerFrame(const RegisterValues &regs, uint8_t address = 1);

QByteArray bytesOf(const acm::Frame &frame);

// Bytes with their CRC, as on the line.
QByteArray withCrc(QByteArray body);

// "01 06 00 00" and the like to bytes; blanks are ignored.
QByteArray hex(const char *text);

// Bytes as upper-case hex pairs with a blank between them.
QString hexOf(const QByteArray &bytes);
