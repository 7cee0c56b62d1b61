// Changing one of the meter's settings: choose, enter, confirm, and the
// write cycle that repeats the request until the meter echoes it.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "protocol/write_cycle.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

void TForm1::ComboBox4Change()
{
    if (const acm::RegisterRow *row = acm::rowForSelector(ComboBox4->currentText().toStdString()))
        S.SelectedParameter = static_cast<uint8_t>(row->code);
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
        const auto v = acm::entryValue(*row, entry.toStdString(), decimalSeparator().toLatin1());
        if (!v) {
            showMessage(this,
                        QStringLiteral("'%1' is not a valid floating point value").arg(entry));
            return;
        }
        value = *v;
    }
    writeCycle.begin(*row, value);
}

acm::Frame TForm1::PendingWriteRequest() const
{
    return writeCycle.request(address());
}

void TForm1::SendPendingWrite()
{
    send(PendingWriteRequest());
}

void TForm1::HandleAcknowledgement(size_t chunkLength)
{
    switch (writeCycle.receive(S.ReceiveBuffer, chunkLength, address())) {
    case acm::EchoResult::NotEcho:
        break;
    case acm::EchoResult::HighWordDone:
        S.SilenceTicks = 0;
        break;
    case acm::EchoResult::Complete:
        S.SilenceTicks = 0;
        S.LinkGood = 1;
        Memo20->clear();
        break;
    }
}
