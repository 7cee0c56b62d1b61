// The window as the operator sees it: layout, start-up state, the live
// display and the status tick, driven through the real handlers.
#include "app/form1.h"
#include "app/panel.h"
#include "protocol/register_map.h"
#include "tests/support/meter_registers.h"

#include <QComboBox>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QtTest>

namespace {

// Counts the moments a widget is shown inside its window.
struct ShowCounter : QObject {
    // Starts at zero and is read after the ticks under test. The counter must exist before the
    // filter is installed on a lamp, and its count covers every widget it is installed on.
    int count = 0;
    // Returns false so that each event still reaches the widget; the filter observes and never
    // swallows.
    bool eventFilter(QObject *, QEvent *e) override
    {
        // ShowToParent also reaches a child whose window is hidden, whereas a plain Show needs a
        // visible window. watchdogAfterSilence never shows its form, so it depends on this event
        // type.
        if (e->type() == QEvent::ShowToParent)
            ++count;
        return false;
    }
};

// One row per control. controlsMatchTheDesign looks each row up by name and compares kind, parent,
// geometry and text, so a moved or renamed control needs its row changed as well.
struct Expected {
    const char *name;
    // Must be one of the words kindOf() returns.
    const char *kind;
    // The object name of the direct parent. "Form1" is special: such a panel is measured against
    // the visible scroll area instead of its parent widget.
    const char *parent;
    // Pixels relative to the parent. For the two Form1 panels they include the scroll offset,
    // which is why Panel1 starts at -3.
    int x, y, w, h;
    const char *text;   // "*": set at start, checked by startUpState
};

// The design of the window, control by control.
// clang-format off
const Expected Design[] = {
    {"Panel1", "panel", "Form1", 0, -3, 853, 41, "電壓電流測量"},
    {"Panel2", "panel", "Form1", 0, 38, 853, 664, ""},
    {"Panel3", "panel", "Panel2", 592, 0, 265, 201, ""},
    {"Panel4", "panel", "Panel2", 0, 0, 593, 201, ""},
    {"Panel5", "panel", "Panel2", 0, 192, 857, 473, ""},
    {"Panel6", "panel", "Panel5", 696, 0, 161, 473, ""},
    {"Label1", "label", "Panel3", 96, 8, 88, 20, "通訊設置      "},
    {"Label2", "label", "Panel3", 32, 40, 96, 20, "通訊端口:       "},
    {"Label3", "label", "Panel3", 48, 80, 72, 20, "波特率:     "},
    {"Label4", "label", "Panel3", 32, 120, 92, 20, "通訊位元:      "},
    {"ComboBox1", "list", "Panel3", 128, 40, 105, 21, "COM1"},
    {"ComboBox2", "list", "Panel3", 128, 80, 105, 21, "9600"},
    {"ComboBox3", "list", "Panel3", 128, 120, 105, 21, "8-N-2"},
    {"Button1", "button", "Panel3", 32, 152, 105, 33, "打開串口"},
    {"Image1", "image", "Panel3", 152, 152, 33, 33, ""},
    {"Image2", "image", "Panel3", 152, 152, 33, 33, ""},
    {"Label10", "label", "Panel4", 264, 8, 126, 29, "顯示界面:    "},
    {"Label47", "label", "Panel4", 40, 16, 45, 16, "地址:      "},
    {"ComboBox5", "list", "Panel4", 88, 16, 41, 21, "1"},
    {"Label33", "label", "Panel4", 432, 24, 80, 24, "INPUT:    "},
    {"Memo16", "edit", "Panel4", 496, 24, 73, 25, "*"},
    {"Label5", "label", "Panel4", 24, 56, 102, 29, "測量值:    "},
    {"Memo1", "edit", "Panel4", 128, 48, 121, 41, "*"},
    {"Label27", "label", "Panel4", 256, 56, 23, 24, "A  "},
    {"Label6", "label", "Panel4", 288, 64, 85, 24, "變送條:    "},
    {"ProgressBar1", "bar", "Panel4", 376, 64, 201, 25, ""},
    {"Label46", "label", "Panel4", 128, 112, 57, 16, "通訊燈:      "},
    {"Label7", "label", "Panel4", 208, 128, 105, 24, "警報顯示:    "},
    {"Label8", "label", "Panel4", 328, 112, 63, 16, "下限警報:    "},
    {"Label9", "label", "Panel4", 432, 112, 63, 16, "上限警報:    "},
    {"Button3", "button", "Panel4", 16, 144, 105, 33, "START"},
    {"Image3", "image", "Panel4", 136, 144, 33, 33, ""},
    {"Image4", "image", "Panel4", 136, 144, 33, 33, ""},
    {"Image5", "image", "Panel4", 344, 136, 33, 33, ""},
    {"Image6", "image", "Panel4", 344, 136, 33, 33, ""},
    {"Image7", "image", "Panel4", 448, 136, 33, 33, ""},
    {"Image8", "image", "Panel4", 448, 136, 33, 33, ""},
    {"Label11", "label", "Panel5", 304, 8, 105, 24, "參數修改:    "},
    {"Label12", "label", "Panel5", 40, 48, 64, 24, "AL-HI: "},
    {"Memo2", "edit", "Panel5", 88, 40, 73, 25, "*"},
    {"Label21", "label", "Panel5", 184, 48, 158, 16, "(高點警報輸出啓動設定)  "},
    {"Label13", "label", "Panel5", 32, 88, 62, 24, "HI.off: "},
    {"Memo3", "edit", "Panel5", 88, 80, 73, 25, "*"},
    {"Label22", "label", "Panel5", 184, 88, 158, 16, "(高點警報輸出停止設定)  "},
    {"Label14", "label", "Panel5", 32, 120, 65, 24, "HI.del: "},
    {"Memo4", "edit", "Panel5", 88, 120, 73, 25, "*"},
    {"Label23", "label", "Panel5", 184, 128, 158, 16, "(高點警報輸出延遲設定)  "},
    {"Label15", "label", "Panel5", 32, 160, 60, 24, "AL-lo: "},
    {"Memo5", "edit", "Panel5", 88, 160, 73, 25, "*"},
    {"Label24", "label", "Panel5", 184, 168, 158, 16, "(低點警報輸出啓動設定)  "},
    {"Label16", "label", "Panel5", 24, 200, 58, 24, "lo.off: "},
    {"Memo6", "edit", "Panel5", 88, 200, 73, 25, "*"},
    {"Label25", "label", "Panel5", 184, 208, 158, 16, "(低點警報輸出停止設定)  "},
    {"Label17", "label", "Panel5", 24, 240, 61, 24, "lo.del: "},
    {"Memo7", "edit", "Panel5", 88, 240, 73, 25, "*"},
    {"Label26", "label", "Panel5", 184, 248, 158, 16, "(低點警報輸出延遲設定)  "},
    {"Label18", "label", "Panel5", 32, 280, 58, 24, "t.aug: "},
    {"Memo8", "edit", "Panel5", 88, 280, 73, 25, "*"},
    {"Label49", "label", "Panel5", 184, 288, 102, 16, "(平均次數設定)  "},
    {"Label19", "label", "Panel5", 24, 320, 69, 24, "t.sanp: "},
    {"Memo9", "edit", "Panel5", 88, 320, 73, 25, "*"},
    {"Label50", "label", "Panel5", 184, 328, 102, 16, "(采樣時間設定)  "},
    {"Label20", "label", "Panel5", 32, 360, 58, 24, "da-lo: "},
    {"Memo10", "edit", "Panel5", 88, 360, 73, 25, "*"},
    {"Label51", "label", "Panel5", 184, 368, 116, 16, "(變送下限值設定)  "},
    {"Label48", "label", "Panel5", 32, 400, 58, 24, "da-hi: "},
    {"Memo11", "edit", "Panel5", 88, 400, 73, 25, "*"},
    {"Label52", "label", "Panel5", 184, 408, 116, 16, "(變送上限值設定)  "},
    {"Label28", "label", "Panel5", 400, 48, 34, 24, "dp: "},
    {"Memo12", "edit", "Panel5", 432, 40, 73, 25, "*"},
    {"Label34", "label", "Panel5", 520, 48, 116, 16, "(小數點位數設定)  "},
    {"Label29", "label", "Panel5", 400, 80, 29, 24, "ct: "},
    {"Memo13", "edit", "Panel5", 432, 80, 73, 25, "*"},
    {"Label30", "label", "Panel5", 384, 120, 45, 24, "volt: "},
    {"Memo14", "edit", "Panel5", 432, 120, 73, 25, "*"},
    {"Label31", "label", "Panel5", 376, 168, 54, 24, "t.erit: "},
    {"Memo15", "edit", "Panel5", 432, 160, 73, 25, "*"},
    {"Label39", "label", "Panel5", 520, 168, 172, 16, "(自動返回檢測主畫面時間)  "},
    {"Label37", "label", "Panel5", 376, 240, 77, 24, "ON/OF: "},
    {"Memo17", "edit", "Panel5", 448, 240, 73, 25, ""},
    {"Label36", "label", "Panel5", 384, 360, 6, 24, ""},
    {"Panel7", "panel", "Panel6", 0, 0, 161, 33, "SET"},
    {"Label32", "label", "Panel6", 9, 56, 80, 24, "INPUT:    "},
    {"ComboBox7", "list", "Panel6", 72, 56, 57, 21, "*"},
    {"Label35", "label", "Panel6", 27, 104, 23, 24, "ct:"},
    {"ComboBox9", "list", "Panel6", 64, 104, 73, 21, "*"},
    {"Label42", "label", "Panel6", 53, 136, 93, 16, "(CT類型設定)  "},
    {"Label41", "label", "Panel6", 11, 176, 45, 24, "volt: "},
    {"ComboBox10", "list", "Panel6", 64, 176, 73, 21, "*"},
    {"Label43", "label", "Panel6", 45, 208, 102, 16, "(電壓範圍設定)  "},
    {"Label44", "label", "Panel6", 23, 256, 40, 16, "參數:  "},
    {"ComboBox4", "list", "Panel6", 64, 256, 81, 21, "*"},
    {"Label45", "label", "Panel6", 23, 304, 40, 16, "數值:  "},
    {"Memo20", "edit", "Panel6", 64, 296, 73, 25, ""},
    {"Button2", "button", "Panel6", 64, 344, 75, 73, "TURE"},
};
// clang-format on

QString kindOf(QWidget *w)
{
    if (qobject_cast<TPanel *>(w))
        return QStringLiteral("panel");
    if (qobject_cast<QComboBox *>(w))
        return QStringLiteral("list");
    if (qobject_cast<QLineEdit *>(w))
        return QStringLiteral("edit");
    if (qobject_cast<QPushButton *>(w))
        return QStringLiteral("button");
    if (qobject_cast<QProgressBar *>(w))
        return QStringLiteral("bar");
    // Captions and pictures are both QLabels, told apart by the pixmap. An image row therefore
    // passes only if its picture is already set once the form is built.
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->pixmap().isNull() ? QStringLiteral("label") : QStringLiteral("image");
    // No design row uses this word, so a control of an unexpected class fails the kind comparison
    // instead of passing unnoticed.
    return QStringLiteral("?");
}

// The result is a null string for a widget without a text of its own, such as the progress bar. Qt
// treats null and empty strings as equal, so those controls match "" in the design table.
QString textOf(QWidget *w)
{
    if (auto *p = qobject_cast<TPanel *>(w))
        return p->caption();
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *b = qobject_cast<QPushButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    return QString();
}

// Hands bytes straight to the form's receive handler, so no serial port has to be open. The length
// goes through a 16-bit count, so a chunk must stay within 65535 bytes.
void receive(TForm1 &f, const QByteArray &chunk)
{
    f.Comm1ReceiveData(nullptr, reinterpret_cast<const uint8_t *>(chunk.constData()),
                       static_cast<quint16>(chunk.size()));
}

// The order is the contract: entry n-1 is Memo n, so index 12 is Memo13. The expected lists in
// startUpState, goodAnswerFillsEveryField and watchdogAfterSilence rely on it. Memo20, the value
// entry, is left out and checked separately.
QStringList fields(TForm1 &f)
{
    QStringList out;
    for (QLineEdit *m :
         {f.Memo1, f.Memo2, f.Memo3, f.Memo4, f.Memo5, f.Memo6, f.Memo7, f.Memo8, f.Memo9, f.Memo10,
          f.Memo11, f.Memo12, f.Memo13, f.Memo14, f.Memo15, f.Memo16, f.Memo17})
        out << m->text();
    return out;
}

}   // namespace

