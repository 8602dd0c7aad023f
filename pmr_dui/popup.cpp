/*
 * Builds a small window with the caller's content between two rows and hides it by timer.
 * show_with_timeout starts the single-shot timer, whose timeout reaches try_hide; that looks at
 * _enable_auto_hide again, so the check box decides at the moment of expiry. The align methods
 * first resize the window to a third of a reference and then use the new width to place it.
 */
#include <pmr_dui/popup.h>

#include <pmr_dui/widget_identify.h>

#include <pmr_0/log_category.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(Popup);

namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.popup")

constexpr char WINDOW_TITLE[] = "Popup";
constexpr char AUTO_HIDE_TEXT[] = "Hide automatically";
constexpr char HIDE_TEXT[] = "Hide";

int floor_third(int length)
{
    // Integer division truncates toward zero, so a negative length is rounded down by hand: -4
    // gives -((4 + 2) / 3) = -2, where -4 / 3 would give -1.
    return length >= 0 ? length / 3 : -((-length + 2) / 3);
}

} // namespace

namespace detail {

QSize popup_size_for(const QRect &R_ref)
{
    return {floor_third(R_ref.width()), floor_third(R_ref.height())};
}

QPoint popup_position_for(int W_self, const QRect &R_pos)
{
    // x plus width is used because QRect::right() lies one pixel short of it. For an area at x 100
    // and 900 wide, a window of 300 starts at 700.
    return {R_pos.x() + R_pos.width() - W_self, R_pos.y()};
}

} // namespace detail

Popup::Popup(QWidget *parent, QWidget *child, bool modal, bool auto_hide)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , _w_content(child)
    , _enable_auto_hide(auto_hide)
{
    setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
    setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);

    auto *layout = new QVBoxLayout(this);
    _layout_top = new QHBoxLayout();
    layout->addLayout(_layout_top);
    if (child)
        layout->addWidget(child);
    _layout_bottom = new QHBoxLayout();
    layout->addLayout(_layout_bottom);

    _cb_auto_hide = new QCheckBox(QString::fromLatin1(AUTO_HIDE_TEXT), this);
    _cb_auto_hide->setChecked(auto_hide);
    // Connected after the initial state is set, so construction hides nothing.
    connect(_cb_auto_hide, &QCheckBox::stateChanged, this, &Popup::on_auto_hide_changed);
    _layout_bottom->addWidget(_cb_auto_hide);

    auto *hide_button = new QPushButton(QString::fromLatin1(HIDE_TEXT), this);
    connect(hide_button, &QPushButton::clicked, this, &QWidget::hide);
    _layout_bottom->addWidget(hide_button);

    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &Popup::try_hide);
}

void Popup::on_auto_hide_changed(int state)
{
    _enable_auto_hide = state != 0;
    if (_enable_auto_hide)
        hide();
}

void Popup::try_hide()
{
    if (_enable_auto_hide)
        hide();
}

void Popup::show_with_timeout(int ms)
{
    show();
    if (_enable_auto_hide)
        _timer->start(ms);
    else
        _timer->stop();
}

QSize Popup::_set_size_relative_to(const QRect &R_ref)
{
    const QSize size = detail::popup_size_for(R_ref);
    resize(size);
    return size;
}

void Popup::_set_position_relative_to(int W_self, const QRect &R_pos)
{
    move(detail::popup_position_for(W_self, R_pos));
}

void Popup::align_to(QWidget *parent)
{
    if (!parent) {
        qCWarning(LOGGER) << "align_to needs a widget";
        return;
    }
    const QRect R_ref = parent->geometry();
    const QSize size = _set_size_relative_to(R_ref);
    _set_position_relative_to(size.width(), R_ref);
}

void Popup::align_to_screen_of(QWidget *parent)
{
    if (!parent) {
        qCWarning(LOGGER) << "align_to_screen_of needs a widget";
        return;
    }
    const QSize size = _set_size_relative_to(parent->geometry());
    // The centre is mapped from the widget's own coordinates, so a child widget works like a
    // window; its geometry() would be relative to its parent.
    const QScreen *screen = QGuiApplication::screenAt(parent->mapToGlobal(parent->rect().center()));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Without any screen the new size stays and the window is not moved.
    if (!screen)
        return;
    _set_position_relative_to(size.width(), screen->geometry());
}

} // namespace pmr_dui
