#include "app/trend.h"

#include "app/trend_chart.h"
#include "app/trend_file.h"
#include "app/trend_texts.h"
#include "protocol/register_map.h"

#include <QActionGroup>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QSvgGenerator>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t SpanMs[] = {60'000, 600'000, 3'600'000, 0};

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}   // namespace

TrendWindow::TrendWindow(QWidget *parent) : QMainWindow(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Trend"));
    setWindowTitle(TrendTitleText);
    // Closed, it is gone, and with it its points and its place among the
    // window's listeners; opened again, it starts anew.
    setAttribute(Qt::WA_DeleteOnClose);
    // A window of its own that still takes Form1's font and design palette.
    setAttribute(Qt::WA_WindowPropagation);
    if (parent) {
        setPalette(parent->palette());
        setFont(parent->font());
    }
    buildWindow();
    buildMenus();

    tick = new QTimer(this);
    tick->setTimerType(Qt::CoarseTimer);
    connect(tick, &QTimer::timeout, this, &TrendWindow::redraw);
    progressTick = new QTimer(this);
    progressTick->setInterval(100);
    connect(progressTick, &QTimer::timeout, this, [this] {
        if (loader)
            progress->setValue(loader->percent());
    });
    resize(760, 520);
    retickInterval();
}

// The recording being read is given up (RecordingLoader: never waited on).
TrendWindow::~TrendWindow() = default;

void TrendWindow::buildWindow()
{
    drawing = std::make_unique<TrendChart>(font());
    view = new QChartView(drawing->chart());
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(360, 240);
    view->viewport()->setMouseTracking(true);
    view->viewport()->installEventFilter(this);

    scroll = new QScrollBar(Qt::Horizontal);
    scroll->setEnabled(false);
    connect(scroll, &QScrollBar::sliderMoved, this, [this](int seconds) {
        setFollowing(false);
        pausedEnd = int64_t(seconds) * 1000;
        redraw();
    });

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view, 1);
    layout->addWidget(scroll);
    setCentralWidget(central);

    pointerLabel = new QLabel;
    pointerLabel->setObjectName(QStringLiteral("pointer"));
    fileLabel = new QLabel;
    fileLabel->setObjectName(QStringLiteral("file"));
    progress = new QProgressBar;
    progress->setRange(0, 100);
    progress->setMaximumWidth(160);
    progress->hide();
    statusBar()->addWidget(pointerLabel, 1);
    statusBar()->addPermanentWidget(fileLabel);
    statusBar()->addPermanentWidget(progress);
}

void TrendWindow::buildMenus()
{
    QMenu *file = menuBar()->addMenu(FileMenuText);
    file->addAction(OpenText, this, &TrendWindow::openFile);
    file->addAction(SaveText, this, &TrendWindow::saveAs);
    file->addSeparator();
    file->addAction(CloseText, this, &QWidget::close);

    QToolBar *bar = addToolBar(TrendTitleText);
    bar->setMovable(false);
    auto *group = new QActionGroup(this);
    for (int k = 0; k < 4; ++k) {
        spanActions[k] = bar->addAction(SpanTexts[k]);
        spanActions[k]->setCheckable(true);
        group->addAction(spanActions[k]);
        connect(spanActions[k], &QAction::triggered, this, [this, k] { setSpan(Span(k)); });
    }
    spanActions[All]->setVisible(false);
    spanActions[span_]->setChecked(true);
    bar->addSeparator();
    followAction = bar->addAction(PauseText);
    connect(followAction, &QAction::triggered, this, [this] { setFollowing(!follow_); });
    liveAction = bar->addAction(LiveText);
    liveAction->setVisible(false);
    connect(liveAction, &QAction::triggered, this, &TrendWindow::showLive);
}

void TrendWindow::addPoint(const acm::TrendPoint &p)
{
    live.add(p);
}

void TrendWindow::linkLost(int64_t ms)
{
    live.linkLost(ms);
}

QChart *TrendWindow::chart() const
{
    return drawing->chart();
}

TrendPoints TrendWindow::points() const
{
    return showingFile ? TrendPoints(recorded) : TrendPoints(live.ring());
}

void TrendWindow::viewRange(int64_t *from, int64_t *to) const
{
    trendViewRange(points(), showingFile, SpanMs[span_], follow_, pausedEnd, nowMs(), from, to);
}

void TrendWindow::redraw()
{
    int64_t from, to;
    viewRange(&from, &to);
    const int64_t liveEnd = showingFile ? to : std::min(to, nowMs());
    drawing->show(
        trendView(points(), from, to, drawing->plotWidth(), liveEnd, TrendChart::StretchSeries));
    shownEnd = to;
    updateScroll();
}

