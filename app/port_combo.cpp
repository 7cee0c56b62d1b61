#include "app/port_combo.h"

#include "serial/ports.h"

#include <QAbstractItemView>
#include <QSignalBlocker>
#include <QStyle>

PortComboBox::PortComboBox(QWidget *parent) : QComboBox(parent)
{
    devices = [] {
        QStringList names;
        for (const SerialDevice &d : serialDevices())
            names << d.path;
        return names;
    };
}

void PortComboBox::showPopup()
{
    refreshDevices();
    QComboBox::showPopup();
}

void PortComboBox::refreshDevices()
{
    if (designed < 0)
        designed = count();
    const QString text = currentText();
    {
        // Items come and go under the text; the operator's text is no change.
        const QSignalBlocker quiet(this);
        while (count() > designed)
            removeItem(count() - 1);
        for (const QString &name : devices())
            if (findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0)
                addItem(name);
        if (currentText() != text)
            setEditText(text);
    }
    // /dev/serial/by-id/ names are longer than the box is wide.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) +
                            style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8);
}
