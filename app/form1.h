// The operator's window: every control, the operating state, the serial
// port and the two timers. The handlers live beside it, one file per
// concern: form1_port.cpp, form1_polling.cpp, form1_writing.cpp and
// form1_status.cpp.
#pragma once

#include "app/operating_state.h"
#include "protocol/decoder.h"
#include "protocol/frame.h"
#include "protocol/write_cycle.h"

#include <QHash>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class TComm;

// A lamp is two pictures on one spot: lit shows the first, unlit the second.
struct Lamp {
    QLabel *lit = nullptr;
    QLabel *unlit = nullptr;
    void light();
    void darken();
    bool isLit() const;
    // For a screen reader: the picture shown is the lamp, by this name, and
    // its description says "lit" or "unlit".
    void setAccessibleName(const QString &name);
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // fuzz/fuzz_receive.cpp checks that a receive never writes past S into
    // the members that follow it: it compares the bytes from the end of S to
    // the end of Scroller. Keep S first and Scroller last of this block.
    OperatingState S;

    // Controls, by their names in the window.
    QLineEdit *Memo1, *Memo2, *Memo3, *Memo4, *Memo5, *Memo6, *Memo7, *Memo8, *Memo9, *Memo10,
        *Memo11, *Memo12, *Memo13, *Memo14, *Memo15, *Memo16, *Memo17, *Memo20;
    QComboBox *ComboBox1, *ComboBox2, *ComboBox3, *ComboBox4, *ComboBox5, *ComboBox7, *ComboBox9,
        *ComboBox10;
    QPushButton *Button1, *Button2, *Button3;
    QLabel *Label27;
    QProgressBar *ProgressBar1;
    Lamp PortLamp, LinkLamp, LowAlarmLamp, HighAlarmLamp;
    QTimer *Timer1, *Timer2;
    TComm *Comm1;
    QScrollArea *Scroller;

    // The way out to the line: every request the window sends goes through
    // transmit, and the pause after a poll through pause. By default the
    // port and a sleep of the window's thread; a fuzzer or tool plugs in
    // its own.
    std::function<void(const uint8_t *bytes, size_t count)> transmit;
    std::function<void(int ms)> pause;

    QWidget *control(const QString &name) const { return controls.value(name); }

    void FormCreate();

    // app/form1_port.cpp
    void ComboBox1Change();
    void ComboBox2Change();
    void ComboBox3Change();
    void Button1Click();
    // A gateway's connect, begun by Button1Click, failed.
    void Comm1OpenFailed();

    // app/form1_polling.cpp
    void Button3Click();
    void Timer1Timer();
    void Comm1ReceiveData(QObject *Sender, const uint8_t *Buffer, quint16 BufferLength);

    // app/form1_writing.cpp
    void ComboBox4Change();
    void ComboBox7Change();
    void ComboBox9Change();
    void ComboBox10Change();
    void Memo20KeyPress(QObject *Sender, QChar &Key);
    void Button2Click();
    void SendPendingWrite();
    void HandleAcknowledgement(size_t chunkLength);
    void WriteCutShort(const acm::CutShort &cut);
    acm::Frame PendingWriteRequest() const;

    // app/form1_status.cpp
    void Timer2Timer();

    // Shared by the handlers.
    uint8_t address() const;
    void send(const acm::Frame &request);
    void showDefaults();
    static void setText(QLineEdit *edit, const QString &text);
    static void setEditText(QComboBox *box, const QString &text);
    static QChar decimalSeparator();

signals:
    // Where readings go besides the display (acmeter --record, the trend,
    // each connected by the program's entry): each good poll answer as the
    // window decoded it for its own controls, with its decimal separator.
    void answered(const acm::Reading &reading);
    // The watchdog's verdict that the link is lost.
    void linkLost();
    // A split write cut short (protocol/write_cycle.h): the setting's first
    // register and, when the window had read its old value, the value the
    // meter now holds. Said on acmeter.write as well.
    void writeCutShort(int reg, std::optional<int32_t> held);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildLayout();
    void connectHandlers();
    QHash<QString, QWidget *> controls;
    bool shownOnce = false;

    // Each read-back field and the raw value its text was made from: a
    // setting repeats in every answer and need not be formatted again.
    struct RowShown {
        QLineEdit *field = nullptr;
        int32_t raw = 0;
        int context = -1;   // whatever else went into the text; -1: nothing shown yet
        QString text;
    };
    std::vector<RowShown> settingShown;   // settingRows() order
    std::vector<int> settingOrder;        // the order the fields are filled in
    RowShown valueShown;
    void showReading(const acm::Reading &reading);

    // The parameter write in flight; its record is S's write fields.
    acm::WriteCycle writeCycle{S};
    void showRow(RowShown &shown, int32_t raw, int context, const auto &format);
};

// Before the application object: Qt's own event dispatcher rather than
// GLib's, unless the environment says otherwise.
void preferQtEventDispatcher();

// The message box the operator sees; its text is shown as plain text.
void showMessage(QWidget *parent, const QString &text);

// Font families the window asks for by name, mapped to what the system has.
void installFontSubstitutions();
