// The port-settings panel: port name, baud rate, framing, open and close.
#include "app/form1.h"
#include "protocol/frame.h"
#include "serial/comm.h"

#include <QComboBox>
#include <QPushButton>

void TForm1::ComboBox1Change()
{
    Comm1->SetCommName(ComboBox1->currentText());
}

void TForm1::ComboBox2Change()
{
    Comm1->SetBaudRate(acm::integerFromText(ComboBox2->currentText().toStdString()));
}

void TForm1::ComboBox3Change()
{
    // Data and stop bits never change: "8-N-2" runs with one stop bit.
    const QString t = ComboBox3->currentText();
    if (t == QLatin1String("8-N-2"))
        Comm1->SetParity(TComm::None);
    if (t == QLatin1String("8-E-1"))
        Comm1->SetParity(TComm::Even);
    if (t == QLatin1String("8-O-1"))
        Comm1->SetParity(TComm::Odd);
}

static void closePort(TForm1 &form)
{
    form.Button1->setText(QStringLiteral("打開串口"));
    form.S.PortOpen = 0;
    form.Comm1->StopComm();
    form.PortLamp.darken();
}

void TForm1::Button1Click()
{
    auto close = [this] { closePort(*this); };
    // A gateway (tcp://, rtu+tcp://) connects off the window's thread: the
    // button shows the port open meanwhile, and a failed connect ends in
    // Comm1OpenFailed with the same message.
    if (Button1->text() == QStringLiteral("打開串口")) {
        Button1->setText(QStringLiteral("關閉串口"));
        S.PortOpen = 1;
        PortLamp.light();
        if (!Comm1->StartComm()) {
            showMessage(this, QStringLiteral("打開串口錯誤"));
            close();
        }
    } else {
        close();
    }
}

void TForm1::Comm1OpenFailed()
{
    if (S.PortOpen != 1)
        return;
    showMessage(this, QStringLiteral("打開串口錯誤"));
    closePort(*this);
}
