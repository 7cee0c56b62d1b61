// acmeter's own window and code, driven without clicks: opens PORT, starts
// polling, runs the event loop for SECONDS and, with --stamps, writes one
// line per answer chunk delivered to the window:
//
//   <CLOCK_MONOTONIC us, window handler done> <us, value field painted, or -1>
//   <us, last bytes of the chunk read from the port>
//
// The stamp is taken by a slot connected after the window's own receive
// handler, so it runs once every control has its new value. The simulator
// logs requests on the same clock, which gives the wire-to-display time;
// the read time splits it into the way in and the end-of-chunk wait.
//
//   acmeter_harness PORT SECONDS [--stamps FILE] [--at X,Y] [--paints FILE]
//     --at X,Y  moves the window, so that several can run side by side
//     --paints FILE  counts paint events per widget and writes them to FILE
#include "app/form1.h"
#include "serial/comm.h"
#include "tests/support/clock.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Stamp {
    long long handled;
    long long painted;
    long long read;
};

// Notes when the value field paints its new text. The progress bar repaints
// synchronously, so that paint may come inside the window's handler, before
// the stamp is taken.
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

// Counts paint events per widget: which parts of the window repaint, and
// how often, while it polls.
class PaintCount : public QObject {
public:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++counts[QString::fromLatin1(o->metaObject()->className()) + QLatin1Char(' ') +
                     o->objectName()];
        return false;
    }
    QMap<QString, int> counts;
};

}   // namespace

int main(int argc, char **argv)
{
    preferQtEventDispatcher();   // as acmeter itself
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: acmeter_harness PORT SECONDS [--stamps FILE] [--at X,Y] [--paints FILE]\n");
        return 2;
    }
    const QString port = QString::fromLocal8Bit(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const char *stampFile = nullptr;
    const char *at = nullptr;
    const char *paintFile = nullptr;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--paints"))
            paintFile = argv[i + 1];
        else if (!std::strcmp(argv[i], "--stamps"))
            stampFile = argv[i + 1];
        else if (!std::strcmp(argv[i], "--at"))
            at = argv[i + 1];
    }

    // A port that cannot open would stop here in a modal message box.
    if (!QFileInfo::exists(TComm::devicePath(port))) {
        std::fprintf(stderr, "acmeter_harness: no such port %s\n", argv[1]);
        return 1;
    }
    TForm1 f;
    if (at) {
        const QStringList xy = QString::fromLocal8Bit(at).split(QLatin1Char(','));
        if (xy.size() == 2)
            f.move(xy[0].toInt(), xy[1].toInt());
    }
    f.show();
    std::vector<Stamp> stamps;
    stamps.reserve(size_t(seconds) * 6 + 16);
    // Touch the whole reserve now: the window's RSS is watched over long
    // runs, and the stamps must not be what grows.
    std::memset(static_cast<void *>(stamps.data()), 0, stamps.capacity() * sizeof(Stamp));
    PaintWatch watch(f.Memo1, stamps);
    // Connected after the window's own handler: runs once it has finished.
    std::atomic<long long> lastRead{-1};
    QObject::connect(f.Comm1, &TComm::ReceiveData, [&] { watch.stamp(lastRead); });
    // readyRead is emitted on the port's own thread.
    QObject::connect(&f.Comm1->serialPort(), &QSerialPort::readyRead,
                     [&] { lastRead = monotonicUs(); });

    // What an operator does: type the port, open it, press START.
    f.ComboBox1->setEditText(port);
    f.Button1->click();
    if (!f.Comm1->isStarted()) {
        std::fprintf(stderr, "acmeter_harness: cannot open %s\n", argv[1]);
        return 1;
    }
    f.Button3->click();

    PaintCount paints;
    if (paintFile)
        app.installEventFilter(&paints);

    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();

    if (paintFile) {
        FILE *out = std::fopen(paintFile, "w");
        if (!out)
            return 1;
        for (auto it = paints.counts.cbegin(); it != paints.counts.cend(); ++it)
            std::fprintf(out, "%6d %s\n", it.value(), qPrintable(it.key()));
        std::fclose(out);
    }

    if (stampFile) {
        FILE *out = std::fopen(stampFile, "w");
        if (!out)
            return 1;
        for (const Stamp &s : stamps)
            std::fprintf(out, "%lld %lld %lld\n", s.handled, s.painted, s.read);
        std::fclose(out);
    }
    return stamps.empty() ? 1 : 0;
}