// Each test builds its own TForm1, so no state passes from one to the next. Answers are fed in
// through receive() and status ticks by calling Timer2Timer() directly. The form's real timers
// fire only while an event loop runs, so tests that count ticks must not wait in between, or extra
// ticks would slip in.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void controlsMatchTheDesign();
    void windowFrameAndScrolling();
    void selectorLists();
    void fontsStandIn();
    void startUpState();
    void decoding_data();
    void decoding();
    void goodAnswerFillsEveryField();
    void badAnswerKeepsValues();
    void shortChunkDoesNotReviveOldAnswer();
    void pollAnswersIgnoredWhileWriting();
    void startButton();
    void statusTick_data();
    void statusTick();
    void startUpTicks();
    void alarmLampsEverySecondTick_data();
    void alarmLampsEverySecondTick();
    void watchdogAfterSilence();
    void silenceNeverWraps();
    void valueEntryKeys_data();
    void valueEntryKeys();
    void selectorsClearThemselves();
    void inputTypeChangesUnitAtOnce();
    void rangeChoiceFollowsReportedInput();
};

// The check macros return from the function on failure, so the first wrong control ends the test.
// Showing the form first lets the scroll area take its size and offset before positions are read.
void TestWindow::controlsMatchTheDesign()
{
    TForm1 f;
    f.show();
    QWidget *client = f.Scroller->viewport();
    int checked = 0;
    for (const Expected &e : Design) {
        const QString name = QString::fromUtf8(e.name);
        QWidget *w = f.control(name);
        QVERIFY2(w, e.name);
        QCOMPARE(w->objectName(), name);
        QCOMPARE(kindOf(w), QString::fromUtf8(e.kind));
        const QString parent = QString::fromUtf8(e.parent);
        // The position in the parent is enough for nested controls. For the top panels it is
        // replaced by the place in the viewport, which moves with scrolling: Panel1 is at 0 in the
        // content but at -3 in view when scrolled by 3.
        QPoint pos = w->pos();
        if (parent == QLatin1String("Form1"))
            pos = w->mapTo(client, QPoint(0, 0));   // the scrolled client area
        else
            QCOMPARE(w->parentWidget()->objectName(), parent);
        QCOMPARE(QRect(pos, w->size()), QRect(e.x, e.y, e.w, e.h));
        // Rows marked "*" still have their name, kind, parent and geometry checked; just the text
        // is left to the start-up test.
        if (QByteArray(e.text) != "*")
            QCOMPARE(textOf(w), QString::fromUtf8(e.text));
        ++checked;
    }
    // Ties the number of compared rows to the table, so the loop cannot pass by skipping some.
    QCOMPARE(checked, int(sizeof Design / sizeof Design[0]));
}

