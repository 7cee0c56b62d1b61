// A scripted meter at the far end of a pseudo-terminal: it records every
// request the program sends, with its time, and answers as it is told.
#pragma once

#include "tests/support/meter_registers.h"
#include "tests/support/pty_pair.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <functional>
#include <vector>

struct Request {
    qint64 ms;   // since the peer started
    QByteArray bytes;
};

class MeterPeer {
public:
    explicit MeterPeer(PtyPair &pty) : pty(pty), notifier(pty.master(), QSocketNotifier::Read)
    {
        clock.start();
        QObject::connect(&notifier, &QSocketNotifier::activated, [this] { onReadable(); });
    }

    RegisterValues regs{};
    bool answerPolls = true;
    // A meter that answers as another: its address (-1: the polled one) and
    // function code, with a valid CRC all the same.
    int answerAddress = -1;
    uint8_t answerFunction = 0x03;
    bool echoWrites = true;
    // Registers whose writes are echoed but not kept: a meter that takes a
    // write and holds on to its old value.
    std::vector<int> unkept;
    std::vector<Request> requests;

    // Requests of the program since `from` that have function code fn.
    QList<QByteArray> sent(char fn, size_t from = 0) const
    {
        QList<QByteArray> out;
        for (size_t k = from; k < requests.size(); ++k)
            if (requests[k].bytes.size() > 1 && requests[k].bytes[1] == fn)
                out << requests[k].bytes;
        return out;
    }

    void send(const QByteArray &bytes) { pty.write(bytes); }

private:
    QByteArray answer(uint8_t polled) const
    {
        QByteArray a =
            answerFrame(regs, answerAddress < 0 ? polled : static_cast<uint8_t>(answerAddress));
        if (answerFunction != 0x03) {
            a[1] = char(answerFunction);
            const acm::Crc c =
                acm::crc(reinterpret_cast<const uint8_t *>(a.constData()), size_t(a.size() - 2));
            a[a.size() - 2] = char(c.first);
            a[a.size() - 1] = char(c.second);
        }
        return a;
    }

    void onReadable()
    {
        pending += pty.readNow();
        // Every request of the program is 8 bytes long.
        while (pending.size() >= 8) {
            const QByteArray r = pending.left(8);
            pending.remove(0, 8);
            requests.push_back({clock.elapsed(), r});
            if (r[1] == 0x03 && answerPolls)
                pty.write(answer(static_cast<uint8_t>(r[0])));
            if (r[1] == 0x06 && echoWrites) {
                const int reg = static_cast<uint8_t>(r[3]);
                if (reg < int(regs.size()) &&
                    std::find(unkept.begin(), unkept.end(), reg) == unkept.end())
                    regs[reg] = static_cast<uint16_t>(uint8_t(r[4]) << 8 | uint8_t(r[5]));
                pty.write(r);
            }
        }
    }

    PtyPair &pty;
    QSocketNotifier notifier;
    QElapsedTimer clock;
    QByteArray pending;
};
