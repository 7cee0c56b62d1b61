// Test helpers for the real window: answering message boxes and building
// meter answers.
#pragma once

#include "protocol/frame.h"

#include <QApplication>
#include <QByteArray>
#include <QFont>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <array>
#include <cstdint>

// Closes every message box the program opens and keeps its text, as an
// operator pressing OK would.
class MessageCatcher {
public:
    MessageCatcher()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->text();
                fonts << box->font();
                box->accept();
            }
        });
        timer.start();
    }
    QStringList texts;
    QList<QFont> fonts;

private:
    QTimer timer;
};

using Registers = std::array<uint16_t, 26>;

// A poll answer as the meter sends it: 57 bytes with its CRC.
inline QByteArray answerFrame(const Registers &regs, uint8_t address = 1)
{
    acm::Frame f{address, 0x03, 52};
    for (uint16_t r : regs) {
        f.push_back(r >> 8);
        f.push_back(r & 0xFF);
    }
    const acm::Crc c = acm::crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return QByteArray(reinterpret_cast<const char *>(f.data()), f.size());
}

inline void setS32(Registers &regs, int reg, int32_t v)
{
    regs[reg] = static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16);
    regs[reg + 1] = static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF);
}

inline QByteArray bytesOf(const acm::Frame &f)
{
    return QByteArray(reinterpret_cast<const char *>(f.data()), f.size());
}
