#include "app/form1.h"
#include "protocol/reading.h"

#include "serial/comm.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>

void Lamp::light()
{
    unlit->hide();
    lit->show();
}

void Lamp::darken()
{
    lit->hide();
    unlit->show();
}

bool Lamp::isLit() const
{
    return !lit->isHidden() && unlit->isHidden();
}

void Lamp::setAccessibleName(const QString &name)
{
    // Only the picture shown is on screen for an assistive tool, so each
    // carries the lamp's name and the state it shows; showing the other is
    // the change it is told of.
    lit->setAccessibleName(name);
    lit->setAccessibleDescription(QStringLiteral("lit"));
    unlit->setAccessibleName(name);
    unlit->setAccessibleDescription(QStringLiteral("unlit"));
}

void preferQtEventDispatcher()
{
    // The window and the port each wake five times a second, and GLib's loop
    // costs about a tenth more per wake-up. Nothing here needs GLib.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

void showMessage(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.setTextFormat(Qt::PlainText);   // operator text is never markup
    // A dialog does not take its parent's font or colours: without them the
    // Han text falls back to the Japanese face, and a dark desktop theme
    // draws the box unlike the window.
    if (parent) {
        box.setFont(parent->font());
        box.setPalette(parent->palette());
    }
    box.exec();
}

static void initResources()
{
    // The pictures live in a static library: register them explicitly.
    Q_INIT_RESOURCE(acmeter);
}

// For a screen reader a panel is a group of controls, named by its caption;
// as a plain frame it would pass for a window of its own.
static QAccessibleInterface *panelAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("TPanel"))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Grouping);
    return nullptr;
}

TForm1::TForm1(QWidget *parent) : QWidget(parent)
{
    static bool processReady = false;   // resources, faces, accessibility: once
    if (!processReady) {
        initResources();
        installFontSubstitutions();
        QAccessible::installFactory(panelAccessible);
        processReady = true;
    }
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    buildLayout();

    auto edit = [this](const char *n) {
        return static_cast<QLineEdit *>(controls.value(QLatin1String(n)));
    };
    auto combo = [this](const char *n) {
        return static_cast<QComboBox *>(controls.value(QLatin1String(n)));
    };
    auto button = [this](const char *n) {
        return static_cast<QPushButton *>(controls.value(QLatin1String(n)));
    };
    auto image = [this](const char *n) {
        return static_cast<QLabel *>(controls.value(QLatin1String(n)));
    };
    Memo1 = edit("Memo1");
    Memo2 = edit("Memo2");
    Memo3 = edit("Memo3");
    Memo4 = edit("Memo4");
    Memo5 = edit("Memo5");
    Memo6 = edit("Memo6");
    Memo7 = edit("Memo7");
    Memo8 = edit("Memo8");
    Memo9 = edit("Memo9");
    Memo10 = edit("Memo10");
    Memo11 = edit("Memo11");
    Memo12 = edit("Memo12");
    Memo13 = edit("Memo13");
    Memo14 = edit("Memo14");
    Memo15 = edit("Memo15");
    Memo16 = edit("Memo16");
    Memo17 = edit("Memo17");
    Memo20 = edit("Memo20");
    ComboBox1 = combo("ComboBox1");
    ComboBox2 = combo("ComboBox2");
    ComboBox3 = combo("ComboBox3");
    ComboBox4 = combo("ComboBox4");
    ComboBox5 = combo("ComboBox5");
    ComboBox7 = combo("ComboBox7");
    ComboBox9 = combo("ComboBox9");
    ComboBox10 = combo("ComboBox10");
    Button1 = button("Button1");
    Button2 = button("Button2");
    Button3 = button("Button3");
    Label27 = image("Label27");
    ProgressBar1 = static_cast<QProgressBar *>(controls.value(QStringLiteral("ProgressBar1")));
    PortLamp = {image("Image1"), image("Image2")};
    LinkLamp = {image("Image3"), image("Image4")};
    LowAlarmLamp = {image("Image5"), image("Image6")};
    HighAlarmLamp = {image("Image7"), image("Image8")};
    // Named by their captions; the port lamp has none but its button.
    PortLamp.setAccessibleName(QStringLiteral("打開串口"));
    LinkLamp.setAccessibleName(QStringLiteral("通訊燈"));
    LowAlarmLamp.setAccessibleName(QStringLiteral("下限警報"));
    HighAlarmLamp.setAccessibleName(QStringLiteral("上限警報"));

    Comm1 = new TComm(this);
    Comm1->setObjectName(QStringLiteral("Comm1"));
    transmit = [this](const uint8_t *bytes, size_t count) {
        Comm1->WriteCommData(reinterpret_cast<const char *>(bytes), static_cast<quint16>(count));
    };
    // A poll that never went out (the device is gone, or the open failed)
    // has no answer to wait for: without the sleep the window's thread wakes
    // half as often while the adapter looks for the device again.
    pause = [this](int ms) {
        if (Comm1->deviceOpen())
            QThread::msleep(ms);
    };
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    // The poll period is what the meter sees: the default coarse timer
    // wanders by 5%.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer2->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(200);
    Timer2->setInterval(400);

    // The design's client area: the content is 3 px taller, so the window
    // starts with a vertical scroll bar scrolled by 3.
    resize(870, 702);
    move(287, 15);

    writeCycle.cutShort = [this](const acm::CutShort &cut) { WriteCutShort(cut); };
    connectHandlers();
    FormCreate();
    Timer1->start();
    Timer2->start();
}

