// What the operator meets beyond the handlers: every label legible in full,
// the window in the design's colours under any desktop theme, every text and
// lamp on the accessibility bus, sharp lamps on a HiDPI screen.
#include "app/form1.h"
#include "helpers.h"

#include <QLabel>
#include <QtTest>

namespace {

// The visible text of a label: its trailing blanks draw nothing.
QString visibleText(const QLabel *label)
{
    QString t = label->text();
    while (t.endsWith(QLatin1Char(' ')))
        t.chop(1);
    return t;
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

}   // namespace

class TestOperator : public QObject {
    Q_OBJECT
private slots:
    void labelsReadInFull_data();
    void labelsReadInFull();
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

QTEST_MAIN(TestOperator)
#include "test_operator.moc"
