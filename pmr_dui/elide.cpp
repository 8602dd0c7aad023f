#include <pmr_dui/elide.h>

#include <pmr_dui/widget_identify.h>

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(ElidedLabel);
PMR_DUI_WIDGET_SOURCE(ElidedPushButton);
namespace {

// Both widgets may be laid out this narrow whatever their text.
constexpr int MINIMUM_WIDTH = 32;

// The caching rule of both widgets: the shortened text is worked out anew only when the text
// rectangle or the text differs from the last paint's (or a new elide mode emptied `old_text`).
// Both old values are always brought up to date.
void refresh_elided(const QRect &text_rect, const QString &text, Qt::TextElideMode mode,
                    const QFontMetrics &metrics, std::optional<QRect> &old_rect,
                    std::optional<QString> &old_text, std::optional<QString> &elided_text)
{
    bool changed = false;
    if (old_rect != text_rect) {
        old_rect = text_rect;
        changed = true;
    }
    if (old_text != text) {
        old_text = text;
        changed = true;
    }
    if (changed)
        elided_text = metrics.elidedText(text, mode, text_rect.width(), Qt::TextShowMnemonic);
}

// Takes a new elide mode and empties `old_text` so that the next paint shortens anew; false
// when `mode` is the current one.
bool take_elide_mode(Qt::TextElideMode mode, Qt::TextElideMode &current,
                     std::optional<QString> &old_text)
{
    if (mode == current)
        return false;
    current = mode;
    old_text.reset();
    return true;
}

} // namespace

namespace detail {

std::optional<QString> elided_text_of(const ElidedLabel &label)
{
    return label.elidedText;
}

std::optional<QString> elided_text_of(const ElidedPushButton &button)
{
    return button.elidedText;
}

} // namespace detail

ElidedLabel::ElidedLabel(QWidget *parent, Qt::WindowFlags f)
    : QLabel(parent, f)
{
    setMinimumWidth(MINIMUM_WIDTH);
}

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent, Qt::WindowFlags f)
    : QLabel(text, parent, f)
{
    setMinimumWidth(MINIMUM_WIDTH);
}

void ElidedLabel::setText(const QString &text)
{
    QLabel::setText(text);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    if (take_elide_mode(mode, elideMode, oldText))
        repaint();
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    const QRect text_rect = rect().adjusted(PADDING, PADDING, -PADDING, -PADDING);
    refresh_elided(text_rect, text(), elideMode, fontMetrics(), oldRect, oldText, elidedText);
    QPainter painter(this);
    painter.drawText(text_rect, Qt::AlignLeft, *elidedText);
}

ElidedPushButton::ElidedPushButton(QWidget *parent)
    : QPushButton(parent)
{
    setMinimumWidth(MINIMUM_WIDTH);
}

void ElidedPushButton::setText(const QString &text)
{
    QPushButton::setText(text);
}

void ElidedPushButton::setElideMode(Qt::TextElideMode mode)
{
    if (take_elide_mode(mode, elideMode, oldText))
        repaint();
}

void ElidedPushButton::paintEvent(QPaintEvent *)
{
    QStyleOptionButton option;
    initStyleOption(&option);
    QRect text_rect = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    text_rect.setRight(text_rect.right() -
                       style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, this));
    refresh_elided(text_rect, text(), elideMode, fontMetrics(), oldRect, oldText, elidedText);
    option.text = *elidedText;
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_PushButton, option);
}

} // namespace pmr_dui
