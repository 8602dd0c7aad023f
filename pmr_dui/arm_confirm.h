#pragma once

// Confirmation of a consequential action without a dialog: a push button that needs a second
// click while it is armed, and menus whose action sits in a submenu of its own.
// GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMenu;
class QPushButton;
class QTimer;

namespace pmr_dui {

// Default time, in milliseconds, within which the second click confirms.
inline constexpr int ARM_TIMEOUT_MS = 4000;
// The style sheet an armed button carries in place of its own.
inline constexpr char ARMED_STYLE_SHEET[] =
    "font-weight: bold; color: #000000; background-color: #ffb000;";
// Put in front of the armed button's text, or of its tooltip when it shows only an icon
// (UTF-8: U+26A0, a blank, "Click again:" and a blank; 15 characters).
inline constexpr char ARMED_TEXT_PREFIX[] = "\u26A0 Click again: ";

// Watches an existing push button: the first click arms it (warning prefix, amber style and a
// single-shot timer of `timeout_ms`), a second click while armed emits confirmed(); without it
// the button falls back to its plain look when the timer runs out. The button is the
// watcher's parent, so the watcher lives exactly as long as the button and the host need not
// keep it.
class ArmConfirmButton : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool is_armed READ is_armed)

public:
    explicit ArmConfirmButton(QPushButton *button, int timeout_ms = ARM_TIMEOUT_MS);

    bool is_armed() const { return _armed; }

public Q_SLOTS:
    // Falls back to the plain look at once; does nothing (and emits nothing) when not armed.
    void disarm();

Q_SIGNALS:
    void confirmed();
    void armed_changed(bool armed);

private:
    void _arm();
    void _on_clicked();

    QPointer<QPushButton> _button;
    QString _plain_text;
    QString _plain_tooltip;
    QString _plain_style_sheet;
    QString _armed_text;
    QString _armed_tooltip;
    bool _armed = false;
    QTimer *_timer = nullptr; // child of this watcher
};

// Appends a submenu titled `title` to `menu`, owned by `menu`, and returns it for filling.
QMenu *add_owned_submenu(QMenu *menu, const QString &title);

// Appends the submenu `title` holding the single entry `confirm_text`; only choosing that
// entry calls `on_confirmed`. Returns the submenu.
QMenu *add_confirm_submenu(QMenu *menu, const QString &title, const QString &confirm_text,
                           std::function<void()> on_confirmed);

} // namespace pmr_dui