TForm1::~TForm1() = default;

void TForm1::connectHandlers()
{
    connect(ComboBox1, &QComboBox::editTextChanged, this, &TForm1::ComboBox1Change);
    connect(ComboBox2, &QComboBox::editTextChanged, this, &TForm1::ComboBox2Change);
    connect(ComboBox3, &QComboBox::editTextChanged, this, &TForm1::ComboBox3Change);
    connect(ComboBox4, &QComboBox::editTextChanged, this, &TForm1::ComboBox4Change);
    connect(ComboBox7, &QComboBox::editTextChanged, this, &TForm1::ComboBox7Change);
    connect(ComboBox9, &QComboBox::editTextChanged, this, &TForm1::ComboBox9Change);
    connect(ComboBox10, &QComboBox::editTextChanged, this, &TForm1::ComboBox10Change);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    connect(Comm1, &TComm::ReceiveData, this, &TForm1::Comm1ReceiveData);
    connect(Comm1, &TComm::openFailed, this, &TForm1::Comm1OpenFailed);
    Memo20->installEventFilter(this);
    // Keys are judged one by one; an input method would bypass that.
    Memo20->setAttribute(Qt::WA_InputMethodEnabled, false);
}

void TForm1::FormCreate()
{
    PortLamp.darken();
    LinkLamp.darken();
    LowAlarmLamp.darken();
    HighAlarmLamp.darken();
    showDefaults();
    writeCycle.abandon();   // nothing is in flight at start
    S.LinkGood = 0;
    setEditText(ComboBox4, QString());
    setEditText(ComboBox7, QString());
    setEditText(ComboBox9, QString());
    setEditText(ComboBox10, QString());
}

void TForm1::showDefaults()
{
    for (QLineEdit *m :
         {Memo1, Memo2, Memo3, Memo4, Memo5, Memo6, Memo7, Memo8, Memo9, Memo10, Memo11, Memo12}) {
        setText(m, QStringLiteral("0"));
        m->setReadOnly(true);
    }
    setText(Memo13, QStringLiteral("5-5"));
    Memo13->setReadOnly(true);
    setText(Memo14, QStringLiteral("5V"));
    Memo14->setReadOnly(true);
    setText(Memo15, QStringLiteral("0"));
    Memo15->setReadOnly(true);
    setText(Memo16, QStringLiteral("AC-A"));
    Memo16->setReadOnly(true);
}

void TForm1::setText(QLineEdit *edit, const QString &text)
{
    // Five answers a second rewrite every field: repaint only what changed.
    if (edit->text() != text)
        edit->setText(text);
}

void TForm1::setEditText(QComboBox *box, const QString &text)
{
    // A text set by the program is not an operator's change.
    const QSignalBlocker quiet(box);
    box->setEditText(text);
}

QChar TForm1::decimalSeparator()
{
    return QLatin1Char(acm::separatorFrom(QLocale().decimalPoint().toStdString()));
}

uint8_t TForm1::address() const
{
    return static_cast<uint8_t>(acm::integerFromText(ComboBox5->currentText().toStdString()) &
                                0xFF);
}

void TForm1::send(const acm::Frame &request)
{
    // Through HexText and back, as the request has always been handed over.
    const acm::Frame bytes = acm::fromHexText(acm::toHexText(request));
    transmit(bytes.data(), bytes.size());
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Memo20 && event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // The key rule judges the characters a key types. On X11, Delete and
        // Tab carry one as their text ("\x7f", "\t") although they type
        // nothing; like the arrows and Home/End they keep their usual meaning
        // in the field. Return, Escape and Ctrl shortcuts do go to the rule,
        // as the control characters they are.
        QChar key;
        if (k->key() == Qt::Key_Backspace)
            key = QLatin1Char('\b');
        else if (k->key() == Qt::Key_Delete || k->key() == Qt::Key_Tab || k->text().isEmpty())
            return false;
        else
            key = k->text().at(0);
        Memo20KeyPress(Memo20, key);
        return key.isNull();
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!shownOnce) {
        shownOnce = true;
        Scroller->verticalScrollBar()->setValue(3);
    }
}
