// Builds every panel and control of the window from two tables.
#include "app/form1.h"
#include "app/panel.h"
#include "app/port_combo.h"
#include "app/read_back.h"
#include "protocol/register_map.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <cstring>

namespace {

enum class K { Label, Combo, Edit, Button, Image, Progress };
enum class F { Default, MsSans, Lcd };
enum class C {
    None,
    Lime,
    Maroon,
    Red,
    Navy,
    Yellow,
    Black,
    MediumGrey,
    Silver,
    ButtonFace,
    ButtonShadow,
    AppWorkspace
};

QColor colour(C c, const QPalette &p)
{
    switch (c) {
    case C::Lime:
        return QColor(0, 255, 0);
    case C::Maroon:
        return QColor(128, 0, 0);
    case C::Red:
        return QColor(255, 0, 0);
    case C::Navy:
        return QColor(0, 0, 128);
    case C::Yellow:
        return QColor(255, 255, 0);
    case C::Black:
        return QColor(0, 0, 0);
    case C::MediumGrey:
        return QColor(160, 160, 164);
    case C::Silver:
        return QColor(192, 192, 192);
    case C::ButtonFace:
        return p.color(QPalette::Button);
    case C::ButtonShadow:
        return p.color(QPalette::Dark);
    // Qt has no role for it; the usual value of the desktop's workspace grey.
    case C::AppWorkspace:
        return QColor(171, 171, 171);
    case C::None:
        break;
    }
    return p.color(QPalette::WindowText);
}

// The system colours the design was drawn in, those of the desktop it was
// made for: a dark or high-contrast theme must not turn the black-on-white
// fields dark or the captions unreadable.
QPalette designPalette()
{
    const QColor buttonFace(240, 240, 240);
    const QColor grayText(109, 109, 109);
    QPalette p(buttonFace);   // the bevels' light and shadow follow from the face
    p.setColor(QPalette::Dark, QColor(160, 160, 160));   // button shadow
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        p.setColor(r, Qt::black);
        p.setColor(QPalette::Disabled, r, grayText);
    }
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Base, buttonFace);
    p.setColor(QPalette::Highlight, QColor(0, 120, 215));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 225));
    p.setColor(QPalette::ToolTipText, Qt::black);
    p.setColor(QPalette::PlaceholderText, grayText);
    return p;
}

struct PanelSpec {
    const char *name;
    const char *parent;
    int x, y, w, h;
    TPanel::Look look;
    C background;
    const char *caption;
    F font;
    int px;
    C colour;
};

// Positions are those of the design; Panel1 sits at 0,-3 once the window
// has scrolled its content by 3 (see TForm1::showEvent).
// clang-format off
const PanelSpec Panels[] = {
    {"Panel1", nullptr, 0, 0, 853, 41, TPanel::Flat, C::ButtonFace, "電壓電流測量", F::MsSans, 24, C::Lime},
    {"Panel2", nullptr, 0, 41, 853, 664, TPanel::Raised, C::MediumGrey, "", F::Default, 0, C::None},
    {"Panel3", "Panel2", 592, 0, 265, 201, TPanel::FlatLowered, C::MediumGrey, "", F::Default, 0, C::None},
    {"Panel4", "Panel2", 0, 0, 593, 201, TPanel::Flat, C::ButtonShadow, "", F::Default, 0, C::None},
    {"Panel5", "Panel2", 0, 192, 857, 473, TPanel::Flat, C::Silver, "", F::Default, 0, C::None},
    {"Panel6", "Panel5", 696, 0, 161, 473, TPanel::Raised, C::AppWorkspace, "", F::Default, 0, C::None},
    {"Panel7", "Panel6", 0, 0, 161, 33, TPanel::Raised, C::AppWorkspace, "SET", F::Default, 0, C::None},
};
// clang-format on

struct ControlSpec {
    const char *name;
    K kind;
    const char *parent;
    int x, y, w, h;
    const char *text;
    F font;
    int px;
    C colour;
};

