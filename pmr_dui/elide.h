#pragma once

// A label and a push button that paint their one line of text shortened with an ellipsis when
// it is wider than their room; text() keeps the full text. Both can be laid out down to 32
// pixels wide while their size hints follow the full text. GUI thread only.

#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QString>

#include <optional>

namespace pmr_dui {

class ElidedLabel;
class ElidedPushButton;

namespace detail {
// The shortened text that the widget painted last; none before its first paint (for tests).
std::optional<QString> elided_text_of(const ElidedLabel &label);
std::optional<QString> elided_text_of(const ElidedPushButton &button);
} // namespace detail

// A label painting its text, plain, at the top left of its rect inset by PADDING, shortened
// where the elide mode says (the middle by default). Alignment, indent, margin, word wrap,
// frames, pixmaps and rich text play no part in the picture: markup is drawn as its source, an
// ampersand as a character. The shortened text is worked out again only when the text, the
// text rectangle or the elide mode has changed since the last paint.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    // Inset of the text rectangle from each edge of rect(), in pixels.
    static constexpr int PADDING = 1;

    explicit ElidedLabel(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr,
                         Qt::WindowFlags f = Qt::WindowFlags());

    // Repaints at once when the mode changes; the same mode again does nothing.
    void setElideMode(Qt::TextElideMode mode);

public Q_SLOTS:
    // QLabel::setText; called through a QLabel the text changes all the same and the next paint
    // shortens it.
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend std::optional<QString> detail::elided_text_of(const ElidedLabel &label);

    Qt::TextElideMode elideMode = Qt::ElideMiddle;
    std::optional<QString> oldText;
    std::optional<QRect> oldRect;
    std::optional<QString> elidedText;
};

// A push button drawn by its style as usual, with its label shortened to the button's contents
// rectangle less the width of a menu indicator (taken off also without a menu; an icon's width is
// not). The same caching of the shortened text as ElidedLabel.
class ElidedPushButton : public QPushButton
{
    Q_OBJECT

public:
    explicit ElidedPushButton(QWidget *parent);

    // Repaints at once when the mode changes; the same mode again does nothing.
    void setElideMode(Qt::TextElideMode mode);

    // QPushButton::setText; called through a QPushButton the text changes all the same and the
    // next paint shortens it.
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend std::optional<QString> detail::elided_text_of(const ElidedPushButton &button);

    Qt::TextElideMode elideMode = Qt::ElideMiddle;
    std::optional<QString> oldText;
    std::optional<QRect> oldRect;
    std::optional<QString> elidedText;
};

} // namespace pmr_dui
