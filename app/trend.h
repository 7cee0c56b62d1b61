// The trend window: the measured value against time, live from the answers
// the window decodes or from a recording, with the alarm limits as read
// back, the time in alarm shaded, the link's losses as gaps and the meter's
// conditions (Acder, Disph, Displ) marked. A second top-level window beside
// Form1; Form1 itself is left as designed.
#pragma once

#include "protocol/recording_csv.h"

#include <QMainWindow>
#include <QPointF>

#include <atomic>
#include <memory>
#include <vector>

class QActionGroup;
class QChart;
class QChartView;
class QCategoryAxis;
class QLabel;
class QLineSeries;
class QAbstractSeries;
class QAreaSeries;
class QProgressBar;
class QScatterSeries;
class QScrollBar;
class QThread;
class QTimer;
class QValueAxis;
class TForm1;
class QAction;

// The last hour of live points, oldest first, in a fixed ring: an hour of
// answers every 200 ms.
class TrendRing {
public:
    static constexpr size_t Capacity = 18000;
    TrendRing();
    void push(const acm::TrendPoint &p);
    size_t size() const { return count; }
    const acm::TrendPoint &operator[](size_t k) const { return buf[(head + k) % Capacity]; }

private:
    std::vector<acm::TrendPoint> buf;
    size_t head = 0, count = 0;
};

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

    // Reads a recording off the window's thread and shows it when read.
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

    // Draws now what a tick would draw.
    void redraw();
    QChart *chart() const { return chart_; }
    QChartView *chartView() const { return view; }
    QString pointerText() const;   // the value and time under the pointer
    QString fileText() const;      // what the recording's line says
    const TrendRing &ring() const { return live; }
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
    void buildChart();
    void buildMenus();
    void retickInterval();
    void pointerAt(const QPoint &viewPos);
    void recordingRead();
    void saveAs();
    void openFile();
    size_t pointCount() const;
    const acm::TrendPoint &point(size_t k) const;
    size_t firstAtOrAfter(int64_t ms) const;
    void viewRange(int64_t *from, int64_t *to) const;
    void updateScroll();
    void drawValues(size_t meter, uint8_t address, bool several,
                    std::vector<std::vector<QPointF>> &stretches, double columnMs);
    void settleLegend();
    void setTimeRange(int64_t from, int64_t to);

    TrendRing live;
    std::vector<acm::TrendPoint> recorded;
    bool showingFile = false;
    QString fileName;
    size_t fileSkipped = 0, fileRows = 0;
    uint8_t lastAddress = 0;
    bool anyAnswer = false;

    Span span_ = TenMinutes;
    bool follow_ = true;
    int64_t pausedEnd = 0;   // the view's end while paused
    int64_t shownEnd = 0;    // the end of the view last drawn
    QChar separator = QLatin1Char('.');

    QChart *chart_ = nullptr;
    QChartView *view = nullptr;
    // Time as milliseconds since 1970, labelled at round times only.
    QCategoryAxis *timeAxis = nullptr;
    std::vector<int64_t> timeTicks;   // of the labels now on it
    QValueAxis *valueAxis = nullptr;
    // The value of each meter drawn (in the order met in the view): at most
    // StretchSeries lines, however many gaps, and the stretches too short
    // for a line as points.
    static constexpr size_t StretchSeries = 8;
    struct ValueSeries {
        std::vector<QLineSeries *> lines;
        QScatterSeries *dots = nullptr;
    };
    std::vector<ValueSeries> values;
    std::vector<QAbstractSeries *> inLegend;   // of the last redraw
    std::vector<QLineSeries *> limits;         // AL-HI, AL-lo per address: 2k, 2k+1
    QAreaSeries *highShade = nullptr, *lowShade = nullptr, *lostShade = nullptr;
    QLineSeries *highUpper = nullptr, *lowUpper = nullptr, *lostUpper = nullptr;
    QLineSeries *shadeBase = nullptr;
    QScatterSeries *marks[3] = {};   // Acder, Disph, Displ
    QScrollBar *scroll = nullptr;
    QLabel *pointerLabel = nullptr, *fileLabel = nullptr;
    QProgressBar *progress = nullptr;
    QTimer *tick = nullptr, *progressTick = nullptr;
    QAction *spanActions[4] = {};
    QAction *followAction = nullptr, *liveAction = nullptr;
    QString pointer;

    // The recording being read, shared with its thread.
    struct Load {
        std::atomic<uint64_t> done{0}, total{0};
        std::atomic<bool> cancel{false};
        acm::Recording result;
        QString path;
    };
    std::shared_ptr<Load> load;
    QThread *reader = nullptr;
};

// Form1's side: the trend window of this form, made and wired on first use
// (the form's answered and linkLost hooks feed it from then on).
TrendWindow *openTrend(TForm1 &form);
// Memo1's context menu: the field's own items and the trend.
void showMeasuredValueMenu(TForm1 &form, const QPoint &pos);
