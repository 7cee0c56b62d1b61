// What the operator meets beyond the handlers: every label legible in full,
// the window in the design's colours under any desktop theme, every text and
// lamp on the accessibility bus, sharp lamps on a HiDPI screen.
#include "app/form1.h"
#include "app/panel.h"
#include "protocol/register_map.h"
#include "tests/support/meter_registers.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {

// A caption's trailing blanks draw nothing.
QString withoutTrailingBlanks(QString t)
{
    while (t.endsWith(QLatin1Char(' ')))
        t.chop(1);
    return t;
}

QString visibleText(const QLabel *label)
{
    return withoutTrailingBlanks(label->text());
}

// The window as an assistive tool walks it.
struct Node {
    QAccessible::Role role;
    QString name, value, description;
    bool shown;
};

void collect(QAccessibleInterface *i, bool shown, QList<Node> &out)
{
    shown = shown && !i->state().invisible;
    out.append({i->role(), i->text(QAccessible::Name), i->text(QAccessible::Value),
                i->text(QAccessible::Description), shown});
    for (int k = 0; k < i->childCount(); ++k)
        if (QAccessibleInterface *child = i->child(k))
            collect(child, shown, out);
}

QList<Node> accessibleNodes(QWidget *window)
{
    QList<Node> out;
    collect(QAccessible::queryAccessibleInterface(window), true, out);
    return out;
}

// How much of a label's line of text, from its left edge, neither a later
// sibling (drawn over it) nor the end of its parent hides.
qreal uncoveredWidth(const QLabel *label)
{
    const QWidget *parent = label->parentWidget();
    const QRect r = label->geometry();
    const QFontMetricsF fm(label->font(), label);
    const QRectF line(r.left(), r.top() + (r.height() - fm.height()) / 2, r.width(), fm.height());
    qreal width = qMin<qreal>(r.width(), parent->width() - r.left());
    const QObjectList siblings = parent->children();
    for (qsizetype k = siblings.indexOf(label) + 1; k < siblings.size(); ++k) {
        const auto *w = qobject_cast<const QWidget *>(siblings[k]);
        if (w && QRectF(w->geometry()).intersects(line))
            width = qMin<qreal>(width, qMax(0, w->x() - r.left()));
    }
    return width;
}

// A dark desktop theme as it reaches the program: the application palette.
QPalette nightPalette()
{
    QPalette p(QColor(53, 53, 53));
    p.setColor(QPalette::Base, QColor(30, 30, 30));
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        p.setColor(r, QColor(230, 230, 230));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    return p;
}

// The window's first picture, its timers stopped so that every picture
// shows the same moment.
QImage firstLook()
{
    TForm1 f;
    f.Timer1->stop();
    f.Timer2->stop();
    f.show();
    if (!QTest::qWaitForWindowExposed(&f))
        return {};
    return f.grab().toImage();
}

QColor pixelOf(const QImage &window, const TForm1 &f, const char *name, QPoint at)
{
    const QWidget *w = f.control(QString::fromLatin1(name));
    return window.pixelColor(w->mapTo(&f, at) * window.devicePixelRatio());
}

}   // namespace

class TestOperator : public QObject {
    Q_OBJECT
private slots:
    void labelsReadInFull_data();
    void labelsReadInFull();
    void darkThemeLeavesTheDesign();
    void lampsSharpAtTheScreensScale();
    void everyTextReachesAScreenReader();
    void lampsTellWhetherTheyAreLit();
};

void TestOperator::labelsReadInFull_data()
{
    QTest::addColumn<QString>("name");
    TForm1 f;
    for (const QLabel *l : f.findChildren<QLabel *>())
        if (!visibleText(l).isEmpty())
            QTest::newRow(qPrintable(l->objectName() + ' ' + visibleText(l))) << l->objectName();
}

void TestOperator::labelsReadInFull()
{
    QFETCH(QString, name);
    TForm1 f;
    f.show();
    const auto *label = qobject_cast<QLabel *>(f.control(name));
    QVERIFY(label);
    QVERIFY(label->alignment() & Qt::AlignLeft);
    const qreal advance = QFontMetricsF(label->font(), label).horizontalAdvance(visibleText(label));
    const qreal room = uncoveredWidth(label);
    QVERIFY2(
        advance <= room,
        qPrintable(
            QStringLiteral("%1 px of text in %2 px").arg(advance, 0, 'f', 1).arg(room, 0, 'f', 1)));
}

