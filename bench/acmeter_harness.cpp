// acmeter's own window and code, driven without clicks: opens PORT, starts
// polling, runs the event loop for SECONDS and, with --stamps, writes one
// line per answer chunk delivered to the window (see stamps.h).
//
// The stamp is taken by a slot connected after the window's own receive
// handler, so it runs once every control has its new value. The simulator
// logs requests on the same clock, which gives the wire-to-display time;
// the read time splits it into the way in and the end-of-chunk wait.
//
//   acmeter_harness PORT SECONDS [--stamps FILE] [--at X,Y] [--paints FILE]
//                   [--counts FILE] [--writes S] [--record FILE]
//   acmeter_harness --print-layout
//     --print-layout prints "NAME X Y" for every control: its centre in the
//                    window as shown (scrolled by 3), where bench.sh clicks
//     --at X,Y       moves the window, so that several can run side by side
//     --paints FILE  counts paint events per widget and writes them to FILE
//     --counts FILE  writes how the link looked to the window (see LinkWatch)
//     --writes S     every S seconds, writes a setting through the window's
//                    own handlers, as an operator would
//     --record FILE  records to FILE as acmeter --record does
#include "app/form1.h"
#include "app/recorder.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "serial/comm.h"
#include "stamps.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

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

// How the link looked to the window, for a run against a meter that answers
// every request well: each chunk is a good answer, an echo of a write, or
// something that put the link lamp out (a split or broken answer); the
// watchdog's firings and answers run together are counted too. With --writes, settings are written
// through the window's own handlers and the answers that follow are checked
// for the value written.
//
// Its slots are connected after the window's, so they see the state each
// handler left. The write cycle changes only in the receive handler, the
// status tick and Button2, all watched here, so `pending` mirrors what the
// window had before each chunk.
class LinkWatch : public QObject {
public:
    explicit LinkWatch(TForm1 &window) : w(window)
    {
        connect(w.Comm1, &TComm::ReceiveData, this, &LinkWatch::afterChunk);
        connect(w.Timer2, &QTimer::timeout, this, &LinkWatch::afterTick);
        connect(&writer, &QTimer::timeout, this, &LinkWatch::write);
    }

    void writeEvery(int seconds) { writer.start(seconds * 1000); }
    // The run ended between a write's echo and the answer that shows it.
    void finish()
    {
        if (awaiting)
            ++counts[QStringLiteral("writes awaiting read-back")];
    }

    QMap<QString, long> counts;

private:
    void afterChunk(QObject *, const uint8_t *buffer, quint16 length)
    {
        ++counts[QStringLiteral("chunks")];
        // Two answers run together when the next one starts within the
        // 100 ms gap: the window takes the first and the second is lost.
        if (length > acm::AnswerLength)
            ++counts[QStringLiteral("chunks longer than an answer")];
        if (pending) {
            // The answer to a poll sent just before the write began is
            // passed over by design; it is no echo.
            if (acm::pollAnswerGood(buffer, length, length))
                ++counts[QStringLiteral("answers passed over during a write")];
            else if (length == acm::FrameLength)
                ++counts[QStringLiteral("echoes")];
            else
                ++counts[QStringLiteral("other chunks during a write")];
            if (!w.S.WritePending) {
                ++counts[QStringLiteral("writes completed")];
                awaiting = true;
            }
        } else if (acm::pollAnswerGood(buffer, length, length)) {
            ++counts[QStringLiteral("good answers")];
            if (awaiting) {
                awaiting = false;
                const bool same = acm::readRegister(buffer, row->reg, row->read) == expected;
                ++counts[same ? QStringLiteral("writes confirmed")
                              : QStringLiteral("writes read back different")];
            }
        } else {
            // The window put the link lamp out on this chunk.
            ++counts[QStringLiteral("lamp out on a bad chunk")];
            ++counts[QStringLiteral("bad chunk of %1 bytes").arg(length)];
            // An answer begins in this chunk but does not end in it: the
            // first part of a split answer.
            static const uint8_t header[] = {1, 3, 2 * acm::RegisterCount};
            for (int k = std::max(0, length - acm::AnswerLength + 1); k + 3 <= length; ++k)
                if (!std::memcmp(buffer + k, header, sizeof header)) {
                    ++counts[QStringLiteral("answers split")];
                    break;
                }
        }
        pending = w.S.WritePending;
    }

    void afterTick()
    {
        if (w.S.SilenceTicks == 11)
            ++counts[QStringLiteral("watchdog fired")];
        if (pending && !w.S.WritePending)
            ++counts[QStringLiteral("writes abandoned")];
        pending = w.S.WritePending;
    }

