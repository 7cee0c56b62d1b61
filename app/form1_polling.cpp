// Polling the meter and showing what it answers.
#include "app/form1.h"
#include "app/read_back.h"
#include "protocol/decoder.h"
#include "protocol/frame.h"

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
    // A CRC-valid answer of another meter (or to another master) on a shared
    // line is not this meter's: it is not shown, not recorded and does not
    // count as a good frame. Nor is it a bad one: the line is fine.
    if (!acm::answerIsFrom(S.ReceiveBuffer, address()))
        return;
    S.LinkGood = 1;
    S.SilenceTicks = 0;
    LinkLamp.light();
    const acm::Reading reading = acm::decodeAnswer(S.ReceiveBuffer, decimalSeparator().toLatin1());
    emit answered(reading);
    showReading(reading);
}

// Places the decoded texts. Each field's text is set only when what it
// came from changed: settings repeat in every answer.
void TForm1::showReading(const acm::Reading &r)
{
    const char sep = decimalSeparator().toLatin1();
    if (settingShown.empty()) {
        settingShown.resize(acm::SettingCount);
        for (int k = 0; k < acm::SettingCount; ++k)
            settingShown[k].field = static_cast<QLineEdit *>(
                control(QLatin1String(readBackControl(acm::settingRows()[k]->mnemonic))));
        valueShown.field =
            static_cast<QLineEdit *>(control(QLatin1String(readBackControl("value"))));
        // In the order the design fills the fields.
        for (int f = 0; f < ReadBackFieldCount; ++f)
            for (int k = 0; k < acm::SettingCount; ++k)
                if (std::strcmp(ReadBackFields[f].mnemonic, acm::settingRows()[k]->mnemonic) == 0)
                    settingOrder.push_back(k);
    }
    for (const int k : settingOrder)
        showRow(settingShown[k], r.settings[k], sep,
                [&] { return QString::fromStdString(acm::settingText(k, r.settings[k], sep)); });
    S.RangeIndex = static_cast<uint8_t>(r.rangeCode);
    S.InputType = static_cast<uint8_t>(r.inputCode);
    setText(Memo16, QLatin1String(r.input));
    if (const QLatin1String unit(r.unit); Label27->text() != unit)
        Label27->setText(unit);
    S.AlarmState = static_cast<uint8_t>(r.alarmCode);
    showRow(valueShown, r.valueRaw, sep << 16 | int(r.condition) << 8 | r.valueScale,
            [&] { return QString::fromStdString(r.shown); });
    if (ProgressBar1->value() != r.bar)
        ProgressBar1->setValue(r.bar);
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
