// The drop-down of ComboBox1: the designed items COM1 to COM9 first, then
// the serial devices present, looked up again each time the list opens, so
// that an adapter plugged in while the program runs is there without a
// restart.
#pragma once

#include <QComboBox>

#include <functional>

class PortComboBox : public QComboBox {
public:
    explicit PortComboBox(QWidget *parent = nullptr);

    // The names offered after the designed items; the devices present by
    // default.
    std::function<QStringList()> devices;

    void showPopup() override;
    // The list as it is when opened; the text in the box is left alone.
    void refreshDevices();

private:
    int designed = -1;   // items from the layout, kept in front
};
