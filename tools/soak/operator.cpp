#include "tools/soak/operator.h"

#include "app/form1.h"
#include "protocol/register_map.h"
#include "tools/soak/random.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

void openAndStart(TForm1 &f, const QString &path)
{
    f.ComboBox1->setEditText(path);   // the operator's typing: ComboBox1Change runs
    f.Button1->click();
    f.Button3->click();
}

QString Operator::entryText(const acm::RegisterRow &row)
{
    const double scale = row.scale;
    double v;
    switch (rnd.pick(0, 4)) {
    case 0:
        v = rnd.real(row.lowest / scale, row.highest / scale);
        break;
    case 1:
        v = row.highest / scale + rnd.real(0.01, 50000);
        break;
    case 2:
        v = row.lowest / scale - rnd.real(0.01, 50000);
        break;
    case 3:
        v = -rnd.real(0, 30000);
        break;
    default:
        v = rnd.real(0, 200000);
        break;
    }
    const int decimals = rnd.pick(0, 4);
    QString t = QString::number(v, 'f', decimals);
    return t.replace(QLatin1Char('.'), TForm1::decimalSeparator());
}

int Operator::prepare(const std::function<bool(int code)> &recentlyUsed)
{
    int code;
    do
        code = rnd.pick(0, acm::CodeCount - 1);
    while (recentlyUsed(code));
    what.clear();
    if (code == acm::CodeRange) {
        if (rnd.chance(0.5)) {
            const QString t = QString::fromUtf8(acm::CtList[rnd.pick(0, acm::CtCount - 1)]);
            f.ComboBox9->setEditText(t);
            what = QStringLiteral("ct ") + t;
        } else {
            const QString t = QString::fromUtf8(acm::VoltList[rnd.pick(0, acm::VoltCount - 1)]);
            f.ComboBox10->setEditText(t);
            what = QStringLiteral("volt ") + t;
        }
        f.Memo20->setText(QStringLiteral("1"));   // cleared only by a completion
    } else if (code == acm::CodeInputType) {
        const QString t = rnd.chance(0.5) ? QStringLiteral("AC_A") : QStringLiteral("AC_V");
        f.ComboBox7->setEditText(t);
        f.Memo20->setText(QStringLiteral("1"));
        what = t;
    } else {
        const acm::RegisterRow &row = *acm::rowForCode(code);
        f.ComboBox4->setEditText(QString::fromUtf8(row.selector));
        const QString entry = entryText(row);
        f.Memo20->setText(entry);
        what = QString::fromUtf8(row.selector) + QLatin1Char(' ') + entry;
    }
    return code;
}