    // Alternates a single and a split setting between two values each:
    // HI.DEL 1.0 / 1.5 s, AL-HL 80.0 / 80.5.
    void write()
    {
        ++counts[QStringLiteral("writes due")];
        if (pending || awaiting || w.S.LinkGood != 1) {
            ++counts[QStringLiteral("writes skipped")];
            return;
        }
        static const struct {
            const char *selector;
            const char *text[2];
        } plan[] = {{"HI.DEL", {"1.5", "1"}}, {"AL-HL", {"80.5", "80"}}};
        const auto &p = plan[n % 2];
        const QString text = QString::fromLatin1(p.text[n / 2 % 2]);
        ++n;
        w.ComboBox4->setCurrentIndex(w.ComboBox4->findText(QString::fromLatin1(p.selector)));
        row = acm::rowForCode(w.S.SelectedParameter);
        for (QChar c : text) {
            const int key =
                c == QLatin1Char('.') ? Qt::Key_Period : Qt::Key_0 + (c.unicode() - '0');
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
            QApplication::sendEvent(w.Memo20, &press);
        }
        w.Button2->click();
        if (!w.S.WritePending || !row) {
            ++counts[QStringLiteral("writes refused")];
            return;
        }
        ++counts[QStringLiteral("writes started")];
        expected = int32_t(text.toDouble() * row->scale + (text.toDouble() < 0 ? -0.5 : 0.5));
        pending = w.S.WritePending;
    }

    TForm1 &w;
    QTimer writer;
    uint8_t pending = 0;
    bool awaiting = false;   // a completed write, not yet read back
    const acm::RegisterRow *row = nullptr;
    int32_t expected = 0;
    long n = 0;
};

}   // namespace

int main(int argc, char **argv)
{
    preferQtEventDispatcher();   // as acmeter itself
    QApplication app(argc, argv);
    if (argc == 2 && !std::strcmp(argv[1], "--print-layout")) {
        // Where each control's centre is in the window, scrolled as shown:
        // the bench clicks there, so a layout change moves its clicks too.
        TForm1 f;
        f.show();
        QCoreApplication::processEvents();
        for (const QWidget *w : f.findChildren<QWidget *>()) {
            if (w->objectName().isEmpty() || !w->isVisibleTo(&f))
                continue;
            const QPoint centre = w->mapTo(&f, w->rect().center());
            std::printf("%s %d %d\n", qPrintable(w->objectName()), centre.x(), centre.y());
        }
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: acmeter_harness PORT SECONDS [--stamps FILE] [--at X,Y] "
                     "[--paints FILE] [--counts FILE] [--writes S] [--record FILE]\n"
                     "       acmeter_harness --print-layout\n");
        return 2;
    }
    const QString port = QString::fromLocal8Bit(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const char *stampFile = nullptr;
    const char *at = nullptr;
    const char *paintFile = nullptr;
    const char *countFile = nullptr;
    const char *recordFile = nullptr;
    int writeSeconds = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--paints"))
            paintFile = argv[i + 1];
        else if (!std::strcmp(argv[i], "--stamps"))
            stampFile = argv[i + 1];
        else if (!std::strcmp(argv[i], "--at"))
            at = argv[i + 1];
        else if (!std::strcmp(argv[i], "--counts"))
            countFile = argv[i + 1];
        else if (!std::strcmp(argv[i], "--writes"))
            writeSeconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--record"))
            recordFile = argv[i + 1];
    }

    // A port that cannot open would stop here in a modal message box; a
    // gateway's name (tcp://) has no file to look for.
    if (!port.contains(QLatin1String("://")) && !QFileInfo::exists(TComm::devicePath(port))) {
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
    // As acmeter --record: the recording's cost is measured with the rest.
    std::unique_ptr<Recorder> recorder;
    if (recordFile) {
        QString why;
        recorder = Recorder::open(QString::fromLocal8Bit(recordFile), &why);
        if (!recorder) {
            std::fprintf(stderr, "acmeter_harness: %s\n", qPrintable(why));
            return 2;
        }
        QObject::connect(&f, &TForm1::answered,
                         [&recorder](const acm::Reading &reading) { recorder->answer(reading); });
        QObject::connect(&f, &TForm1::linkLost, [&recorder] { recorder->linkLost(); });
    }
    std::vector<Stamp> stamps;
    reserveStamps(stamps, seconds);
    PaintWatch watch(f.Memo1, stamps);
    // Connected after the window's own handler: runs once it has finished.
    QObject::connect(f.Comm1, &TComm::ReceiveData, [&] { watch.stamp(f.Comm1->lastBytesRead()); });
    LinkWatch link(f);

    // What an operator does: type the port, open it, press START.
    f.ComboBox1->setEditText(port);
    f.Button1->click();
    if (!f.Comm1->isStarted()) {
        std::fprintf(stderr, "acmeter_harness: cannot open %s\n", argv[1]);
        return 1;
    }
    f.Button3->click();
    if (writeSeconds > 0)
        link.writeEvery(writeSeconds);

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
    link.finish();
    if (countFile && !writeCounts(countFile, link.counts))
        return 1;
    if (stampFile && !writeStamps(stampFile, stamps))
        return 1;
    return stamps.empty() ? 1 : 0;
}
