// The trend beside the window, wired from the program's entry as the
// recorder is: TForm1 knows nothing of it. Memo1's context menu offers it
// (趨勢圖…, after the field's own items); opened, it takes each good answer
// and the watchdog's verdict from the window's signals until it is closed.
#pragma once

#include <QPoint>

class TForm1;
class TrendWindow;

// Adds 趨勢圖… to Memo1's context menu.
void offerTrend(TForm1 &form);
// The trend window of this form, made and connected when there is none.
TrendWindow *openTrend(TForm1 &form);
// Memo1's context menu: the field's own items and the trend.
void showMeasuredValueMenu(TForm1 &form, const QPoint &pos);
