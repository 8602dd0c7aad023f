/*
 * Builds a modal dialog that names an application and its code stand, and ties it to a menu entry.
 * add_about_menu picks the menu and connects an action whose handler works out the stand,
 * constructs the dialog and waits in exec() until it closes. The constructor lays everything out
 * once and keeps in _copy_text the string that copy_version later puts on the clipboard. Host
 * callbacks and the opening of the dialog run under pmr_0::guarded, with warnings reported through
 * LOGGER.
 */
#include <pmr_dui/about_dialog.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/log_category.h>

#include <pmr_dui/brand_icon.h>
#include <pmr_dui/brand_text.h>
#include <pmr_dui/util.h>
#include <pmr_dui/util_p.h>
#include <pmr_dui/widget_identify.h>

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(AboutDialog);
namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.about_dialog")

using namespace detail;

// Shared by the window title and the menu entry so that both read alike: "Editor" gives "About
// Editor".
QString about_text(const QString &app_title)
{
    return QStringLiteral("About ") + app_title;
}

// Appends a menu only when find_bar_menu returns null. QMainWindow::menuBar() creates an empty bar
// if there is none yet, so `bar` needs no null check.
QMenu *_help_menu(QMainWindow *window)
{
    QMenuBar *bar = window->menuBar();
    if (QMenu *help = find_bar_menu(bar, QLatin1String("Help")))
        return help;
    return bar->addMenu(QStringLiteral("&Help"));
}

} // namespace

AboutDialog::AboutDialog(const QString &app_title, const pmr_0::CodeStand &stand, QWidget *parent,
                         const QString &details_html, const std::vector<AboutAction> &actions)
    : QDialog(parent)
{
    setWindowTitle(about_text(app_title));
    setMinimumWidth(MINIMUM_WIDTH);
    const QString line = QString::fromStdString(pmr_0::code_stand_line(stand));
    _copy_text = app_title + QLatin1Char(' ') + line;

    auto *main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(LAYOUT_MARGIN, LAYOUT_MARGIN, LAYOUT_MARGIN, LAYOUT_MARGIN);
    main_layout->setSpacing(LAYOUT_SPACING);

    auto *header = new QHBoxLayout();
    main_layout->addLayout(header);
    header->setSpacing(LAYOUT_MARGIN / 2);
    _logo_label = new QLabel(this);
    _logo_label->setPixmap(brand_app_icon().pixmap(LOGO_SIDE, LOGO_SIDE));
    header->addWidget(_logo_label);

    // No spacing of its own: the column takes the spacing of the row that holds it.
    auto *text_column = new QVBoxLayout();
    header->addLayout(text_column, 1);
    // release() gives up ownership of the label, so setParent hands it to the dialog at once,
    // which then deletes it.
    QLabel *title = title_label(app_title).release();
    title->setParent(this);
    QFont font = title->font();
    font.setBold(true);
    // pointSizeF() is -1 for a font sized in pixels, which cannot be scaled this way; such a title
    // only turns bold. A 10 pt font becomes 14 pt.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * TITLE_POINT_SIZE_FACTOR);
    title->setFont(font);
    text_column->addWidget(title);
    _version_label = new QLabel(line, this);
    _version_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_column->addWidget(_version_label);

    if (!details_html.isEmpty()) {
        auto *details = new QLabel(details_html, this);
        details->setTextFormat(Qt::RichText);
        details->setOpenExternalLinks(true);
        details->setWordWrap(true);
        main_layout->addWidget(details);
    }
    main_layout->addSpacing(LAYOUT_SPACING);

    auto *buttons = new QHBoxLayout();
    main_layout->addLayout(buttons);
    _copy_button = new QPushButton(QStringLiteral("Copy"), this);
    connect(_copy_button, &QPushButton::clicked, this, &AboutDialog::copy_version);
    buttons->addWidget(_copy_button);
    for (const AboutAction &action : actions) {
        auto *button = new QPushButton(action.text, this);
        // Copies the callback and caption, because `action` refers to the caller's vector, which
        // may be gone by the time of the click. A button with an empty `run` is still shown but
        // does nothing.
        connect(button, &QPushButton::clicked, this, [run = action.run, text = action.text] {
            if (!run)
                return;
            pmr_0::guarded(pmr_0::GuardReport::warning(LOGGER, QStringLiteral("the button ") +
                                                                   text +
                                                                   QStringLiteral(" failed")),
                           run);
        });
        buttons->addWidget(button);
    }
    // The stretch takes the spare width, which keeps Copy and the host's buttons at the left and
    // Close at the right.
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
}

void AboutDialog::copy_version()
{
    copy_text_to_clipboard(_copy_text);
    _copy_button->setText(QStringLiteral("Copied"));
}

QAction *add_about_menu(QMainWindow *window, const QString &app_title, const QString &package,
                        QMenu *menu, const QString &details_html,
                        const std::vector<AboutAction> &actions)
{
    // A given menu wins over the window, so the Help menu is looked up or created only when it is
    // really needed.
    QMenu *target = menu ? menu : (window ? _help_menu(window) : nullptr);
    if (!target) {
        qCWarning(LOGGER) << "add_about_menu needs a window or a menu";
        return nullptr;
    }
    QAction *entry = target->addAction(about_text(app_title));
    const QPointer<QMainWindow> owner(window);
    // The handler outlives this call and therefore holds copies. With `entry` as context the
    // connection ends with the action, and `owner` turns null if the window is destroyed first,
    // which leaves the dialog without a parent.
    QObject::connect(
        entry, &QAction::triggered, entry, [owner, app_title, package, details_html, actions] {
            pmr_0::guarded(
                pmr_0::GuardReport::warning(LOGGER, QStringLiteral("cannot show the About dialog")),
                [&] {
                    const pmr_0::CodeStand stand = pmr_0::code_stand(package.toStdString());
                    // Held by a guard: the window may close, and take the dialog with it, while
                    // the dialog's own event loop runs.
                    QPointer<AboutDialog> dialog =
                        new AboutDialog(app_title, stand, owner, details_html, actions);
                    dialog->exec();
                    // data() is null if the window has already destroyed the dialog, and deleting
                    // null does nothing.
                    delete dialog.data();
                });
        });
    return entry;
}

} // namespace pmr_dui
