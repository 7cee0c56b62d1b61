// A panel: a filled rectangle with an optional centred caption and a bevel.
#pragma once

#include <QFrame>
#include <QPainter>

class TPanel : public QFrame {
    Q_OBJECT
public:
    enum Look { Raised, Flat, FlatLowered };

    TPanel(QWidget *parent, Look look) : QFrame(parent), look_(look)
    {
        setAutoFillBackground(true);
        if (look == Raised)
            setFrameStyle(QFrame::Panel | QFrame::Raised);
        else if (look == FlatLowered)
            setFrameStyle(QFrame::Panel | QFrame::Sunken);
        else
            setFrameStyle(QFrame::NoFrame);
        setLineWidth(1);
    }

    Look look() const { return look_; }
    QString caption() const { return caption_; }
    void setCaption(const QString &c)
    {
        caption_ = c;
        setAccessibleName(c);   // drawn, not a child label: a screen reader reads it here
        update();
    }

protected:
    void paintEvent(QPaintEvent *e) override
    {
        QFrame::paintEvent(e);
        if (caption_.isEmpty())
            return;
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(contentsRect(), Qt::AlignCenter, caption_);
    }

private:
    Look look_;
    QString caption_;
};
