// Changing one of the meter's settings: choose, enter, confirm, and the
// write cycle that repeats the request until the meter echoes it.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "protocol/write_cycle.h"

#include "protocol/reading.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>

// A split write the meter holds only half of.
Q_LOGGING_CATEGORY(lcWrite, "acmeter.write")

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
    // The locale's own separator passes as "." does: the read-backs show
    // "12,3" under de_DE, and the entry reads it back as a decimal point.
    const bool point = Key == QLatin1Char('.') || Key == decimalSeparator();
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

// The design keeps abandoning or restarting a split write after its high
// word; the meter then holds the new high word beside the old low word.
// Nothing on screen says so, so the log and the recording do.
void TForm1::WriteCutShort(const acm::CutShort &cut)
{
    std::optional<int32_t> held;
    int k = 0;
    while (k < acm::SettingCount && acm::settingRows()[k]->reg != cut.reg)
        ++k;
    if (k < acm::SettingCount && k < int(settingShown.size()) && settingShown[k].context != -1)
        held = acm::heldAfter(cut, settingShown[k].raw);
    if (k < acm::SettingCount) {
        const acm::RegisterRow &row = *acm::settingRows()[k];
        const QString word = QStringLiteral("%1").arg(cut.highWord, 4, 16, QLatin1Char('0'));
        const QString low = QStringLiteral("%1").arg(cut.lowWord, 4, 16, QLatin1Char('0'));
        qCWarning(lcWrite).noquote()
            << QStringLiteral("%1: write cut short: high word 0x%2 written to register %3, "
                              "low word 0x%4 to register %5 never confirmed; %6")
                   .arg(QLatin1String(row.mnemonic), word.toUpper())
                   .arg(cut.reg)
                   .arg(low.toUpper())
                   .arg(cut.reg + 1)
                   .arg(held ? QStringLiteral("the meter now holds %1")
                                   .arg(QString::fromStdString(acm::decimalText(*held, row.scale)))
                             : QStringLiteral("what the meter now holds is not known"));
    }
    emit writeCutShort(cut.reg, held);
}
