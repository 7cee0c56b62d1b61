// Polling the meter and showing what it answers.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cstring>

void TForm1::Button3Click()
{
    if (Button3->text() != QLatin1String("START")) {
        S.PollingOn = 0;
        Button3->setText(QStringLiteral("START"));
        LinkLamp.darken();
    } else {
        S.PollingOn = 1;
        Button3->setText(QStringLiteral("CLOST"));
        LinkLamp.light();
    }
}

void TForm1::Timer1Timer()
{
    if (S.PortOpen != 1 || S.PollingOn != 1)
        return;
    if (S.WritePending == 0) {
        send(acm::pollRequest(address()));
        pause(5);
    } else {
        SendPendingWrite();
    }
}

void TForm1::Comm1ReceiveData(QObject *Sender, const uint8_t *Buffer, quint16 BufferLength)
{
    Q_UNUSED(Sender);
    const size_t n = std::min<size_t>(BufferLength, sizeof S.ReceiveBuffer);
    std::memcpy(S.ReceiveBuffer, Buffer, n);
    if (S.WritePending != 0) {
        HandleAcknowledgement(BufferLength);
        return;
    }
    if (!acm::pollAnswerGood(S.ReceiveBuffer, sizeof S.ReceiveBuffer, BufferLength)) {
        LinkLamp.darken();
        S.LinkGood = 0;
        return;
    }
    S.LinkGood = 1;
    S.SilenceTicks = 0;
    LinkLamp.light();
    if (answered)
        answered(S.ReceiveBuffer);

    const uint8_t *a = S.ReceiveBuffer;
    const char sep = decimalSeparator().toLatin1();
    const int dp = acm::readRegister(a, acm::RegDecimalPoint, acm::ReadRule::U8Low);
    if (rowShown.empty()) {
        rowShown.resize(acm::RegisterRowCount);
        for (int k = 0; k < acm::RegisterRowCount; ++k)
            if (const char *name = acm::Registers[k].control)
                rowShown[k].field = static_cast<QLineEdit *>(control(QLatin1String(name)));
    }
    for (int k = 0; k < acm::RegisterRowCount; ++k) {
        const acm::RegisterRow &row = acm::Registers[k];
        const int32_t raw = acm::readRegister(a, row.reg, row.read);
        RowShown &shown = rowShown[k];
        switch (row.show) {
        case acm::Show::Text:
            showRow(shown, raw, sep, [&] {
                return QString::fromStdString(acm::displayText(double(raw) / row.scale, sep));
            });
            break;
        case acm::Show::Whole:
            showRow(shown, raw, 0, [&] { return QString::number(raw); });
            break;
        case acm::Show::Range:
            S.RangeIndex = static_cast<uint8_t>(raw);
            break;
        case acm::Show::InputType:
            S.InputType = static_cast<uint8_t>(raw);
            setText(shown.field,
                    S.InputType == 0 ? QStringLiteral("AC_A") : QStringLiteral("AC_V"));
            if (const QString unit = S.InputType == 0 ? QStringLiteral("A") : QStringLiteral("V");
                Label27->text() != unit)
                Label27->setText(unit);
            break;
        case acm::Show::Alarm:
            S.AlarmState = static_cast<uint8_t>(raw);
            break;
        case acm::Show::Measured:
            showRow(shown, raw, sep << 16 | dp << 8 | S.AlarmState, [&] {
                return QString::fromStdString(acm::measuredText(raw, dp, S.AlarmState, sep));
            });
            break;
        case acm::Show::Bar:
            if (const int position = acm::barPosition(raw); ProgressBar1->value() != position)
                ProgressBar1->setValue(position);
            break;
        }
    }
}

// Formats only when the value or its context changed, or when something
// else (the watchdog's defaults) has written the field since.
void TForm1::showRow(RowShown &shown, int32_t raw, int context, const auto &format)
{
    if (shown.context == context && shown.raw == raw && shown.field->text() == shown.text)
        return;
    shown.raw = raw;
    shown.context = context;
    shown.text = format();
    setText(shown.field, shown.text);
}