void TrendWindow::updateScroll()
{
    const TrendPoints all = points();
    const size_t n = all.size();
    if (span_ == All || n == 0) {
        scroll->setEnabled(false);
        return;
    }
    const int64_t first = all[0].ms;
    const int64_t last = showingFile ? all[n - 1].ms : nowMs();
    const int lo = int((first + SpanMs[span_]) / 1000),
              hi = int(std::max(last / 1000, (first + SpanMs[span_]) / 1000));
    QSignalBlocker quiet(scroll);
    scroll->setEnabled(hi > lo);
    scroll->setRange(lo, hi);
    scroll->setPageStep(int(SpanMs[span_] / 1000));
    scroll->setValue(int((follow_ ? last : pausedEnd) / 1000));
}

void TrendWindow::setSpan(Span span)
{
    if (span == All && !showingFile)
        span = TenMinutes;
    span_ = span;   // while paused, the view keeps its end
    if (!spanActions[span]->isChecked())
        spanActions[span]->setChecked(true);
    retickInterval();
    redraw();
}

void TrendWindow::setFollowing(bool follow)
{
    if (!follow && follow_) {
        // Where the picture is, not where the next tick would have moved it.
        int64_t from, to;
        viewRange(&from, &to);
        pausedEnd = shownEnd ? shownEnd : to;
    }
    follow_ = follow;
    followAction->setText(follow ? PauseText : FollowText);
    retickInterval();
    redraw();
}

void TrendWindow::retickInterval()
{
    // Redrawn when the time has moved by about two pixel columns, and no
    // more than five times a second: a redraw costs some 5 ms, and the
    // picture barely changes in less.
    const bool run = isVisible() && follow_ && !showingFile;
    if (!run) {
        tick->stop();
        return;
    }
    const int columns = std::max(100, int(drawing->plotWidth()));
    const int64_t ms =
        std::clamp<int64_t>(2 * SpanMs[span_ == All ? TenMinutes : span_] / columns, 200, 10000);
    if (tick->interval() != ms || !tick->isActive())
        tick->start(int(ms));
}

void TrendWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    redraw();
    retickInterval();
}

void TrendWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    retickInterval();
}

void TrendWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (isVisible()) {
        // The plot area is laid out by the next turn of the event loop.
        QTimer::singleShot(0, this, [this] {
            retickInterval();
            redraw();
        });
    }
}

void TrendWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // The desktop's theme changing must not recolour the chart.
    if (event->type() == QEvent::PaletteChange && parentWidget() &&
        palette() != parentWidget()->palette())
        setPalette(parentWidget()->palette());
}

