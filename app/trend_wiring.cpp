#include "app/trend_wiring.h"

#include "app/form1.h"
#include "app/trend.h"
#include "app/trend_texts.h"

#include <QDateTime>
#include <QLineEdit>
#include <QMenu>

void offerTrend(TForm1 &form)
{
    form.Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(form.Memo1, &QWidget::customContextMenuRequested, &form,
                     [&form](const QPoint &pos) { showMeasuredValueMenu(form, pos); });
}

TrendWindow *openTrend(TForm1 &form)
{
    // One that was closed is hidden until it is deleted: not taken again.
    for (auto *w : form.findChildren<TrendWindow *>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->isHidden()) {
            w->raise();
            return w;
        }
    auto *w = new TrendWindow(&form);
    w->setDecimalSeparator(TForm1::decimalSeparator());
    // The reading as the window decoded it for its own controls; connected
    // with the trend as context, so that its end disconnects it.
    QObject::connect(&form, &TForm1::answered, w, [w](const acm::Reading &reading) {
        w->addPoint(acm::trendPoint(reading, QDateTime::currentMSecsSinceEpoch()));
    });
    QObject::connect(&form, &TForm1::linkLost, w,
                     [w] { w->linkLost(QDateTime::currentMSecsSinceEpoch()); });
    w->placeBeside(&form);
    w->show();
    return w;
}

void showMeasuredValueMenu(TForm1 &form, const QPoint &pos)
{
    QMenu *menu = form.Memo1->createStandardContextMenu();
    menu->setObjectName(QStringLiteral("Memo1Menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction *trend = menu->addAction(TrendMenuText);
    trend->setObjectName(QStringLiteral("trend"));
    QObject::connect(trend, &QAction::triggered, &form, [&form] { openTrend(form); });
    menu->popup(form.Memo1->mapToGlobal(pos));
}