void TestWindow::windowFrameAndScrolling()
{
    TForm1 f;
    f.show();
    // The scroll ranges below are settled once the window is really on screen, so the test waits
    // for that first.
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.windowTitle(), QStringLiteral("Form1"));
    QCOMPARE(f.size(), QSize(870, 702));
    // The panels are 41 + 664 = 705 pixels high and the window is 702, which leaves 3 to scroll.
    // The window opens scrolled to the end, so the lower panel finishes exactly at the bottom
    // edge: 38 + 664 = 702.
    QCOMPARE(f.Scroller->verticalScrollBar()->maximum(), 3);
    QCOMPARE(f.Scroller->verticalScrollBar()->value(), 3);
    // The top panels are 853 wide in a window of 870, so nothing needs to scroll sideways.
    QVERIFY(!f.Scroller->horizontalScrollBar()->isVisible());
    // Made smaller than the panels, the window scrolls them.
    f.resize(500, 400);
    // Runs the event loop briefly so that the resize reaches the scroll area and its bars get new
    // ranges.
    QTest::qWait(20);
    QVERIFY(f.Scroller->horizontalScrollBar()->maximum() > 0);
    QVERIFY(f.Scroller->verticalScrollBar()->maximum() > 3);
}

// Positions matter here as much as texts, because the handlers and the status tick work with
// indexes. Inserting or reordering an entry changes what a given index means.
void TestWindow::selectorLists()
{
    TForm1 f;
    auto items = [](QComboBox *c) {
        QStringList l;
        for (int i = 0; i < c->count(); ++i)
            l << c->itemText(i);
        return l;
    };
    QCOMPARE(items(f.ComboBox1),
             (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"}));
    QCOMPARE(items(f.ComboBox2), (QStringList{"4800", "9600", "19200", "38400"}));
    QCOMPARE(items(f.ComboBox3), (QStringList{"8-N-2", "8-E-1", "8-O-1"}));
    QCOMPARE(items(f.ComboBox5).size(), 32);
    QCOMPARE(items(f.ComboBox5).first(), QStringLiteral("1"));
    QCOMPARE(items(f.ComboBox5).last(), QStringLiteral("32"));
    // Entry 6 is T.RUG and entry 11 is T.ERIT; selectorsClearThemselves picks them by these
    // positions.
    QCOMPARE(items(f.ComboBox4),
             (QStringList{"AL-HL", "HI.OFF", "HI.DEL", "AL-LO", "LO.OFF", "LO.DEL", "T.RUG",
                          "T.SRNP", "DA-LO", "DA-HI", "DP", "T.ERIT"}));
    QCOMPARE(items(f.ComboBox7), (QStringList{"AC_A", "AC_V"}));
    // Sixteen entries, indexes 0 to 15. Index 3 is "100-5" and index 15 is "2000-5", the texts the
    // status tick writes for those range indexes.
    QCOMPARE(
        items(f.ComboBox9),
        (QStringList{"5-5", "30-5", "50-5", "100-5", "200-5", "250-5", "300-5", "400-5", "500-5",
                     "600-5", "750-5", "800-5", "1000-5", "1200-5", "1500-5", "2000-5"}));
    // Six entries, indexes 0 to 5, so a reported range index of 6 or more has no voltage text.
    QCOMPARE(items(f.ComboBox10), (QStringList{"5V", "50V", "125V", "260V", "480V", "660V"}));
}

// Which faces draw a control's text: Latin and digits in the asked-for
// family or its stand-in, Han glyphs in the built-in cut of the traditional
// Chinese face.
static QList<QGlyphRun> runs(const QFont &font, const QString &text)
{
    // Lays the text out without painting it, which makes Qt choose a face for every character just
    // as it would on screen. The line gets no width, so the whole text stays on it and no run is
    // lost to wrapping.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return layout.glyphRuns();
}

// Names are lower-cased and sorted, so a comparison does not depend on the order of the runs.
// Empty text has no runs and gives an empty list.
static QStringList faces(QWidget *w, const QString &text)
{
    QStringList out;
    for (const QGlyphRun &run : runs(w->font(), text))
        out << run.rawFont().familyName().toLower();
    out.sort();
    return out;
}

// A character the font lacks gives glyph index 0, the font's missing-glyph shape. The result can
// thus be non-empty without the character being there, so the caller also checks the font's family
// name.
static QPainterPath outline(const QRawFont &font, QChar c)
{
    return font.pathForGlyph(font.glyphIndexesForString(QString(c)).value(0));
}

void TestWindow::fontsStandIn()
{
    TForm1 f;
    // family() returns the name that was asked for, even when another face does the drawing.
    // faces() shows what is really used, so the two are checked separately.
    QCOMPARE(f.Memo1->font().family(), QStringLiteral("LcdD"));
    QCOMPARE(f.Memo1->font().pixelSize(), 35);
    QCOMPARE(faces(f.Memo1, QStringLiteral("-12.3")), QStringList{"dseg7 classic"});
    QWidget *label10 = f.control(QStringLiteral("Label10"));
    QCOMPARE(label10->font().family(), QStringLiteral("MS Sans Serif"));
    // Mixed text needs two faces: the Latin letters come from one and the Han characters from the
    // built-in face.
    QCOMPARE(faces(label10, QStringLiteral("AB 顯示界面")),
             (QStringList{"acmeter cjk", "dejavu sans"}));
    // The 7-segment face has no brackets: they too come from the built-in face.
    QCOMPARE(faces(f.control(QStringLiteral("Label42")), QStringLiteral("(CT類型設定)")),
             (QStringList{"acmeter cjk", "dseg7 classic"}));
    // A character the built-in face lacks, say in a port name, still shows.
    QCOMPARE(faces(f.ComboBox1, QStringLiteral("埠")), QStringList{"noto sans cjk tc"});
    QCOMPARE(f.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(f.font().pixelSize(), 11);

    // Traditional shapes: 顯 and 示 are drawn otherwise in the Japanese face.
    // Unhinted, the outlines do not depend on what was drawn before.
    QFont asked = label10->font();
    asked.setHintingPreference(QFont::PreferNoHinting);
    // The built-in face is not the family the label asks for, so it is taken from a laid-out
    // character instead of from the font name. If layout gave no run, value(0) would yield an
    // invalid font and the family check below would fail.
    const QRawFont builtIn = runs(asked, QStringLiteral("顯")).value(0).rawFont();
    asked.setFamily(QStringLiteral("Noto Sans CJK TC"));
    const QRawFont tc = QRawFont::fromFont(asked, QFontDatabase::TraditionalChinese);
    asked.setFamily(QStringLiteral("Noto Sans CJK JP"));
    const QRawFont jp = QRawFont::fromFont(asked, QFontDatabase::Japanese);
    // Qt silently substitutes another face when a family is missing. Without these three name
    // checks the outline comparisons could run against the wrong fonts and prove nothing.
    QCOMPARE(builtIn.familyName(), QStringLiteral("acmeter CJK"));
    QCOMPARE(tc.familyName(), QStringLiteral("Noto Sans CJK TC"));
    QCOMPARE(jp.familyName(), QStringLiteral("Noto Sans CJK JP"));
    for (QChar c : QStringLiteral("顯示")) {
        // Two empty outlines would compare equal, so each glyph must have a shape before it is
        // compared.
        QVERIFY(!outline(builtIn, c).isEmpty());
        QCOMPARE(outline(builtIn, c), outline(tc, c));
        // Shows that the match with the traditional face means something: a Japanese cut would
        // fail here.
        QVERIFY(outline(builtIn, c) != outline(jp, c));
    }

    // Nothing the window shows opens the installed collection.
    for (QWidget *w : f.findChildren<QWidget *>()) {
        QStringList texts{textOf(w)};
        // textOf() gives just the current text of a selector, so the entries waiting in its list
        // are added. They too are drawn once the list opens.
        if (auto *c = qobject_cast<QComboBox *>(w))
            for (int i = 0; i < c->count(); ++i)
                texts << c->itemText(i);
        for (const QString &t : texts)
            QVERIFY2(!faces(w, t).contains(QStringLiteral("noto sans cjk tc")),
                     qPrintable(w->objectName() + ": " + t));
    }
}

void TestWindow::startUpState()
{
    TForm1 f;
    // Memo16 starts as "AC-A" with a hyphen, while a decoded answer writes "AC_A" with an
    // underscore. The difference tells the default display from a value the meter reported. Memo17
    // starts empty, not "0".
    QCOMPARE(fields(f),
             (QStringList{"0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "5-5", "5V",
                          "0", "AC-A", ""}));
    for (QLineEdit *m :
         {f.Memo1, f.Memo2, f.Memo3, f.Memo4, f.Memo5, f.Memo6, f.Memo7, f.Memo8, f.Memo9, f.Memo10,
          f.Memo11, f.Memo12, f.Memo13, f.Memo14, f.Memo15, f.Memo16})
        QVERIFY2(m->isReadOnly(), qPrintable(m->objectName()));
    QVERIFY(!f.Memo17->isReadOnly());
    QVERIFY(!f.Memo20->isReadOnly());
    QCOMPARE(f.Memo20->text(), QString());
    for (const Lamp *l : {&f.PortLamp, &f.LinkLamp, &f.LowAlarmLamp, &f.HighAlarmLamp})
        QVERIFY(!l->isLit());
    // These four have entries but start with no text. They serve as one-shot pickers, unlike
    // ComboBox1, which shows its choice.
    for (QComboBox *c : {f.ComboBox4, f.ComboBox7, f.ComboBox9, f.ComboBox10})
        QCOMPARE(c->currentText(), QString());
    QCOMPARE(f.ComboBox1->currentText(), QStringLiteral("COM1"));
    QCOMPARE(f.S.LinkGood, 0);
    QCOMPARE(f.S.SelectedParameter, 0);
    QCOMPARE(f.S.SplitWrite, 0);
    QVERIFY(f.Timer1->isActive());
    QVERIFY(f.Timer2->isActive());
    QCOMPARE(f.Timer1->interval(), 200);
    // The watchdog counts these ticks, so its delay follows from this interval: 11 ticks of 400 ms
    // are 4.4 s.
    QCOMPARE(f.Timer2->interval(), 400);
    // Qt's default coarse timers may drift by about 5 percent; the precise type holds the interval
    // to the millisecond.
    QCOMPARE(f.Timer1->timerType(), Qt::PreciseTimer);
    QCOMPARE(f.ProgressBar1->value(), 0);
}

// clang-format off
void TestWindow::decoding_data()
{
    using namespace acm;
    QTest::addColumn<QList<int>>("regs");   // pairs: register, value
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    // Only the low byte counts, as a signed number of tenths: 0x9D is -99, shown as -9.9, and the
    // 0x55 above it has no effect.
    QTest::newRow("HI.off low byte 9D") << QList<int>{RegHighOff, 0x559D} << "Memo3" << "-9.9";
    // The words join to 0xFFFFFFF6, which is -10 tenths. The result is "-1", not "-1.0": a
    // trailing zero is not shown.
    QTest::newRow("AL-HI FFFF FFF6") << QList<int>{RegHighAlarm, 0xFFFF, RegHighAlarm + 1, 0xFFF6} << "Memo2" << "-1";
    // 0x0001869F is 99999 tenths, so the high word must really be added in.
    QTest::newRow("AL-lo 99999") << QList<int>{RegLowAlarm, 0x0001, RegLowAlarm + 1, 0x869F} << "Memo5" << "9999.9";
    // 0x7FFFFFFF is 2147483647. The field shows its first seven digits, cut off and not rounded,
    // since rounding would end in 4.
    QTest::newRow("da-hi largest") << QList<int>{RegOutputHigh, 0x7FFF, RegOutputHigh + 1, 0xFFFF} << "Memo11" << "2147483";
    QTest::newRow("t.sanp hundredths") << QList<int>{RegSampling, 7} << "Memo9" << "0.07";
    QTest::newRow("t.aug whole") << QList<int>{RegAveraging, 100} << "Memo8" << "100";
    QTest::newRow("dp low byte only") << QList<int>{RegDecimalPoint, 0x0101} << "Memo12" << "1";
    // 0x3C is 60; the 0xAB in the high byte is ignored.
    QTest::newRow("t.erit low byte only") << QList<int>{RegReturnTime, 0xAB3C} << "Memo15" << "60";
    QTest::newRow("ON/OF") << QList<int>{RegOnOff, 65535} << "Memo17" << "65535";
    QTest::newRow("value 12.3 with dp 1") << QList<int>{RegDecimalPoint, 1, RegMeasured, 0, RegMeasured + 1, 123} << "Memo1" << "12.3";
    QTest::newRow("value 123 with dp 0") << QList<int>{RegDecimalPoint, 0, RegMeasured, 0, RegMeasured + 1, 123} << "Memo1" << "123";
    // Only a dp of 1 moves the point in these rows: 123 becomes 12.3 with dp 1 but stays 123 with
    // dp 0 and dp 2.
    QTest::newRow("value 123 with dp 2") << QList<int>{RegDecimalPoint, 2, RegMeasured, 0, RegMeasured + 1, 123} << "Memo1" << "123";
    QTest::newRow("99999") << QList<int>{RegDecimalPoint, 0, RegMeasured, 1, RegMeasured + 1, 0x869F} << "Memo1" << "99999";
    // The upper limit lies between this row and the one before: 0x1869F is 99999 and still shown,
    // while 0x186A0 is 100000 and replaced by the word.
    QTest::newRow("Disph") << QList<int>{RegDecimalPoint, 0, RegMeasured, 1, RegMeasured + 1, 0x86A0} << "Memo1" << "Disph";
    QTest::newRow("-19999") << QList<int>{RegDecimalPoint, 0, RegMeasured, 0xFFFF, RegMeasured + 1, 0xB1E1} << "Memo1" << "-19999";
    // The lower limit in the same way: 0xFFFFB1E1 is -19999 and shown, 0xFFFFB1E0 is -20000 and
    // replaced.
    QTest::newRow("Displ") << QList<int>{RegDecimalPoint, 0, RegMeasured, 0xFFFF, RegMeasured + 1, 0xB1E0} << "Memo1" << "Displ";
    // Alarm code 3 overrides the measured value: the 5 is within range but does not appear.
    QTest::newRow("Acder") << QList<int>{RegAlarm, 3, RegMeasured, 0, RegMeasured + 1, 5} << "Memo1" << "Acder";
    QTest::newRow("current input") << QList<int>{RegInputType, 0} << "Memo16" << "AC_A";
    QTest::newRow("voltage input") << QList<int>{RegInputType, 0x0001} << "Memo16" << "AC_V";
    QTest::newRow("any non-zero is voltage") << QList<int>{RegInputType, 7} << "Label27" << "V";
    // The register counts in halves of a percent: 150 gives 75 and 200 gives 100. Larger values
    // such as 999 stay at 100.
    QTest::newRow("bar 150") << QList<int>{RegTransmitter, 150} << "ProgressBar1" << "75";
    QTest::newRow("bar 200") << QList<int>{RegTransmitter, 200} << "ProgressBar1" << "100";
    QTest::newRow("bar past full") << QList<int>{RegTransmitter, 999} << "ProgressBar1" << "100";
}
// clang-format on

void TestWindow::decoding()
{
    QFETCH(QList<int>, regs);
    QFETCH(QString, control);
    QFETCH(QString, text);
    TForm1 f;
    // The base values of every row. Registers a row does not name keep these, so a row must set
    // every register its expected text depends on and not take for granted, dp for example.
    RegisterValues r = plausibleMeter();
    // After a first answer, as on a live link: each field must follow the
    // registers it depends on, not what it showed before.
    receive(f, answerFrame(r));
    // Walks the flat list two at a time, register then value, so a row must hold an even number of
    // entries.
    for (int k = 0; k < regs.size(); k += 2)
        r[regs[k]] = static_cast<uint16_t>(regs[k + 1]);
    receive(f, answerFrame(r));
    // Confirms that the second frame was accepted. A refused one would leave the first answer's
    // text on the form and make the failure below misleading.
    QCOMPARE(f.S.LinkGood, 1);
    // The control column must name the progress bar, a label or a line edit, because the last
    // branch casts to QLineEdit without asking.
    QWidget *w = f.control(control);
    if (auto *bar = qobject_cast<QProgressBar *>(w))
        QCOMPARE(QString::number(bar->value()), text);
    else if (auto *label = qobject_cast<QLabel *>(w))
        QCOMPARE(label->text(), text);
    else
        QCOMPARE(static_cast<QLineEdit *>(w)->text(), text);
}

void TestWindow::goodAnswerFillsEveryField()
{
    TForm1 f;
    // Any count above zero will do; it makes the reset to 0 below visible.
    f.S.SilenceTicks = 7;
    receive(f, answerFrame(plausibleMeter()));
    // Memo13 and Memo14 still hold their start-up texts here. The answer just stores the range
    // index and input type, and the next status tick turns them into text.
    QCOMPARE(fields(f),
             (QStringList{"12.3", "80", "-1", "1", "10", "1", "1", "8", "0.5", "0", "100", "1",
                          "5-5", "5V", "30", "AC_A", "0"}));
    QCOMPARE(f.S.LinkGood, 1);
    QCOMPARE(f.S.SilenceTicks, 0u);
    QCOMPARE(f.S.RangeIndex, 3);
    QCOMPARE(f.S.InputType, 0);
    QVERIFY(f.LinkLamp.isLit());
    QCOMPARE(f.ProgressBar1->value(), 75);
    QCOMPARE(f.Label27->text(), QStringLiteral("A"));
    // The range text is drawn by the status tick.
    f.Timer2Timer();
    // Range index 3 with a current input selects the fourth entry, "100-5", and the voltage field
    // is cleared.
    QCOMPARE(f.Memo13->text(), QStringLiteral("100-5"));
    QCOMPARE(f.Memo14->text(), QString());
}

void TestWindow::badAnswerKeepsValues()
{
    TForm1 f;
    receive(f, answerFrame(plausibleMeter()));
    QByteArray bad = answerFrame(plausibleMeter());
    // Flips one bit inside the frame and leaves its length intact, so the frame can be refused
    // only for its content.
    bad[10] = bad[10] ^ 0x40;
    f.S.SilenceTicks = 4;
    receive(f, bad);
    QCOMPARE(f.S.LinkGood, 0);
    QVERIFY(!f.LinkLamp.isLit());
    // A bad answer does not count as a sign of life: the silence count stays at 4, so a link that
    // delivers nothing but damaged frames still runs into the watchdog.
    QCOMPARE(f.S.SilenceTicks, 4u);
    QCOMPARE(f.Memo1->text(), QStringLiteral("12.3"));
    QCOMPARE(f.Memo2->text(), QStringLiteral("80"));
}

// After a good frame, its bytes could still lie in a receive buffer. If the handler judged the
// buffer without regard to how much had just arrived, five matching bytes would pass as a full
// answer.
void TestWindow::shortChunkDoesNotReviveOldAnswer()
{
    TForm1 f;
    const QByteArray good = answerFrame(plausibleMeter());
    receive(f, good);
    receive(f, good.left(5));   // noise that matches the old answer's first bytes
    QCOMPARE(f.S.LinkGood, 0);
    QVERIFY(!f.LinkLamp.isLit());
    f.S.SilenceTicks = 5;
    // The shortest possible chunk, one byte, must be refused as well and must not touch the
    // silence count.
    receive(f, good.left(1));
    QCOMPARE(f.S.LinkGood, 0);
    QCOMPARE(f.S.SilenceTicks, 5u);
}

// While a write is waiting for its reply, a valid poll answer is dropped as a whole: no field
// changes, the silence count is not reset and the wait goes on. The watchdog can therefore still
// end a write that gets no reply.
void TestWindow::pollAnswersIgnoredWhileWriting()
{
    TForm1 f;
    f.S.WritePending = 1;
    f.S.SilenceTicks = 3;
    RegisterValues r = plausibleMeter();
    receive(f, answerFrame(r));
    QCOMPARE(f.Memo1->text(), QStringLiteral("0"));
    QCOMPARE(f.S.SilenceTicks, 3u);
    QCOMPARE(f.S.WritePending, 1);
}

void TestWindow::startButton()
{
    TForm1 f;
    // click() emits the signal at once, so the handler has finished before the next line. The test
    // never opens a port, and the button toggles polling all the same.
    f.Button3->click();
    QCOMPARE(f.Button3->text(), QStringLiteral("CLOST"));
    QCOMPARE(f.S.PollingOn, 1);
    QVERIFY(f.LinkLamp.isLit());   // lit at once, before any answer
    f.Button3->click();
    QCOMPARE(f.Button3->text(), QStringLiteral("START"));
    QCOMPARE(f.S.PollingOn, 0);
    QVERIFY(!f.LinkLamp.isLit());
}

// clang-format off
void TestWindow::statusTick_data()
{
    QTest::addColumn<int>("inputType");
    QTest::addColumn<int>("rangeIndex");
    QTest::addColumn<QString>("ct");
    QTest::addColumn<QString>("volt");
    QTest::newRow("current, 100-5") << 0 << 3 << "100-5" << "";
    QTest::newRow("current, last") << 0 << 15 << "2000-5" << "";
    // The ct list ends at index 15, so 20 leaves the ct text as it was; the volt text is still
    // cleared.
    QTest::newRow("current, out of list") << 0 << 20 << "old" << "";
    QTest::newRow("voltage, 125V") << 1 << 2 << "" << "125V";
    // The volt list ends at index 5, so 6 is the first index outside it.
    QTest::newRow("voltage, out of list") << 1 << 6 << "" << "old";
    QTest::newRow("other type is voltage") << 9 << 5 << "" << "660V";
}
// clang-format on

void TestWindow::statusTick()
{
    QFETCH(int, inputType);
    QFETCH(int, rangeIndex);
    QFETCH(QString, ct);
    QFETCH(QString, volt);
    TForm1 f;
    // The marker tells three outcomes apart: "old" means left alone, empty means cleared, anything
    // else means written.
    f.Memo13->setText(QStringLiteral("old"));
    f.Memo14->setText(QStringLiteral("old"));
    f.S.InputType = inputType;
    f.S.RangeIndex = rangeIndex;
    f.Timer2Timer();
    QCOMPARE(f.Memo13->text(), ct);
    QCOMPARE(f.Memo14->text(), volt);
}

void TestWindow::startUpTicks()
{
    // No answer ever arrives in this test. Ticks 1 to 10 treat the stored zeros as a current input
    // with range 0, so ct shows "5-5" and volt is empty. From tick 11 the watchdog writes its
    // defaults instead, with "5V" in the volt field.
    TForm1 f;
    f.Timer2Timer();
    QCOMPARE(f.Memo13->text(), QStringLiteral("5-5"));
    QCOMPARE(f.Memo14->text(), QString());
    for (int tick = 2; tick <= 10; ++tick)
        f.Timer2Timer();
    QCOMPARE(f.Memo14->text(), QString());
    f.Timer2Timer();   // the eleventh: the watchdog's defaults win
    QCOMPARE(f.Memo14->text(), QStringLiteral("5V"));
    f.Timer2Timer();
    QCOMPARE(f.Memo14->text(), QStringLiteral("5V"));
}

// clang-format off
void TestWindow::alarmLampsEverySecondTick_data()
{
    QTest::addColumn<int>("alarm");
    QTest::addColumn<bool>("low");
    QTest::addColumn<bool>("high");
    QTest::newRow("1 low") << 1 << true << false;
    QTest::newRow("2 high") << 2 << false << true;
    QTest::newRow("3 neither") << 3 << false << false;
    QTest::newRow("0 neither") << 0 << false << false;
}
// clang-format on

void TestWindow::alarmLampsEverySecondTick()
{
    QFETCH(int, alarm);
    QFETCH(bool, low);
    QFETCH(bool, high);
    TForm1 f;
    RegisterValues r = plausibleMeter();
    r[acm::RegAlarm] = alarm;
    receive(f, answerFrame(r));
    QCOMPARE(f.S.AlarmState, alarm);
    // A good answer lights the link lamp and this tick puts it out again, which makes it blink
    // while answers keep coming.
    f.Timer2Timer();   // phase 0: link lamp out, alarm lamps drawn
    QVERIFY(!f.LinkLamp.isLit());
    QCOMPARE(f.S.BlinkPhase, 1);
    QCOMPARE(f.LowAlarmLamp.isLit(), low);
    QCOMPARE(f.HighAlarmLamp.isLit(), high);
    // Phase 1 leaves the alarm lamps alone.
    f.S.AlarmState = alarm == 1 ? 2 : 1;
    receive(f, answerFrame(r));
    // The second tick brings the phase back to 0, so the alarm lamps are drawn on every other
    // tick.
    f.Timer2Timer();
    QCOMPARE(f.S.BlinkPhase, 0);
    QCOMPARE(f.LowAlarmLamp.isLit(), low);
    QCOMPARE(f.HighAlarmLamp.isLit(), high);
}

// Plants a value in everything the watchdog resets and in everything it must leave alone, then
// counts ticks up to its limit and beyond.
void TestWindow::watchdogAfterSilence()
{
    TForm1 f;
    RegisterValues r = plausibleMeter();
    r[acm::RegAlarm] = 2;
    receive(f, answerFrame(r));
    f.Memo17->setText(QStringLiteral("5"));
    f.Memo20->setText(QStringLiteral("12"));
    // The answer set the unit to "A". The different letter shows whether the reset touches it.
    f.Label27->setText(QStringLiteral("V"));
    // All three write flags are set, so a reset that forgot one would leave the form waiting for a
    // reply to a write already given up.
    f.S.WritePending = 1;
    f.S.SplitWrite = 1;
    f.S.HighHalfAcked = 1;
    // The answer above set the silence count to 0, so these ticks bring it to 10, the last count
    // at which nothing is reset.
    for (int tick = 1; tick <= 10; ++tick)
        f.Timer2Timer();
    QCOMPARE(f.S.WritePending, 1);   // 4.0 s: still waiting
    QCOMPARE(f.Memo1->text(), QStringLiteral("12.3"));
    f.Timer2Timer();   // 4.4 s
    QCOMPARE(f.S.WritePending, 0);
    QCOMPARE(f.S.SplitWrite, 0);
    QCOMPARE(f.S.HighHalfAcked, 0);
    // The same texts as at start-up except the last: Memo17 keeps the "5" because it is editable
    // and may hold what the operator typed.
    QCOMPARE(fields(f),
             (QStringList{"0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "5-5", "5V",
                          "0", "AC-A", "5"}));
    QCOMPARE(f.ProgressBar1->value(), 0);
    QVERIFY(!f.LinkLamp.isLit());
    QVERIFY(!f.HighAlarmLamp.isLit());
    // Left alone: the link flag, the alarm code, the entry, the unit.
    QCOMPARE(f.S.LinkGood, 1);
    QCOMPARE(f.S.AlarmState, 2);
    QCOMPARE(f.Memo20->text(), QStringLiteral("12"));
    QCOMPARE(f.Label27->text(), QStringLiteral("V"));
    // While it stays silent the reset display stays as it is: no field and
    // no lamp goes back to its old state for the length of a tick.
    int changes = 0;
    // Counting signals catches a field that is changed and set back within one tick, which
    // comparing the texts afterwards would miss. The search also finds the line edits inside the
    // selectors.
    for (QLineEdit *m : f.findChildren<QLineEdit *>())
        connect(m, &QLineEdit::textChanged, [&] { ++changes; });
    // Plays the same part for the lamps: a lamp lit and put out again within one tick would end up
    // dark but be counted here.
    ShowCounter shown;
    for (const Lamp *lamp : {&f.LinkLamp, &f.LowAlarmLamp, &f.HighAlarmLamp})
        lamp->lit->installEventFilter(&shown);
    for (int tick = 0; tick < 4; ++tick)
        f.Timer2Timer();
    QCOMPARE(changes, 0);
    QCOMPARE(shown.count, 0);
    // The phase starts at 0 and flips on every tick, so after 11 + 4 = 15 ticks it is 1.
    QCOMPARE(f.S.BlinkPhase, uint8_t(1));   // still keeps the beat: 4 ticks after 11
    // A good answer ends it.
    receive(f, answerFrame(r));
    f.Timer2Timer();
    QCOMPARE(f.Memo1->text(), QStringLiteral("12.3"));
}

void TestWindow::silenceNeverWraps()
{
    TForm1 f;
    // One below the largest 32-bit value: the first tick reaches the maximum and the next two must
    // hold it. Wrapping to 0 would make a dead link look fresh and switch the watchdog off for
    // another ten ticks.
    f.S.SilenceTicks = UINT32_MAX - 1;
    f.Timer2Timer();
    f.Timer2Timer();
    f.Timer2Timer();
    QCOMPARE(f.S.SilenceTicks, UINT32_MAX);
    // A planted value the watchdog must wipe, which proves that it is still at work at the maximum
    // count.
    f.Memo1->setText(QStringLiteral("7"));
    f.Timer2Timer();
    QCOMPARE(f.Memo1->text(), QStringLiteral("0"));
}

// clang-format off
void TestWindow::valueEntryKeys_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    QTest::newRow("digits, sign, point") << "" << "-12.5" << "-12.5";
    QTest::newRow("letters and blanks dropped") << "" << "1a 2+e3" << "123";
    // The limit is checked before the character is added: with seven in the field the eighth still
    // fits.
    QTest::newRow("eighth character passes") << "1234567" << "8" << "12345678";
    QTest::newRow("ninth empties and drops") << "12345678" << "9" << "";
    // Unlike a digit or a minus, a point is not lost when the full field is emptied; it becomes
    // the first character of the new entry.
    QTest::newRow("point at eight starts anew") << "12345678" << "." << ".";
    QTest::newRow("minus at eight empties") << "12345678" << "-" << "";
    QTest::newRow("comma dropped") << "" << "1,5" << "15";
    // Keys that type nothing edit the field as in any other: the rule never sees them.
    QTest::newRow("Home, Delete") << "" << "123<Home><Del>" << "23";
    // Two steps left from the end put the cursor between 2 and 3, so Delete removes the 3.
    QTest::newRow("Delete inside") << "" << "1234<Left><Left><Del>" << "124";
    QTest::newRow("Delete at the end removes nothing") << "12" << "<End><Del>" << "12";
    QTest::newRow("Tab leaves the field") << "" << "12<Tab>5" << "12";
    QTest::newRow("Shift+Tab leaves the field") << "" << "12<Backtab>" << "12";
    QTest::newRow("eight and Delete do not clear") << "12345678" << "<Home><Del>" << "2345678";
    QTest::newRow("eight and Tab do not clear") << "12345678" << "<Tab>" << "12345678";
    QTest::newRow("eight and arrows do not clear") << "12345678" << "<Left><Right><Home><End>" << "12345678";
    QTest::newRow("eight and Return clear, as a typed character") << "12345678" << "<Return>" << "";
    QTest::newRow("Return and Escape type nothing") << "12" << "<Return><Escape>3" << "123";
    // The shortcut must not select the text either: if it did, the 5 would replace 123 instead of
    // following it.
    QTest::newRow("Ctrl+A is a control character, dropped") << "" << "123<Ctrl+A>5" << "1235";
    // Backspace is the rule's own key.
    QTest::newRow("Backspace") << "" << "123<BS>" << "12";
    QTest::newRow("eight and Backspace clear") << "12345678" << "<BS>" << "";
    // With the cursor at the start an ordinary field has nothing to delete. The rule looks at the
    // length and not at the cursor, so the full field is still emptied.
    QTest::newRow("eight, Home, Backspace clear") << "12345678" << "<Home><BS>" << "";
}
// clang-format on

namespace {

// Keys as X11 delivers them: Delete, Tab, Return, Escape and Ctrl+A carry a
// control character as their text.
struct NamedKey {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // The character sent along with the key, empty for keys that have none. The entry rule works
    // on characters, so this text decides whether it sees the key at all.
    const char *text;
};
// Every name used in angle brackets in valueEntryKeys_data must have an entry here.
const NamedKey NamedKeys[] = {
    {"Del", Qt::Key_Delete, Qt::NoModifier, "\x7f"},
    {"Tab", Qt::Key_Tab, Qt::NoModifier, "\t"},
    {"Backtab", Qt::Key_Backtab, Qt::ShiftModifier, ""},
    {"BS", Qt::Key_Backspace, Qt::NoModifier, "\b"},
    {"Return", Qt::Key_Return, Qt::NoModifier, "\r"},
    {"Escape", Qt::Key_Escape, Qt::NoModifier, "\x1b"},
    {"Ctrl+A", Qt::Key_A, Qt::ControlModifier, "\x01"},
    {"Home", Qt::Key_Home, Qt::NoModifier, ""},
    {"End", Qt::Key_End, Qt::NoModifier, ""},
    {"Left", Qt::Key_Left, Qt::NoModifier, ""},
    {"Right", Qt::Key_Right, Qt::NoModifier, ""},
};

// Types into whatever has the window's focus, through the window as the
// display would: plain characters as they are, <Name> as that key.
void typeKeys(QWindow *window, const QString &keys)
{
    for (int i = 0; i < keys.size(); ++i) {
        if (keys[i] == QLatin1Char('<')) {
            const int end = keys.indexOf(QLatin1Char('>'), i);
            const QString name = keys.mid(i + 1, end - i - 1);
            const NamedKey *k = std::find_if(std::begin(NamedKeys), std::end(NamedKeys),
                                             [&](const NamedKey &n) { return name == n.name; });
            // An unknown name is recorded as a failure, but the macro returns from this helper
            // alone; the calling test carries on with its own checks.
            QVERIFY2(k != std::end(NamedKeys), qPrintable(name));
            QTest::sendKeyEvent(QTest::Click, window, k->key, QString::fromLatin1(k->text),
                                k->modifiers);
            // Continues after the closing bracket; the loop's own step moves past it.
            i = end;
        } else {
            const QChar c = keys[i];
            // Qt's key codes for letters and digits equal the upper-case character codes, so 'a'
            // is sent as Key_A with the text "a". No Shift is reported.
            QTest::sendKeyEvent(QTest::Click, window, Qt::Key(c.toUpper().unicode()), QString(c),
                                Qt::NoModifier);
        }
    }
}

}   // namespace

// The window must be shown and active before any key is sent, since windowHandle() has no window
// to return earlier and keys go to the focused control of an active window.
void TestWindow::valueEntryKeys()
{
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    TForm1 f;
    f.show();
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    // setText() bypasses the key rule and leaves the cursor at the end, so typed characters are
    // appended.
    f.Memo20->setText(before);
    f.Memo20->setFocus();
    typeKeys(f.windowHandle(), typed);
    QCOMPARE(f.Memo20->text(), after);
    // Tab moves on to the confirm button, which a digit does not change.
    if (typed.contains(QLatin1String("Tab>")))
        QVERIFY(!f.Memo20->hasFocus());
}

void TestWindow::selectorsClearThemselves()
{
    TForm1 f;
    f.show();
    f.Memo20->setText(QStringLiteral("12"));
    // Typing: every keystroke is a change, and each change clears the text.
    f.ComboBox4->lineEdit()->setFocus();
    // The D is cleared before the P arrives, so the text is never "DP" and no parameter is chosen.
    // The value entry is emptied all the same.
    QTest::keyClicks(f.ComboBox4->lineEdit(), QStringLiteral("DP"));
    QCOMPARE(f.ComboBox4->currentText(), QString());
    QCOMPARE(f.S.SelectedParameter, 0);
    QCOMPARE(f.Memo20->text(), QString());
    // Picking from the list.
    f.Memo20->setText(QStringLiteral("12"));
    f.ComboBox4->setCurrentIndex(6);   // T.RUG
    // The parameter number equals the list index here, but not for every entry: index 11 gives 13
    // below, because 11 and 12 belong to the range and input-type selectors.
    QCOMPARE(f.S.SelectedParameter, 6);
    QCOMPARE(f.ComboBox4->currentText(), QString());
    QCOMPARE(f.Memo20->text(), QString());
    f.ComboBox4->setCurrentIndex(11);   // T.ERIT
    QCOMPARE(f.S.SelectedParameter, 13);
    // No match leaves the choice.
    f.ComboBox4->setEditText(QStringLiteral("XX"));
    // Text that matches no entry keeps the last valid choice instead of falling back to 0.
    QCOMPARE(f.S.SelectedParameter, 13);
}

void TestWindow::inputTypeChangesUnitAtOnce()
{
    TForm1 f;
    f.Memo20->setText(QStringLiteral("12"));
    // Index 1 is "AC_V". The unit changes before the meter has confirmed anything.
    f.ComboBox7->setCurrentIndex(1);
    QCOMPARE(f.Label27->text(), QStringLiteral("V"));
    QCOMPARE(f.S.ChosenInputType, 1);
    QCOMPARE(f.S.SelectedParameter, 12);
    QCOMPARE(f.ComboBox7->currentText(), QString());
    // Unlike ComboBox4, this selector leaves the value entry alone.
    QCOMPARE(f.Memo20->text(), QStringLiteral("12"));
    // The next good answer shows what the meter really has.
    receive(f, answerFrame(plausibleMeter()));
    QCOMPARE(f.Label27->text(), QStringLiteral("A"));
}

void TestWindow::rangeChoiceFollowsReportedInput()
{
    TForm1 f;
    f.S.InputType = 1;   // the meter reports voltage
    // With a voltage input a pick from the current ranges is not taken as the range, so
    // ChosenRange stays 0. The selected parameter still becomes 11.
    f.ComboBox9->setCurrentIndex(5);
    QCOMPARE(f.S.ChosenRange, 0);
    QCOMPARE(f.S.SelectedParameter, 11);
    f.ComboBox10->setCurrentIndex(4);
    QCOMPARE(f.S.ChosenRange, 4);
    f.S.InputType = 0;
    // The mirror case: with a current input the voltage selector is ignored and the earlier 4
    // remains.
    f.ComboBox10->setCurrentIndex(2);
    QCOMPARE(f.S.ChosenRange, 4);
    f.ComboBox9->setCurrentIndex(15);
    QCOMPARE(f.S.ChosenRange, 15);
    QCOMPARE(f.ComboBox9->currentText(), QString());
}

QTEST_MAIN(TestWindow)
#include "test_window.moc"
