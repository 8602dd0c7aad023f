#pragma once

// A plain widget that draws its one line of text as the toolkit's elided label paints it, for
// comparing the label's pictures and paint times with Qt's own drawing of the same text.

#include <QPaintEvent>
#include <QPainter>
#include <QString>
#include <QWidget>

namespace pmr_testing {

class PlainText : public QWidget
{
public:
    QString text;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.drawText(rect().adjusted(1, 1, -1, -1), Qt::AlignLeft, text);
    }
};

} // namespace pmr_testing