void TestOperator::darkThemeLeavesTheDesign()
{
    QApplication::setCursorFlashTime(0);   // the caret steady, in every picture alike
    const QPalette desktop = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(desktop); });
    const QImage day = firstLook();
    QVERIFY(!day.isNull());
    QApplication::setPalette(nightPalette());
    const QImage night = firstLook();
    QVERIFY(night == day);

    // The first picture is the design's: panels, black-on-white fields.
    TForm1 f;
    const auto rgb = [](int r, int g, int b) { return QColor(r, g, b); };
    QCOMPARE(pixelOf(day, f, "Panel1", {4, 4}), rgb(240, 240, 240));   // button face
    QCOMPARE(pixelOf(day, f, "Panel4", {4, 4}), rgb(160, 160, 160));   // button shadow
    QCOMPARE(pixelOf(day, f, "Panel3", {4, 40}), rgb(160, 160, 164));
    QCOMPARE(pixelOf(day, f, "Panel5", {4, 4}), rgb(192, 192, 192));
    QCOMPARE(pixelOf(day, f, "Panel6", {4, 40}), rgb(171, 171, 171));   // workspace
    for (const char *field : {"Memo1", "Memo2", "Memo17", "Memo20"})
        QCOMPARE(pixelOf(day, f, field, {4, 12}), rgb(255, 255, 255));
    for (QLineEdit *e : f.findChildren<QLineEdit *>()) {
        QCOMPARE(e->palette().color(QPalette::Base), rgb(255, 255, 255));
        QVERIFY(qGray(e->palette().color(QPalette::Text).rgb()) < 100);   // black or red
    }
    for (QLabel *l : f.findChildren<QLabel *>())
        QVERIFY2(l->palette().color(QPalette::WindowText) !=
                     nightPalette().color(QPalette::WindowText),
                 qPrintable(l->objectName()));

    // The operator's message box is drawn as the window is.
    QColor boxFace;
    QTimer closer;
    connect(&closer, &QTimer::timeout, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            boxFace = box->palette().color(QPalette::Window);
            box->close();
        }
    });
    closer.start(10);
    showMessage(&f, QStringLiteral("'x' is not a valid floating point value"));
    QCOMPARE(boxFace, rgb(240, 240, 240));

    // Nor does a theme changed while the window is up.
    f.Timer1->stop();
    f.Timer2->stop();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QApplication::setPalette(desktop);
    QApplication::setPalette(nightPalette());
    QVERIFY(f.grab().toImage() == day);
}

void TestOperator::lampsSharpAtTheScreensScale()
{
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const qreal scale = f.devicePixelRatioF();
    for (int n = 1; n <= 8; ++n) {
        const auto *image = qobject_cast<QLabel *>(f.control(QStringLiteral("Image%1").arg(n)));
        const QPixmap picture = image->pixmap();
        // 32x32 on the window, with a device pixel for every screen pixel.
        QCOMPARE(picture.deviceIndependentSize(), QSizeF(32, 32));
        QVERIFY2(picture.width() >= 32 * scale, qPrintable(image->objectName()));
    }
}

void TestOperator::everyTextReachesAScreenReader()
{
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QStringList heard;
    for (const Node &n : accessibleNodes(&f))
        if (n.shown)
            heard << withoutTrailingBlanks(n.name) << withoutTrailingBlanks(n.value);
    int texts = 0;
    for (QWidget *w : f.findChildren<QWidget *>()) {
        if (!w->isVisibleTo(&f))
            continue;
        QString text;
        if (auto *p = qobject_cast<TPanel *>(w))
            text = p->caption();
        else if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *b = qobject_cast<QPushButton *>(w))
            text = b->text();
        else if (auto *c = qobject_cast<QComboBox *>(w))
            text = c->currentText();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        text = withoutTrailingBlanks(text);
        if (text.isEmpty())
            continue;
        ++texts;
        QVERIFY2(heard.contains(text), qPrintable(w->objectName() + ": " + text));
    }
    QVERIFY(texts > 60);
    // The captions drawn on a panel name it as a group of controls.
    for (const char *panel : {"Panel1", "Panel7"}) {
        QAccessibleInterface *i = QAccessible::queryAccessibleInterface(f.control(panel));
        QCOMPARE(i->role(), QAccessible::Grouping);
    }
}

void TestOperator::lampsTellWhetherTheyAreLit()
{
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const struct {
        Lamp *lamp;
        QString name;
    } lamps[] = {{&f.PortLamp, QStringLiteral("打開串口")},
                 {&f.LinkLamp, QStringLiteral("通訊燈")},
                 {&f.LowAlarmLamp, QStringLiteral("下限警報")},
                 {&f.HighAlarmLamp, QStringLiteral("上限警報")}};
    // One lamp on screen per name, and what it says.
    const auto says = [&](const QString &name) {
        QStringList out;
        for (const Node &n : accessibleNodes(&f))
            if (n.shown && n.name == name && n.role == QAccessible::Graphic)
                out << n.description;
        return out;
    };
    for (const auto &l : lamps) {
        QCOMPARE(says(l.name), QStringList{"unlit"});
        l.lamp->light();
        QCOMPARE(says(l.name), QStringList{"lit"});
        l.lamp->darken();
        QCOMPARE(says(l.name), QStringList{"unlit"});
    }
    // Through the window's own handlers: an answer with the high alarm, then
    // the status tick that draws the alarm lamps.
    RegisterValues regs{};
    regs[acm::RegAlarm] = 2;
    const QByteArray answer = answerFrame(regs);
    f.Comm1ReceiveData(nullptr, reinterpret_cast<const uint8_t *>(answer.constData()),
                       static_cast<quint16>(answer.size()));
    QCOMPARE(says(QStringLiteral("通訊燈")), QStringList{"lit"});
    f.Timer2Timer();
    QCOMPARE(says(QStringLiteral("上限警報")), QStringList{"lit"});
    QCOMPARE(says(QStringLiteral("下限警報")), QStringList{"unlit"});
    QCOMPARE(says(QStringLiteral("通訊燈")), QStringList{"unlit"});
}

QTEST_MAIN(TestOperator)
#include "test_operator.moc"