bool TrendWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view->viewport()) {
        if (event->type() == QEvent::MouseMove)
            pointerAt(static_cast<QMouseEvent *>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave) {
            pointer.clear();
            pointerLabel->clear();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TrendWindow::pointerAt(const QPoint &viewPos)
{
    QChart *c = drawing->chart();
    const TrendPoints all = points();
    const QPointF at = c->mapFromScene(view->mapToScene(viewPos));
    pointer.clear();
    if (c->plotArea().contains(at) && all.size() > 0) {
        const QPointF v = c->mapToValue(at);
        const size_t k = all.firstAtOrAfter(int64_t(v.x()));
        // The nearest point on screen among those around the pointer's time.
        double best = HUGE_VAL;
        const acm::TrendPoint *found = nullptr;
        const size_t from = k > 64 ? k - 64 : 0, to = std::min(all.size(), k + 64);
        for (size_t i = from; i < to; ++i) {
            const acm::TrendPoint &p = all[i];
            if (p.kind == acm::TrendPoint::LinkLost || p.kind == acm::TrendPoint::LinkBack)
                continue;
            const QPointF pos = c->mapToPosition(
                QPointF(double(p.ms), p.kind == acm::TrendPoint::Value ? p.value : v.y()));
            // The time under the pointer first; height only tells meters apart.
            if (std::fabs(pos.x() - at.x()) > 24)
                continue;
            const double d = std::fabs(pos.x() - at.x()) + std::fabs(pos.y() - at.y()) * 0.1;
            if (d < best) {
                best = d;
                found = &p;
            }
        }
        if (found) {
            QString value = found->kind == acm::TrendPoint::Value
                ? QString::fromStdString(acm::displayText(found->value, separator.toLatin1())) +
                    QLatin1Char(' ') + QLatin1Char(found->unit)
                : QLatin1String(MarkNames[found->kind - acm::TrendPoint::Acder]);
            const QString time = QDateTime::fromMSecsSinceEpoch(found->ms).toString(
                QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            pointer = QStringLiteral("%1 %2   %3 %4").arg(TimeText, time, ValueText, value);
            bool several = false;
            for (size_t i = from; i < to && !several; ++i)
                several = all[i].address != found->address;
            if (several || showingFile)
                pointer = AddressText.arg(found->address) + QStringLiteral("   ") + pointer;
        }
    }
    pointerLabel->setText(pointer);
}

QString TrendWindow::pointerText() const
{
    return pointer;
}

QString TrendWindow::fileText() const
{
    return fileLabel->text();
}

void TrendWindow::openRecording(const QString &path)
{
    // A reading still going is given up for the newer one.
    loader.reset();
    const QString name = QFileInfo(path).fileName();
    const acm::FileCheck check = acm::checkRecordingFile(QFile::encodeName(path).toStdString());
    if (!check.readable()) {
        progressTick->stop();
        progress->hide();
        fileLabel->setText(CannotOpenText.arg(name) + BecauseText.arg(refusalText(check)));
        return;
    }
    // Its child as well: one whose signal has been handled and that waits
    // for its deleteLater goes with the window at the latest.
    loader = std::make_unique<RecordingLoader>(path, this);
    connect(loader.get(), &RecordingLoader::finished, this, &TrendWindow::recordingRead);
    fileLabel->setText(ReadingText.arg(name));
    progress->setValue(0);
    progress->show();
    progressTick->start();
}

bool TrendWindow::loading() const
{
    return loader != nullptr;
}

void TrendWindow::recordingRead()
{
    progressTick->stop();
    progress->hide();
    // Its thread is over; the loader goes once this signal of its is done.
    RecordingLoader *done = loader.release();
    done->deleteLater();
    const QString path = done->path();
    const QString name = QFileInfo(path).fileName();
    acm::Recording r = done->takeResult();
    if (!r.error.empty()) {
        fileLabel->setText(CannotOpenText.arg(name) + BecauseText.arg(refusalText(r.file)));
        return;
    }
    recorded = std::move(r.points);
    fileName = path;
    fileRows = r.rows;
    fileSkipped = r.skipped;
    // Said once, with the file: how many rows were not understood.
    QString text = RowsText.arg(name).arg(fileRows);
    if (fileSkipped > 0)
        text += SkippedText.arg(fileSkipped);
    fileLabel->setText(text);
    showingFile = true;
    spanActions[All]->setVisible(true);
    liveAction->setVisible(true);
    follow_ = true;
    followAction->setText(PauseText);
    setSpan(All);
    emit recordingShown();
}

void TrendWindow::showLive()
{
    showingFile = false;
    recorded.clear();
    recorded.shrink_to_fit();
    spanActions[All]->setVisible(false);
    liveAction->setVisible(false);
    fileLabel->clear();
    follow_ = true;
    followAction->setText(PauseText);
    setSpan(TenMinutes);
}

void TrendWindow::openFile()
{
    const QString path = QFileDialog::getOpenFileName(this, OpenText, QString(),
                                                      QStringLiteral("CSV (*.csv);;* (*)"));
    if (!path.isEmpty())
        openRecording(path);
}

void TrendWindow::saveAs()
{
    QString filter;
    QString path =
        QFileDialog::getSaveFileName(this, SaveText, QStringLiteral("trend.png"),
                                     QStringLiteral("PNG (*.png);;SVG (*.svg)"), &filter);
    if (path.isEmpty())
        return;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg"))
        path += filter.startsWith(QLatin1String("SVG")) ? QStringLiteral(".svg")
                                                        : QStringLiteral(".png");
    if (!savePicture(path))
        fileLabel->setText(CannotSaveText.arg(QFileInfo(path).fileName()));
}

bool TrendWindow::savePicture(const QString &path)
{
    if (QFileInfo(path).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0) {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setSize(view->size());
        svg.setViewBox(QRect(QPoint(0, 0), view->size()));
        svg.setTitle(windowTitle());
        QPainter painter;
        if (!painter.begin(&svg))
            return false;
        view->render(&painter);
        return painter.end() && QFileInfo(path).size() > 0;
    }
    // At the screen's scale: a picture taken at 2x is as sharp as the window.
    return view->grab().save(path, "PNG");
}

void TrendWindow::placeBeside(const QWidget *other)
{
    const QRect o = other->frameGeometry();
    const QScreen *screen = other->screen();
    const QRect room = screen ? screen->availableGeometry() : QRect();
    // The window manager's frame: this window's once shown, else the same
    // as the other's.
    const QSize frame = isVisible() ? frameGeometry().size() - size()
                                    : other->frameGeometry().size() - other->size();
    // As tall as the main window, and no larger than the screen.
    QSize want(width(), std::max(o.height() - frame.height(), 400));
    if (room.isValid())
        want = want.boundedTo(room.size() - frame);
    resize(want.expandedTo(minimumSizeHint()));
    const QSize outer = size() + frame;
    // Right of it, else left of it, else as far right as the screen lets it
    // be, over the main window: never off the screen.
    QPoint at(o.right() + 8, o.top());
    if (room.isValid()) {
        if (at.x() + outer.width() - 1 > room.right())
            at.setX(o.left() - 8 - outer.width() >= room.left() ? o.left() - 8 - outer.width()
                                                                : room.right() + 1 - outer.width());
        at.setX(std::max(at.x(), room.left()));
        at.setY(std::max(std::min(at.y(), room.bottom() + 1 - outer.height()), room.top()));
    }
    move(at);
}