// Panels stack in this order: a later sibling is drawn over an earlier one.
// clang-format off
const ControlSpec Controls[] = {
    {"Label1", K::Label, "Panel3", 96, 8, 88, 20, "通訊設置      ", F::MsSans, 16, C::Maroon},
    {"Label2", K::Label, "Panel3", 32, 40, 96, 20, "通訊端口:       ", F::MsSans, 16, C::None},
    {"Label3", K::Label, "Panel3", 48, 80, 72, 20, "波特率:     ", F::MsSans, 16, C::None},
    {"Label4", K::Label, "Panel3", 32, 120, 92, 20, "通訊位元:      ", F::MsSans, 16, C::None},
    {"ComboBox1", K::Combo, "Panel3", 128, 40, 105, 21, "COM1", F::Default, 0, C::None},
    {"ComboBox2", K::Combo, "Panel3", 128, 80, 105, 21, "9600", F::Default, 0, C::None},
    {"ComboBox3", K::Combo, "Panel3", 128, 120, 105, 21, "8-N-2", F::Default, 0, C::None},
    {"Button1", K::Button, "Panel3", 32, 152, 105, 33, "打開串口", F::Default, 0, C::None},
    {"Image1", K::Image, "Panel3", 152, 152, 33, 33, "lit", F::Default, 0, C::None},
    {"Image2", K::Image, "Panel3", 152, 152, 33, 33, "unlit", F::Default, 0, C::None},
    {"Label10", K::Label, "Panel4", 264, 8, 126, 29, "顯示界面:    ", F::MsSans, 24, C::Navy},
    {"Label47", K::Label, "Panel4", 40, 16, 45, 16, "地址:      ", F::MsSans, 13, C::None},
    {"ComboBox5", K::Combo, "Panel4", 88, 16, 41, 21, "1", F::Default, 0, C::None},
    {"Label33", K::Label, "Panel4", 432, 24, 80, 24, "INPUT:    ", F::MsSans, 19, C::None},
    {"Memo16", K::Edit, "Panel4", 496, 24, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label5", K::Label, "Panel4", 24, 56, 102, 29, "測量值:    ", F::MsSans, 24, C::None},
    {"Memo1", K::Edit, "Panel4", 128, 48, 121, 41, "", F::Lcd, 35, C::Red},
    {"Label27", K::Label, "Panel4", 256, 56, 23, 24, "A  ", F::MsSans, 19, C::Red},
    {"Label6", K::Label, "Panel4", 288, 64, 85, 24, "變送條:    ", F::MsSans, 19, C::None},
    {"ProgressBar1", K::Progress, "Panel4", 376, 64, 201, 25, "", F::Default, 0, C::None},
    {"Label46", K::Label, "Panel4", 128, 112, 57, 16, "通訊燈:      ", F::MsSans, 13, C::None},
    {"Label7", K::Label, "Panel4", 208, 128, 105, 24, "警報顯示:    ", F::MsSans, 19, C::None},
    {"Label8", K::Label, "Panel4", 328, 112, 63, 16, "下限警報:    ", F::MsSans, 13, C::None},
    {"Label9", K::Label, "Panel4", 432, 112, 63, 16, "上限警報:    ", F::MsSans, 13, C::None},
    {"Button3", K::Button, "Panel4", 16, 144, 105, 33, "START", F::Default, 0, C::None},
    {"Image3", K::Image, "Panel4", 136, 144, 33, 33, "lit", F::Default, 0, C::None},
    {"Image4", K::Image, "Panel4", 136, 144, 33, 33, "unlit", F::Default, 0, C::None},
    {"Image5", K::Image, "Panel4", 344, 136, 33, 33, "lit", F::Default, 0, C::None},
    {"Image6", K::Image, "Panel4", 344, 136, 33, 33, "unlit", F::Default, 0, C::None},
    {"Image7", K::Image, "Panel4", 448, 136, 33, 33, "lit", F::Default, 0, C::None},
    {"Image8", K::Image, "Panel4", 448, 136, 33, 33, "unlit", F::Default, 0, C::None},
    {"Label11", K::Label, "Panel5", 304, 8, 105, 24, "參數修改:    ", F::MsSans, 19, C::Yellow},
    {"Label12", K::Label, "Panel5", 40, 48, 64, 24, "AL-HI: ", F::Lcd, 21, C::None},
    {"Memo2", K::Edit, "Panel5", 88, 40, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label21", K::Label, "Panel5", 184, 48, 158, 16, "(高點警報輸出啓動設定)  ", F::Lcd, 14, C::None},
    {"Label13", K::Label, "Panel5", 32, 88, 62, 24, "HI.off: ", F::Lcd, 21, C::None},
    {"Memo3", K::Edit, "Panel5", 88, 80, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label22", K::Label, "Panel5", 184, 88, 158, 16, "(高點警報輸出停止設定)  ", F::Lcd, 14, C::None},
    {"Label14", K::Label, "Panel5", 32, 120, 65, 24, "HI.del: ", F::Lcd, 21, C::None},
    {"Memo4", K::Edit, "Panel5", 88, 120, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label23", K::Label, "Panel5", 184, 128, 158, 16, "(高點警報輸出延遲設定)  ", F::Lcd, 14, C::None},
    {"Label15", K::Label, "Panel5", 32, 160, 60, 24, "AL-lo: ", F::Lcd, 21, C::None},
    {"Memo5", K::Edit, "Panel5", 88, 160, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label24", K::Label, "Panel5", 184, 168, 158, 16, "(低點警報輸出啓動設定)  ", F::Lcd, 14, C::None},
    {"Label16", K::Label, "Panel5", 24, 200, 58, 24, "lo.off: ", F::Lcd, 21, C::None},
    {"Memo6", K::Edit, "Panel5", 88, 200, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label25", K::Label, "Panel5", 184, 208, 158, 16, "(低點警報輸出停止設定)  ", F::Lcd, 14, C::None},
    {"Label17", K::Label, "Panel5", 24, 240, 61, 24, "lo.del: ", F::Lcd, 21, C::None},
    {"Memo7", K::Edit, "Panel5", 88, 240, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label26", K::Label, "Panel5", 184, 248, 158, 16, "(低點警報輸出延遲設定)  ", F::Lcd, 14, C::None},
    {"Label18", K::Label, "Panel5", 32, 280, 58, 24, "t.aug: ", F::Lcd, 21, C::None},
    {"Memo8", K::Edit, "Panel5", 88, 280, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label49", K::Label, "Panel5", 184, 288, 102, 16, "(平均次數設定)  ", F::Lcd, 14, C::None},
    {"Label19", K::Label, "Panel5", 24, 320, 69, 24, "t.sanp: ", F::Lcd, 21, C::None},
    {"Memo9", K::Edit, "Panel5", 88, 320, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label50", K::Label, "Panel5", 184, 328, 102, 16, "(采樣時間設定)  ", F::Lcd, 14, C::None},
    {"Label20", K::Label, "Panel5", 32, 360, 58, 24, "da-lo: ", F::Lcd, 21, C::None},
    {"Memo10", K::Edit, "Panel5", 88, 360, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label51", K::Label, "Panel5", 184, 368, 116, 16, "(變送下限值設定)  ", F::Lcd, 14, C::None},
    {"Label48", K::Label, "Panel5", 32, 400, 58, 24, "da-hi: ", F::Lcd, 21, C::None},
    {"Memo11", K::Edit, "Panel5", 88, 400, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label52", K::Label, "Panel5", 184, 408, 116, 16, "(變送上限值設定)  ", F::Lcd, 14, C::None},
    {"Label28", K::Label, "Panel5", 400, 48, 34, 24, "dp: ", F::Lcd, 21, C::None},
    {"Memo12", K::Edit, "Panel5", 432, 40, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label34", K::Label, "Panel5", 520, 48, 116, 16, "(小數點位數設定)  ", F::Lcd, 14, C::None},
    {"Label29", K::Label, "Panel5", 400, 80, 29, 24, "ct: ", F::Lcd, 21, C::None},
    {"Memo13", K::Edit, "Panel5", 432, 80, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label30", K::Label, "Panel5", 384, 120, 45, 24, "volt: ", F::Lcd, 21, C::None},
    {"Memo14", K::Edit, "Panel5", 432, 120, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label31", K::Label, "Panel5", 376, 168, 54, 24, "t.erit: ", F::Lcd, 21, C::None},
    {"Memo15", K::Edit, "Panel5", 432, 160, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label39", K::Label, "Panel5", 520, 168, 172, 16, "(自動返回檢測主畫面時間)  ", F::Lcd, 14, C::None},
    {"Label37", K::Label, "Panel5", 376, 240, 77, 24, "ON/OF: ", F::Lcd, 21, C::None},
    {"Memo17", K::Edit, "Panel5", 448, 240, 73, 25, "", F::Lcd, 21, C::Black},
    {"Label36", K::Label, "Panel5", 384, 360, 6, 24, "", F::Lcd, 21, C::None},
    {"Label32", K::Label, "Panel6", 9, 56, 80, 24, "INPUT:    ", F::MsSans, 19, C::None},
    {"ComboBox7", K::Combo, "Panel6", 72, 56, 57, 21, "AC_A", F::Default, 0, C::None},
    {"Label35", K::Label, "Panel6", 27, 104, 23, 24, "ct:", F::Lcd, 21, C::None},
    {"ComboBox9", K::Combo, "Panel6", 64, 104, 73, 21, "5-5", F::Default, 0, C::None},
    {"Label42", K::Label, "Panel6", 53, 136, 93, 16, "(CT類型設定)  ", F::Lcd, 14, C::None},
    {"Label41", K::Label, "Panel6", 11, 176, 45, 24, "volt: ", F::Lcd, 21, C::None},
    {"ComboBox10", K::Combo, "Panel6", 64, 176, 73, 21, "5V", F::Default, 0, C::None},
    {"Label43", K::Label, "Panel6", 45, 208, 102, 16, "(電壓範圍設定)  ", F::Lcd, 14, C::None},
    {"Label44", K::Label, "Panel6", 23, 256, 40, 16, "參數:  ", F::Lcd, 14, C::None},
    {"ComboBox4", K::Combo, "Panel6", 64, 256, 81, 21, "AL-HI", F::Default, 0, C::None},
    {"Label45", K::Label, "Panel6", 23, 304, 40, 16, "數值:  ", F::Lcd, 14, C::None},
    {"Memo20", K::Edit, "Panel6", 64, 296, 73, 25, "", F::Lcd, 21, C::Black},
    {"Button2", K::Button, "Panel6", 64, 344, 75, 73, "TURE", F::Default, 0, C::None},
};
// clang-format on

}   // namespace

// The read-back fields of the controls above, by the mnemonic of the
// register each shows.
// clang-format off
const ReadBackField ReadBackFields[] = {
    {"AL-HI", "Memo2"}, {"HI.off", "Memo3"}, {"HI.del", "Memo4"}, {"AL-lo", "Memo5"},
    {"lo.off", "Memo6"}, {"lo.del", "Memo7"}, {"t.aug", "Memo8"}, {"t.sanp", "Memo9"},
    {"da-lo", "Memo10"}, {"da-hi", "Memo11"}, {"dp", "Memo12"}, {"ON/OF", "Memo17"},
    {"INPUT", "Memo16"}, {"t.erit", "Memo15"}, {"value", "Memo1"},
};
// clang-format on
const int ReadBackFieldCount = sizeof(ReadBackFields) / sizeof(ReadBackFields[0]);

const char *readBackControl(std::string_view mnemonic)
{
    for (const ReadBackField &f : ReadBackFields)
        if (mnemonic == f.mnemonic)
            return f.control;
    return nullptr;
}

namespace {

// A lamp picture for the screen's scale: above 1, the cut drawn at twice the
// size, so that the lamp stays sharp instead of being stretched.
QPixmap lampPicture(const QString &name, qreal scale)
{
    if (scale <= 1)
        return QPixmap(QStringLiteral(":/lamp-%1.png").arg(name));
    QPixmap sharp(QStringLiteral(":/lamp-%1@2x.png").arg(name));
    sharp.setDevicePixelRatio(2);
    return sharp;
}

bool lcdSubstituted = false;

QFont fontFor(F f, int px, const QFont &inherited)
{
    QFont font = inherited;
    if (f == F::MsSans)
        font.setFamily(QStringLiteral("MS Sans Serif"));
    else if (f == F::Lcd)
        font.setFamily(QStringLiteral("LcdD"));
    if (px > 0)
        font.setPixelSize(px);
    return font;
}

// The stand-in 7-segment face is half as wide again as the design's:
// condensed, a 7-character value fits its field.
void condenseValueFace(QWidget *w, F f, int px)
{
    if (f == F::Lcd && lcdSubstituted && px >= 20) {
        QFont font = w->font();
        font.setStretch(66);
        w->setFont(font);
    }
}

// Where a face (a stand-in, as a rule) draws a label's text wider than the
// part of its box that no later control of its panel covers, the label is
// condensed just enough to show all of it. Trailing blanks draw nothing.
void condenseToFit(QLabel *label)
{
    QString shown = label->text();
    while (shown.endsWith(QLatin1Char(' ')))
        shown.chop(1);
    const QRect box = label->geometry();
    int room = box.width();
    const QObjectList siblings = label->parentWidget()->children();
    for (qsizetype k = siblings.indexOf(label) + 1; k < siblings.size(); ++k)
        if (auto *w = qobject_cast<QWidget *>(siblings[k]); w && w->geometry().intersects(box))
            room = qMin(room, qMax(0, w->x() - box.x()));
    QFont font = label->font();
    const qreal natural = QFontMetricsF(font).horizontalAdvance(shown);
    if (shown.isEmpty() || natural <= room)
        return;
    room -= 2;   // condensed, a name keeps a little air before the field beside it
    // Stretch scales the advance in proportion; rounding may want a step more.
    int stretch = qBound(1, int(100 * room / natural), 99);
    for (;; --stretch) {
        font.setStretch(stretch);
        if (stretch == 1 || QFontMetricsF(font).horizontalAdvance(shown) <= room)
            break;
    }
    label->setFont(font);
}

void paint(QWidget *w, F f, int px, C c)
{
    if (f != F::Default)
        w->setFont(fontFor(f, px, w->font()));
    if (c != C::None) {
        QPalette p = w->palette();
        QColor col = colour(c, p);
        p.setColor(QPalette::WindowText, col);
        p.setColor(QPalette::Text, col);
        w->setPalette(p);
    }
}

}   // namespace

void installFontSubstitutions()
{
    // Traditional Chinese shapes for the captions: without a hint Han glyphs
    // fall back to the Japanese face. The captions' characters come from a
    // subset of that face built in (resources/make_cjk_subset.sh): opening
    // the installed 19 MB collection costs about 6.5 MB of memory. It stays
    // behind the subset for anything else an operator may type.
    const int subset = QFontDatabase::addApplicationFont(QStringLiteral(":/acmeter-cjk.otf"));
    const QStringList cjk = QFontDatabase::applicationFontFamilies(subset)   // empty if it failed
        + QStringList{QStringLiteral("Noto Sans CJK TC")};
    const QStringList families = QFontDatabase::families();
    lcdSubstituted = !families.contains(QStringLiteral("LcdD"));
    if (lcdSubstituted)
        QFont::insertSubstitutions(QStringLiteral("LcdD"),
                                   QStringList{QStringLiteral("DSEG7 Classic")} + cjk);
    if (!families.contains(QStringLiteral("MS Sans Serif")))
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                                   QStringList{QStringLiteral("DejaVu Sans")} + cjk);
}

void TForm1::buildLayout()
{
    // Qt's own style and the design's colours whatever the desktop's theme;
    // every control, list and message box inherits them.
    if (QApplication::style()->name() != QLatin1String("fusion"))
        QApplication::setStyle(QStringLiteral("Fusion"));
    setPalette(designPalette());
    QFont base(QStringLiteral("MS Sans Serif"));
    base.setPixelSize(11);
    setFont(base);

    Scroller = new QScrollArea(this);
    Scroller->setObjectName(QStringLiteral("Form1Scroller"));
    Scroller->setFrameShape(QFrame::NoFrame);
    auto *client = new QWidget;
    client->setObjectName(QStringLiteral("Form1Client"));
    client->resize(853, 705);
    Scroller->setWidget(client);
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(Scroller);

    for (const PanelSpec &s : Panels) {
        QWidget *parent = s.parent ? controls.value(QString::fromUtf8(s.parent)) : client;
        auto *panel = new TPanel(parent, s.look);
        panel->setObjectName(QString::fromUtf8(s.name));
        panel->setGeometry(s.x, s.y, s.w, s.h);
        panel->setCaption(QString::fromUtf8(s.caption));
        QPalette p = panel->palette();
        p.setColor(QPalette::Window, colour(s.background, p));
        panel->setPalette(p);
        paint(panel, s.font, s.px, s.colour);
        controls.insert(panel->objectName(), panel);
    }

    const QPixmap lit = lampPicture(QStringLiteral("lit"), devicePixelRatioF());
    const QPixmap unlit = lampPicture(QStringLiteral("unlit"), devicePixelRatioF());
    for (const ControlSpec &s : Controls) {
        QWidget *parent = controls.value(QString::fromUtf8(s.parent));
        const QString text = QString::fromUtf8(s.text);
        QWidget *w = nullptr;
        switch (s.kind) {
        case K::Label:
            w = new QLabel(text, parent);
            break;
        case K::Combo: {
            // The port box also offers the serial devices present.
            auto *c = std::strcmp(s.name, "ComboBox1") == 0 ? new PortComboBox(parent)
                                                            : new QComboBox(parent);
            c->setEditable(true);
            c->setInsertPolicy(QComboBox::NoInsert);
            c->setCompleter(nullptr);   // typed text must reach the handler as typed
            c->setMaxVisibleItems(16);
            w = c;
            break;
        }
        case K::Edit: {
            auto *e = new QLineEdit(text, parent);
            e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            w = e;
            break;
        }
        case K::Button:
            w = new QPushButton(text, parent);
            break;
        case K::Image: {
            auto *l = new QLabel(parent);
            l->setPixmap(text == QLatin1String("lit") ? lit : unlit);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = l;
            break;
        }
        case K::Progress: {
            auto *b = new QProgressBar(parent);
            b->setRange(0, 100);
            b->setValue(0);
            b->setTextVisible(false);
            w = b;
            break;
        }
        }
        w->setObjectName(QString::fromUtf8(s.name));
        w->setGeometry(s.x, s.y, s.w, s.h);
        paint(w, s.font, s.px, s.colour);
        if (s.kind != K::Label)
            condenseValueFace(w, s.font, s.px);
        controls.insert(w->objectName(), w);
    }
    // Once every control stands where it covers its neighbours.
    for (const ControlSpec &s : Controls)
        if (s.kind == K::Label)
            condenseToFit(static_cast<QLabel *>(controls.value(QString::fromUtf8(s.name))));

    auto items = [this](const char *name, QStringList list, const QString &text) {
        auto *c = static_cast<QComboBox *>(controls.value(QString::fromUtf8(name)));
        c->addItems(list);
        c->setEditText(text);
    };
    QStringList ports, addresses, cts, volts;
    for (int n = 1; n <= 9; ++n)
        ports << QStringLiteral("COM%1").arg(n);
    for (int n = 1; n <= 32; ++n)
        addresses << QString::number(n);
    for (const char *s : acm::CtList)
        cts << QString::fromUtf8(s);
    for (const char *s : acm::VoltList)
        volts << QString::fromUtf8(s);
    items("ComboBox1", ports, QStringLiteral("COM1"));
    items("ComboBox2", {"4800", "9600", "19200", "38400"}, QStringLiteral("9600"));
    items("ComboBox3", {"8-N-2", "8-E-1", "8-O-1"}, QStringLiteral("8-N-2"));
    items("ComboBox5", addresses, QStringLiteral("1"));
    items("ComboBox7", {"AC_A", "AC_V"}, QStringLiteral("AC_A"));
    items("ComboBox9", cts, QStringLiteral("5-5"));
    items("ComboBox10", volts, QStringLiteral("5V"));
    QStringList params;
    for (int code = 0; code < acm::CodeCount; ++code)
        if (const acm::RegisterRow *r = acm::rowForCode(code); r && r->selector)
            params << QString::fromUtf8(r->selector);
    items("ComboBox4", params, QStringLiteral("AL-HI"));
}
