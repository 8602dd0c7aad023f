/*
 * Makes a push button ask for a second click before it acts, and offers a submenu that asks for
 * confirmation in the same spirit. The first click arms the button, changes its look and starts a
 * timer; a second click in time emits confirmed, while the timeout or a call of disarm() restores
 * the button without it. The saved plain values are meaningful only while _armed is true.
 */
#include <pmr_dui/arm_confirm.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/log_category.h>

#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <exception>

namespace pmr_dui {
namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.arm_confirm")

} // namespace

ArmConfirmButton::ArmConfirmButton(QPushButton *button, int timeout_ms)
    : QObject(button)
    , _button(button)
    , _timer(new QTimer(this))
{
    _timer->setSingleShot(true);
    _timer->setInterval(timeout_ms);
    connect(_timer, &QTimer::timeout, this, &ArmConfirmButton::disarm);
    // Without a button no click arrives, so the object stays unarmed.
    if (button)
        connect(button, &QPushButton::clicked, this, &ArmConfirmButton::_on_clicked);
}

void ArmConfirmButton::_on_clicked()
{
    if (_armed) {
        // Disarming first means that receivers of confirmed find the plain button, and a caption
        // they set is not overwritten afterwards.
        disarm();
        Q_EMIT confirmed();
    } else {
        _arm();
    }
}

void ArmConfirmButton::_arm()
{
    if (!_button)
        return;
    _armed = true;
    _plain_text = _button->text();
    _plain_tooltip = _button->toolTip();
    _plain_style_sheet = _button->styleSheet();
    const bool has_text = !_plain_text.isEmpty();
    const QString prefix = QString::fromUtf8(ARMED_TEXT_PREFIX);
    // With prefix P, a button "Delete" shows P + "Delete" and keeps its tooltip. Both armed values
    // are stored so that disarm() can tell them from later changes by the host.
    _armed_text = has_text ? prefix + _plain_text : QString();
    _armed_tooltip = has_text ? _plain_tooltip : prefix + _plain_tooltip;
    // An icon-only button gets the prefix on its tooltip so that its width stays.
    if (has_text)
        _button->setText(_armed_text);
    else
        _button->setToolTip(_armed_tooltip);
    _button->setStyleSheet(QString::fromLatin1(ARMED_STYLE_SHEET));
    _timer->start();
    Q_EMIT armed_changed(true);
}

void ArmConfirmButton::disarm()
{
    // Makes repeated calls harmless: armed_changed(false) is emitted once for each arming.
    if (!_armed)
        return;
    _armed = false;
    _timer->stop();
    if (_button) {
        // What the host set while the button was armed wins over the saved plain look.
        if (_button->text() == _armed_text)
            _button->setText(_plain_text);
        if (_button->toolTip() == _armed_tooltip)
            _button->setToolTip(_plain_tooltip);
        _button->setStyleSheet(_plain_style_sheet);
    }
    Q_EMIT armed_changed(false);
}

QMenu *add_owned_submenu(QMenu *menu, const QString &title)
{
    // QMenu::addMenu(QMenu *) does not take ownership, so the parent given here is what deletes
    // the submenu along with `menu`.
    auto *submenu = new QMenu(title, menu);
    menu->addMenu(submenu);
    return submenu;
}

QMenu *add_confirm_submenu(QMenu *menu, const QString &title, const QString &confirm_text,
                           std::function<void()> on_confirmed)
{
    QMenu *submenu = add_owned_submenu(menu, title);
    submenu->addAction(confirm_text, submenu, [on_confirmed = std::move(on_confirmed)] {
        // A menu command's error ends the command, not the application.
        if (on_confirmed)
            pmr_0::guarded(
                pmr_0::GuardReport::warning(LOGGER, QStringLiteral("confirmed action failed")),
                on_confirmed);
    });
    return submenu;
}

} // namespace pmr_dui
