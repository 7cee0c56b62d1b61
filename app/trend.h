// The trend window: the measured value against time, live from the answers
// the window decodes or from a recording, with the alarm limits as read
// back, the time in alarm shaded, the link's losses as gaps and the meter's
// conditions (Acder, Disph, Displ) marked. A second top-level window beside
// Form1; Form1 itself is left as designed, and knows nothing of it
// (app/trend_wiring.h feeds it). What is drawn is worked out in
// app/trend_model.h and put into series by app/trend_chart.h; this is the
// window around them: spans, pause, the pointer, files.
#pragma once

#include "app/trend_model.h"

#include <QMainWindow>

#include <memory>
#include <vector>

class QAction;
class QChart;
class QChartView;
class QLabel;
class QProgressBar;
class QScrollBar;
class QTimer;
class RecordingLoader;
class TrendChart;

class TrendWindow : public QMainWindow {
    Q_OBJECT
public:
    // The spans the operator picks from; All only for a recording.
    enum Span { Minute, TenMinutes, Hour, All };

    explicit TrendWindow(QWidget *parent = nullptr);
    ~TrendWindow() override;

    // Live: a good answer's point, and the watchdog's verdict that the link
    // is lost (the gap lasts until the next answer).
    void addPoint(const acm::TrendPoint &p);
    void linkLost(int64_t ms);

    // Reads a recording off the window's thread and shows it when read; a
    // path that is not a regular file is refused at once.
    void openRecording(const QString &path);
    bool loading() const;
    void showLive();   // back from a recording to the live points

    void setSpan(Span span);
    Span span() const { return span_; }
    void setFollowing(bool follow);
    bool following() const { return follow_; }
    // PNG or SVG by the file name's suffix; false when it cannot be written.
    bool savePicture(const QString &path);

    // The decimal separator of the main window, for the value under the pointer.
    void setDecimalSeparator(QChar c) { separator = c; }

    // Draws now what a tick would draw: the view worked out, then shown.
    void redraw();
    QChart *chart() const;
    QChartView *chartView() const { return view; }
    QString pointerText() const;   // the value and time under the pointer
    QString fileText() const;      // what the recording's line says
    const TrendRing &ring() const { return live.ring(); }
    const std::vector<acm::TrendPoint> &recording() const { return recorded; }
    bool showingRecording() const { return showingFile; }

    // Puts the window beside `other`, on the same screen when it fits.
    void placeBeside(const QWidget *other);

signals:
    void recordingShown();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildWindow();
    void buildMenus();
    void retickInterval();
    void pointerAt(const QPoint &viewPos);
    void recordingRead();
    void saveAs();
    void openFile();
    TrendPoints points() const;
    void viewRange(int64_t *from, int64_t *to) const;
    void updateScroll();

    LiveTrend live;
    std::vector<acm::TrendPoint> recorded;
    bool showingFile = false;
    QString fileName;
    size_t fileSkipped = 0, fileRows = 0;

    Span span_ = TenMinutes;
    bool follow_ = true;
    int64_t pausedEnd = 0;   // the view's end while paused
    int64_t shownEnd = 0;    // the end of the view last drawn
    QChar separator = QLatin1Char('.');

    std::unique_ptr<TrendChart> drawing;
    QChartView *view = nullptr;
    QScrollBar *scroll = nullptr;
    QLabel *pointerLabel = nullptr, *fileLabel = nullptr;
    QProgressBar *progress = nullptr;
    QTimer *tick = nullptr, *progressTick = nullptr;
    QAction *spanActions[4] = {};
    QAction *followAction = nullptr, *liveAction = nullptr;
    QString pointer;

    std::unique_ptr<RecordingLoader> loader;   // the recording being read
};
