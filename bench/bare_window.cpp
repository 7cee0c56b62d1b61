// The anchor for acmeter's own cost: the least a Qt Widgets program can do
// to show a meter's answer five times a second. No serial port, no
// protocol, no scroll area or panels: one 870x702 window with 17 line
// edits, a progress bar and four lamps of two pictures each, fed by the
// same 20 s triangle the simulator produces.
//
// Every 200 ms all 17 texts are assigned (only changed ones repaint, as any
// careful program does), the value and the bar move and the link lamp
// lights; every 400 ms the link lamp goes dark and the alarm lamps follow
// the value. That is the visible work acmeter does per answer.
//
// With --idle nothing changes on screen: only a 400 ms and a 1 s timer
// run, as a window whose meter is gone still runs its status tick and its
// once-a-second retry. That is the floor for acmeter with its device unplugged.
//
//   bare_window [--at X,Y] [--changing N] [--idle]
//     --at X,Y      window position (default 287,15, where acmeter opens)
//     --changing N  how many of the texts take a new value on every tick
//                   (default 1: the measured value, as with a live meter)
//     --idle        the two timers only
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

QPixmap lampPicture(const QColor &c)
{
    QPixmap p(33, 33);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setBrush(c);
    g.setPen(QPen(Qt::black, 2));
    g.drawEllipse(3, 3, 27, 27);
    return p;
}

struct Lamp {
    QLabel *lit, *unlit;
    void set(bool on)
    {
        // Same order as a two-picture lamp: hide one, show the other.
        (on ? unlit : lit)->hide();
        (on ? lit : unlit)->show();
    }
};

class Bare : public QWidget {
public:
    Bare(int changing, bool idle) : changing(changing)
    {
        setWindowTitle(QStringLiteral("bare"));
        resize(870, 702);
        QFont lcd(QStringLiteral("DSEG7 Classic"));
        lcd.setStretch(66);
        for (int i = 0; i < 17; ++i) {
            auto *e = new QLineEdit(this);
            e->setReadOnly(true);
            e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            QFont f = lcd;
            f.setPixelSize(i == 0 ? 35 : 21);
            e->setFont(f);
            if (i == 0)
                e->setGeometry(128, 48, 121, 41);
            else
                e->setGeometry(88 + (i - 1) / 9 * 344, 240 + (i - 1) % 9 * 40, 73, 25);
            edits.push_back(e);
        }
        bar = new QProgressBar(this);
        bar->setRange(0, 100);
        bar->setTextVisible(false);
        bar->setGeometry(376, 64, 201, 25);
        const QPixmap on = lampPicture(Qt::green), off = lampPicture(Qt::darkGray);
        const QPoint spots[] = {{744, 190}, {136, 182}, {344, 174}, {448, 174}};
        for (int i = 0; i < 4; ++i) {
            Lamp l{new QLabel(this), new QLabel(this)};
            l.lit->setPixmap(on);
            l.unlit->setPixmap(off);
            l.lit->setGeometry(QRect(spots[i], QSize(33, 33)));
            l.unlit->setGeometry(QRect(spots[i], QSize(33, 33)));
            l.set(false);
            lamps.push_back(l);
        }
        lamps[0].set(true);   // the port lamp: open for the whole run
        clock.start();

        fast.setTimerType(Qt::PreciseTimer);
        slow.setTimerType(Qt::PreciseTimer);
        if (idle) {
            connect(&slow, &QTimer::timeout, this, [this] { ++n; });
            connect(&fast, &QTimer::timeout, this, [this] { ++n; });
            slow.start(400);
            fast.start(1000);
            return;
        }
        connect(&fast, &QTimer::timeout, this, &Bare::answer);
        connect(&slow, &QTimer::timeout, this, &Bare::tick);
        fast.start(200);
        slow.start(400);
    }

private:
    // The simulator's value: 2..98 % of 100 A over a 20 s triangle, tenths.
    int value() const
    {
        const double x = std::fmod(clock.elapsed() / 20000.0 + 0.25, 1.0);
        const double tri = x < 0.5 ? 4 * x - 1 : 3 - 4 * x;
        return int(1000 * (0.5 + 0.48 * tri));
    }

    static void put(QLineEdit *e, const QString &t)
    {
        if (e->text() != t)
            e->setText(t);
    }

    void answer()
    {
        const int v = value();
        ++n;
        for (int i = 0; i < int(edits.size()); ++i) {
            if (i == 0)
                put(edits[i], QString::number(v / 10.0, 'f', 1));
            else if (i < changing)
                put(edits[i], QString::number((n * 7 + i * 13) % 1000 / 10.0, 'f', 1));
            else
                put(edits[i], QString::number(i * 10));
        }
        const int position = (40 + v * 160 / 1000) * 10 / 20;
        if (bar->value() != position)
            bar->setValue(position);
        alarm = v > 800 ? 2 : (v < 100 ? 1 : 0);
        lamps[1].set(true);
    }

    void tick()
    {
        lamps[1].set(false);
        lamps[2].set(alarm == 1);
        lamps[3].set(alarm == 2);
    }

    int changing;
    long n = 0;
    int alarm = 0;
    std::vector<QLineEdit *> edits;
    QProgressBar *bar;
    std::vector<Lamp> lamps;
    QTimer fast, slow;
    QElapsedTimer clock;
};

}   // namespace

int main(int argc, char **argv)
{
    // The same event dispatcher as acmeter, so that the ratio compares the
    // work and not the choice of loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    QPoint at(287, 15);
    int changing = 1;
    bool idle = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--idle")) {
            idle = true;
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--at")) {
            const QStringList xy = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','));
            if (xy.size() == 2)
                at = QPoint(xy[0].toInt(), xy[1].toInt());
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--changing")) {
            changing = std::atoi(argv[++i]);
        }
    }
    Bare w(changing, idle);
    w.move(at);
    w.show();
    return app.exec();
}
