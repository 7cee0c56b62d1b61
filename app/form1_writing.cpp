// Changing one of the meter's settings: choose, enter, confirm, and the
// write cycle that repeats the request until the meter echoes it.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

void TForm1::ComboBox4Change()
{
    const QString t = ComboBox4->currentText();
    for (int code = 0; code <= 13; ++code) {
        const acm::RegisterRow *row = acm::rowForCode(code);
        if (row && row->selector && t == QLatin1String(row->selector))
            S.SelectedParameter = static_cast<uint8_t>(code);
    }
    setEditText(ComboBox4, QString());
    Memo20->clear();
}

void TForm1::ComboBox7Change()
{
    const QString t = ComboBox7->currentText();
    if (t == QLatin1String("AC_V")) {
        Label27->setText(QStringLiteral("V"));
        S.ChosenInputType = 1;
    }
    if (t == QLatin1String("AC_A")) {
        Label27->setText(QStringLiteral("A"));
        S.ChosenInputType = 0;
    }
    S.SelectedParameter = acm::CodeInputType;
    setEditText(ComboBox7, QString());
}

static int position(const char *const *list, int count, const QString &text)
{
    for (int k = 0; k < count; ++k)
        if (text == QLatin1String(list[k]))
            return k;
    return -1;
}

void TForm1::ComboBox9Change()
{
    if (S.InputType == 0)
        if (int k = position(acm::CtList, acm::CtCount, ComboBox9->currentText()); k >= 0)
            S.ChosenRange = static_cast<uint8_t>(k);
    S.SelectedParameter = acm::CodeRange;
    setEditText(ComboBox9, QString());
}

void TForm1::ComboBox10Change()
{
    if (S.InputType == 1)
        if (int k = position(acm::VoltList, acm::VoltCount, ComboBox10->currentText()); k >= 0)
            S.ChosenRange = static_cast<uint8_t>(k);
    S.SelectedParameter = acm::CodeRange;
    setEditText(ComboBox10, QString());
}

void TForm1::Memo20KeyPress(QObject *Sender, QChar &Key)
{
    Q_UNUSED(Sender);
    const bool backspace = Key == QLatin1Char('\b');
    const bool point = Key == QLatin1Char('.');
    if (Memo20->text().size() < 8) {
        const bool digit = Key >= QLatin1Char('0') && Key <= QLatin1Char('9');
        if (!(backspace || point || digit || Key == QLatin1Char('-')))
            Key = QChar();
    } else {
        if (!backspace && !point)
            Key = QChar();
        Memo20->clear();
    }
}

void TForm1::Button2Click()
{
    if (S.LinkGood != 1)
        return;
    const acm::RegisterRow *row = acm::rowForCode(S.SelectedParameter);
    if (!row)
        return;
    int32_t value;
    if (row->code == acm::CodeRange) {
        value = S.ChosenRange;
    } else if (row->code == acm::CodeInputType) {
        value = S.ChosenInputType;
    } else {
        const QString entry = Memo20->text();
        const auto v = acm::scaledEntry(entry.toStdString(), decimalSeparator().toLatin1(),
                                        row->scale, row->lowest, row->highest);
        if (!v) {
            showMessage(this,
                        QStringLiteral("'%1' is not a valid floating point value").arg(entry));
            return;
        }
        value = *v;
    }
    S.WriteRegister = row->reg;
    if (row->write == acm::WriteRule::Split) {
        acm::valueBytes(value, S.WriteValue);
        S.SplitWrite = 1;
    } else {
        S.WriteValue[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
        S.WriteValue[1] = static_cast<uint8_t>(value & 0xFF);
        S.SplitWrite = 0;
    }
    S.HighHalfAcked = 0;
    S.WritePending = 1;
}

acm::Frame TForm1::PendingWriteRequest() const
{
    if (S.SplitWrite == 1 && S.HighHalfAcked == 1)
        return acm::writeRequest(address(), static_cast<uint8_t>(S.WriteRegister + 1),
                                 S.WriteValue[2], S.WriteValue[3]);
    return acm::writeRequest(address(), static_cast<uint8_t>(S.WriteRegister), S.WriteValue[0],
                             S.WriteValue[1]);
}

void TForm1::SendPendingWrite()
{
    send(PendingWriteRequest());
}

void TForm1::HandleAcknowledgement(size_t chunkLength)
{
    // Only the meter's echo of the request in flight confirms it: noise, an
    // exception answer or a late second echo of the high word must not
    // complete a write the meter never confirmed.
    if (!acm::isEchoOf(S.ReceiveBuffer, chunkLength, PendingWriteRequest()))
        return;
    if (S.SplitWrite == 1 && S.HighHalfAcked == 0) {
        S.SilenceTicks = 0;
        S.HighHalfAcked = 1;
        return;
    }
    S.SplitWrite = 0;
    S.HighHalfAcked = 0;
    S.SilenceTicks = 0;
    S.LinkGood = 1;
    S.WritePending = 0;
    Memo20->clear();
}
