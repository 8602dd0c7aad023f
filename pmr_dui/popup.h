#pragma once

// A small top-level window around a content widget of the caller, with a "Hide automatically"
// check box and a "Hide" button below it, that can hide itself some time after it was shown.
// GUI thread only.

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

class QCheckBox;
class QHBoxLayout;
class QTimer;

namespace pmr_dui {

namespace detail {

// A third of `R_ref` in each direction, rounded down.
QSize popup_size_for(const QRect &R_ref);
// The top-left corner that puts a window `W_self` wide at the top-right corner of `R_pos`.
QPoint popup_position_for(int W_self, const QRect &R_pos);

} // namespace detail

// Hidden after construction. show_with_timeout() shows it and, while auto-hide is on, hides it
// when the delay has passed; checking the box hides it at once. Hiding never destroys it: it
// lives as a Qt child of `parent` when one was given, else as long as its creator keeps it.
class Popup : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.popup")

public:
    // The auto-hide delay, in milliseconds, that the class offers its callers.
    static constexpr int TIMEOUT_POPUPS_MS = 3000;

    // A separate window (also with a parent) whose title bar has no buttons; `child`, when
    // given, becomes the popup's child between the two rows. `modal` blocks input to every
    // other window of the application while the popup is shown.
    explicit Popup(QWidget *parent = nullptr, QWidget *child = nullptr, bool modal = false,
                   bool auto_hide = true);

    // Shows the window and (re)starts the auto-hide timer with `ms` when auto-hide is on, else
    // stops the timer.
    void show_with_timeout(int ms);
    // A third of the size of `parent`'s geometry(), at its top-right corner (geometry() as it
    // is: screen coordinates for a window, parent coordinates for a child widget).
    void align_to(QWidget *parent = nullptr);
    // A third of the size of `parent`'s geometry(), at the top-right corner of the whole
    // screen at `parent`'s centre (the primary screen when none lies there).
    void align_to_screen_of(QWidget *parent = nullptr);

    // The content widget given at construction, for callers; the popup never reads it.
    QWidget *w_content() const { return _w_content; }
    // The row above the content, empty for callers to fill.
    QHBoxLayout *layout_top() const { return _layout_top; }
    // The row below the content: the check box and the Hide button; callers may append.
    QHBoxLayout *layout_bottom() const { return _layout_bottom; }
    QCheckBox *cb_auto_hide() const { return _cb_auto_hide; }
    // Single-shot; each start passes its delay.
    QTimer *timer() const { return _timer; }

public Q_SLOTS:
    // `state` of the check box (0 unchecked): checking hides the window at once; unchecking
    // leaves it shown, and a running timer then hides nothing.
    void on_auto_hide_changed(int state);
    // Hides the window when auto-hide is on.
    void try_hide();

private:
    QSize _set_size_relative_to(const QRect &R_ref);
    void _set_position_relative_to(int W_self, const QRect &R_pos);

    QPointer<QWidget> _w_content;
    QHBoxLayout *_layout_top = nullptr;
    QHBoxLayout *_layout_bottom = nullptr;
    QCheckBox *_cb_auto_hide = nullptr;
    QTimer *_timer = nullptr;
    bool _enable_auto_hide = true;
};

} // namespace pmr_dui
