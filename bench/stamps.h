// Per-answer stamps on the simulator's clock, and named counts, shared by
// acmeter_harness and qt_modbus_peer so that both programs are timed and
// counted the same way. One stamp line per answer handed to the window:
//
//   <CLOCK_MONOTONIC us, handler done> <us, value field painted, or -1>
//   <us, last bytes of the answer read from the port>
#pragma once

#include "tests/support/clock.h"

#include <QEvent>
#include <QLineEdit>
#include <QMap>
#include <QString>

#include <cstdio>
#include <cstring>
#include <vector>

struct Stamp {
    long long handled;
    long long painted;
    long long read;
};

// Keeps the stamps of a run of `seconds`, its memory touched up front: the
// window's RSS is watched over long runs, and the stamps must not be what
// grows.
inline void reserveStamps(std::vector<Stamp> &stamps, int seconds)
{
    stamps.reserve(size_t(seconds) * 6 + 16);
    std::memset(static_cast<void *>(stamps.data()), 0, stamps.capacity() * sizeof(Stamp));
}

// Notes when the value field paints its new text. A progress bar repaints
// synchronously, so that paint may come inside the handler, before the stamp
// is taken.
class PaintWatch : public QObject {
public:
    PaintWatch(QLineEdit *field, std::vector<Stamp> &s) : field(field), stamps(s)
    {
        field->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            lastPaint = monotonicUs();
            lastText = field->text();
            if (!stamps.empty() && stamps.back().painted < 0)
                stamps.back().painted = lastPaint;
        }
        return false;
    }
    // Called once the answer's handler has set every control.
    void stamp(long long lastRead)
    {
        const long long now = monotonicUs();
        const long long previous = stamps.empty() ? 0 : stamps.back().handled;
        const bool paintedInHandler = lastPaint > previous && lastText == field->text();
        stamps.push_back({now, paintedInHandler ? lastPaint : -1, lastRead});
    }

private:
    QLineEdit *field;
    std::vector<Stamp> &stamps;
    long long lastPaint = 0;
    QString lastText;
};

inline bool writeStamps(const char *path, const std::vector<Stamp> &stamps)
{
    FILE *out = std::fopen(path, "w");
    if (!out)
        return false;
    for (const Stamp &s : stamps)
        std::fprintf(out, "%lld %lld %lld\n", s.handled, s.painted, s.read);
    return std::fclose(out) == 0;
}

// One "<name> <count>" line per count.
inline bool writeCounts(const char *path, const QMap<QString, long> &counts)
{
    FILE *out = std::fopen(path, "w");
    if (!out)
        return false;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        std::fprintf(out, "%s %ld\n", qPrintable(it.key()), it.value());
    return std::fclose(out) == 0;
}
