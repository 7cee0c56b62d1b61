// Time from a complete answer chunk to the display updated: the receive
// handler's decode and control updates, then the repaint they cause.
// Prints median, p99 and max in microseconds over many answers whose
// values change as a live meter's do.
#include "app/form1.h"
#include "protocol/register_map.h"
#include "tests/support/meter_registers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

// A live meter: the value swings, the alarm and the bar follow it.
static QByteArray answer(int n)
{
    RegisterValues r = plausibleMeter();
    const int value = 500 + static_cast<int>(400 * std::sin(n * 0.063));
    setS32(r, acm::RegMeasured, value);
    r[acm::RegAlarm] = value > 800 ? 2 : (value < 100 ? 1 : 0);
    r[acm::RegTransmitter] = static_cast<uint16_t>(40 + value * 160 / 1000);
    return answerFrame(r);
}

static void report(const char *what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
    std::printf("%-28s median %8.1f us   p99 %8.1f us   max %8.1f us   (%zu answers)\n", what,
                at(0.5), at(0.99), us.back(), us.size());
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
    TForm1 f;
    f.Timer1->stop();   // only the answers under test touch the window
    f.Timer2->stop();
    f.show();
    app.processEvents();

    std::vector<QByteArray> answers;
    for (int n = 0; n < count; ++n)
        answers.push_back(answer(n));

    std::vector<double> handler, painted;
    QElapsedTimer t;
    for (int n = 0; n < count; ++n) {
        t.start();
        f.Comm1ReceiveData(nullptr, reinterpret_cast<const uint8_t *>(answers[n].constData()),
                           static_cast<quint16>(answers[n].size()));
        handler.push_back(t.nsecsElapsed() / 1000.0);
        app.processEvents();   // the repaint of what changed
        painted.push_back(t.nsecsElapsed() / 1000.0);
    }
    std::printf("answer -> display (platform %s)\n", qPrintable(QGuiApplication::platformName()));
    report("decode + control updates", handler);
    report("... + repaint", painted);
    return f.Memo1->text().isEmpty();
}
