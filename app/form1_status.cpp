// The slow tick: range text, lamps and the link watchdog.
#include "app/form1.h"
#include "protocol/decoder.h"

#include <QLineEdit>
#include <QProgressBar>

#include <limits>

void TForm1::Timer2Timer()
{
    // From the eleventh silent tick on, the end of this tick puts every lamp
    // out and shows the defaults: writing the range or lighting a lamp first
    // would only repaint it twice on every tick while the line stays dead.
    const bool silent = S.SilenceTicks >= 10;

    if (!silent) {
        // The list the input type names shows its item; the other is emptied.
        const char *range = acm::rangeText(S.InputType, S.RangeIndex);
        QLineEdit *shows = S.InputType == 0 ? Memo13 : Memo14;
        if (range)
            setText(shows, QString::fromUtf8(range));
        setText(S.InputType == 0 ? Memo14 : Memo13, QString());
    }

    if (S.LinkGood == 1) {
        if (!silent)
            LinkLamp.darken();
        if (S.BlinkPhase == 0) {
            S.BlinkPhase = 1;
            if (silent) {
                // put out below
            } else if (S.AlarmState == 1) {
                LowAlarmLamp.light();
                HighAlarmLamp.darken();
            } else if (S.AlarmState == 2) {
                LowAlarmLamp.darken();
                HighAlarmLamp.light();
            } else {
                LowAlarmLamp.darken();
                HighAlarmLamp.darken();
            }
        } else {
            S.BlinkPhase = 0;
        }
    }

    if (S.SilenceTicks < std::numeric_limits<decltype(S.SilenceTicks)>::max())
        ++S.SilenceTicks;
    if (S.SilenceTicks > 10) {
        if (S.SilenceTicks == 11)
            emit linkLost();
        LinkLamp.darken();
        LowAlarmLamp.darken();
        HighAlarmLamp.darken();
        showDefaults();
        if (ProgressBar1->value() != 0)
            ProgressBar1->setValue(0);
        writeCycle.abandon();
    }
}
