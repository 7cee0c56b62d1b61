#include "tests/support/meter_registers.h"

#include "protocol/register_map.h"

#include <QString>

RegisterValues plausibleMeter()
{
    using namespace acm;
    RegisterValues r{};
    setS32(r, RegHighAlarm, 800);
    r[RegHighOff] = 0xFFF6;
    r[RegHighDelay] = 10;
    setS32(r, RegLowAlarm, 100);
    r[RegLowOff] = 10;
    r[RegLowDelay] = 10;
    r[RegAveraging] = 8;
    r[RegSampling] = 50;
    setS32(r, RegOutputLow, 0);
    setS32(r, RegOutputHigh, 1000);
    r[RegDecimalPoint] = 1;
    r[RegRange] = 3;
    r[RegInputType] = 0;
    r[RegReturnTime] = 30;
    setS32(r, RegMeasured, 123);
    r[RegTransmitter] = 150;
    return r;
}

void setS32(RegisterValues &regs, int reg, int32_t value)
{
    regs[reg] = static_cast<uint16_t>(static_cast<uint32_t>(value) >> 16);
    regs[reg + 1] = static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF);
}

QByteArray answerFrame(const RegisterValues &regs, uint8_t address)
{
    acm::Frame f{address, 0x03, 2 * acm::RegisterCount};
    for (uint16_t r : regs) {
        f.push_back(r >> 8);
        f.push_back(r & 0xFF);
    }
    const acm::Crc c = acm::crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return bytesOf(f);
}

QByteArray bytesOf(const acm::Frame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.data()), frame.size());
}

QByteArray withCrc(QByteArray body)
{
    const acm::Crc c = acm::crc(reinterpret_cast<const uint8_t *>(body.constData()), body.size());
    return body + char(c.first) + char(c.second);
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QString hexOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}
