#include <pmr_app_tintara/main_window.h>

#include <pmr_app_tintara/file_identity.h>
#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/preview_widget.h>
#include <pmr_app_tintara/version.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/brand.h>
#include <pmr_0/crash_log.h>
#include <pmr_0/errors.h>
#include <pmr_0/packages.h>
#include <pmr_0/utf8_paths.h>
#include <pmr_dui/about_dialog.h>
#include <pmr_dui/brand_icon.h>
#include <pmr_dui/developer_tools.h>
#include <pmr_dui/interface_zoom.h>
#include <pmr_dui/theme.h>
#include <pmr_dui/widget_identify.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QStringDecoder>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace pmr_app_tintara {

PMR_DUI_WIDGET_SOURCE(MainWindow);
PMR_DUI_WIDGET_SOURCE(NoticeDialog);

const QString APP_TITLE = QString::fromStdString(pmr_0::brand::product_name("Tintara"));

const QString ABOUT_DETAILS_HTML =
    QStringLiteral("&copy; Pelmora<sup>&reg;</sup> / Pelmora Software<br>"
                   "<a href=\"%1\">%1</a>")
        .arg(QString::fromLatin1(HOME_URL));

namespace {

// Status-bar and dialog texts.
constexpr char OPEN_PHOTOS_CAPTION[] = "Open photos";
constexpr char OPEN_PHOTOS_FILTER[] = "Photos (*.jpg *.jpeg *.png *.tif *.tiff)";
constexpr char OPEN_FOLDER_CAPTION[] = "Open folder";
constexpr char EXPORT_FOLDER_CAPTION[] = "Export to folder";
constexpr char NOTHING_TO_EXPORT[] = "Open a photo first.";
constexpr char EXPORT_TITLE[] = "Export";
constexpr char NOTICE_TITLE[] = "Third-party licenses";

// An icon that shows the image's own pixels also when its item is selected: by default a view
// draws a selected item's icon tinted with the highlight colour, which would hide the very
// colours a thumbnail is there to show.
QIcon plain_icon(const QImage &image)
{
    const QPixmap pixmap = QPixmap::fromImage(image);
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Selected);
    return icon;
}

// A window that does not fit into the available area of its screen (a high interface zoom on a
// small screen) is made to fit. It is placed at the area's corner and sized to it, less the frame
// where the platform tells the frame before the window shows. It is also maximized, which fits it
// frame and all where the frame is only known later (a window manager's). A window that fits keeps
// its size and its place.
void fit_into_screen(QWidget &window)
{
    const QScreen *screen = window.screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    if (window.width() <= available.width() && window.height() <= available.height())
        return;
    window.winId(); // makes the platform window, which knows its frame where the platform does
    const QMargins frame =
        window.windowHandle() ? window.windowHandle()->frameMargins() : QMargins();
    window.resize(window.size().boundedTo(available.size().shrunkBy(frame)));
    window.move(available.topLeft()); // the frame's corner
    window.setWindowState(window.windowState() | Qt::WindowMaximized);
}

bool is_look_item(const QTreeWidgetItem *item)
{
    return item && (item->flags() & Qt::ItemIsSelectable);
}

// Draws each look's row with a LOOK_ICON_SIDE square for its thumbnail, which the thumbnail
// fills as far as its shape allows, and which stays empty while there is none: every look's row
// is as high as the others, and each look keeps its place whatever the photo's shape or the
// state of its thumbnails. (By default a row takes the height of its icon, and a row without
// one only its text's.)
class LookItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant key = index.data(KEY_ROLE);
        if (key.isValid() && key.toString() != ORIGINAL_KEY) {
            option->features |= QStyleOptionViewItem::HasDecoration;
            option->decorationSize = QSize(LOOK_ICON_SIDE, LOOK_ICON_SIDE);
        }
    }
};

// The look tree. Its current item is always a look (or "Original"), never a pack header, so that
// the look it highlights is the look applied. The keyboard steps over the headers in the direction
// it moves, and typing a pack's name goes to its first look. A press on a header's text leaves the
// current item where it is (its arrow still folds the pack). A drag does not stop on a header: a
// view moves its current item only onto items that can be selected.
class LookTreeWidget : public QTreeWidget
{
public:
    LookTreeWidget() { setItemDelegate(new LookItemDelegate(this)); }

    // Whether the last mouse press made another item current (which chose its look already).
    bool press_moved_current = false;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        const QModelIndex from = currentIndex();
        const QModelIndex to = QTreeWidget::moveCursor(action, modifiers);
        QTreeWidgetItem *item = itemFromIndex(to);
        if (!item || is_look_item(item))
            return to;
        if (action == MoveLeft || action == MoveRight) // to the pack: stay
            return from;
        const bool up = action == MoveUp || action == MovePrevious || action == MovePageUp ||
                        action == MoveHome;
        QTreeWidgetItem *look = _next_look(item, up);
        if (!look)
            look = _next_look(item, !up);
        return look ? indexFromItem(look) : from;
    }

    void keyboardSearch(const QString &search) override
    {
        QTreeWidget::keyboardSearch(search);
        QTreeWidgetItem *item = currentItem();
        if (item && !is_look_item(item)) {
            if (QTreeWidgetItem *look = _next_look(item, false))
                setCurrentItem(look);
        }
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        press_moved_current = false;
        const QPoint pos = event->position().toPoint();
        const QModelIndex index = indexAt(pos);
        if (index.isValid() && !is_look_item(itemFromIndex(index)) &&
            visualRect(index).contains(pos)) {
            event->accept();
            return;
        }
        const QTreeWidgetItem *before = currentItem();
        QTreeWidget::mousePressEvent(event);
        press_moved_current = currentItem() != before;
    }

private:
    // The first look above (`up`) or below `item` among the items shown, or none.
    QTreeWidgetItem *_next_look(QTreeWidgetItem *item, bool up) const
    {
        do
            item = up ? itemAbove(item) : itemBelow(item);
        while (item && !is_look_item(item));
        return item;
    }
};

} // namespace

using pmr_0::path_of;
using pmr_0::qstring_of;

std::filesystem::path user_config_dir(const QString &config_dir_name)
{
    const QString appdata = qEnvironmentVariable("APPDATA");
    const std::filesystem::path base =
        !appdata.isEmpty() ? path_of(appdata) : path_of(QDir::homePath()) / "AppData" / "Roaming";
    return base / "Pelmora" / path_of(config_dir_name);
}

QString load_third_party_notice()
{
    const std::filesystem::path file = pmr_0::package_dir("pmr_app_tintara") / path_of(NOTICE_FILE);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw pmr_0::IoError("No such file or directory: '" + pmr_0::utf8_of(file) + "'");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw pmr_0::IoError("Cannot read '" + pmr_0::utf8_of(file) + "'");
    // Strict, and a byte-order mark stays part of the text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError())
        throw pmr_0::ValueError("'" + pmr_0::utf8_of(file) + "' is not valid UTF-8");
    return text;
}

QString photo_identity(const std::filesystem::path &path)
{
    QString text = qstring_of(path);
#ifdef Q_OS_WIN
    text.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QLatin1Char separator('\\');
#else
    // A backslash is a character of a name here: "a\b.jpg" is not "b.jpg" in a folder "a".
    const QLatin1Char separator('/');
#endif
    const bool rooted = text.startsWith(separator);
    QStringList parts;
    for (const QString &part : text.split(separator, Qt::SkipEmptyParts)) {
        if (part != QLatin1String("."))
            parts.append(part);
    }
    QString normal = parts.join(separator);
    if (rooted)
        normal.prepend(separator);
#ifdef Q_OS_WIN
    return normal.toCaseFolded();
#else
    return normal; // names that differ in letter case are different files
#endif
}

NoticeDialog::NoticeDialog(const QString &text, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(NOTICE_TITLE);
    resize(640, 520);
    text_edit = new QPlainTextEdit(this);
    text_edit->setPlainText(text);
    text_edit->setReadOnly(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(text_edit);
}

std::unique_ptr<QMessageBox> information_box(QWidget *parent, const QString &title,
                                             const QString &text)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, title, QString(),
                                             QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText); // file names, not markup
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() <= MESSAGE_BOX_LINES) {
        box->setText(text);
    } else {
        // A box as tall as its text would outgrow the screen and hide its button.
        box->setText(lines.mid(0, MESSAGE_BOX_LINES).join(QLatin1Char('\n')) +
                     QStringLiteral("\n\u2026 and %1 more").arg(lines.size() - MESSAGE_BOX_LINES));
        box->setDetailedText(text);
    }
    return box;
}

WindowDialogs WindowDialogs::standard()
{
    WindowDialogs d;
    d.open_file_names = [](QWidget *parent, const QString &caption, const QString &filter) {
        return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
    };
    d.existing_directory = [](QWidget *parent, const QString &caption) {
        return QFileDialog::getExistingDirectory(parent, caption);
    };
    d.information = [](QWidget *parent, const QString &title, const QString &text) {
        const std::unique_ptr<QMessageBox> box = information_box(parent, title, text);
        box->exec();
    };
    return d;
}

// ---- construction and lifecycle ------------------------------------------------------------

MainWindow::MainWindow(std::optional<std::vector<Pack>> packs_, WindowDialogs dialogs_)
    : dialogs(std::move(dialogs_))
{
    setWindowTitle(APP_TITLE);
    setWindowIcon(pmr_dui::brand_app_icon());
    resize(1280, 800);

    packs = packs_ ? std::move(*packs_) : load_catalog();
    for (const Pack &pack : packs) {
        for (const std::shared_ptr<Look> &item : pack.looks) {
            const QString key = QString::fromStdString(item->key());
            auto it = std::find_if(looks.begin(), looks.end(),
                                   [&](const auto &entry) { return entry.first == key; });
            if (it == looks.end())
                looks.emplace_back(key, item);
            else
                it->second = item;
        }
    }

    hub = make_hub();
    pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(3);
    export_pool = std::make_unique<QThreadPool>();
    export_pool->setMaxThreadCount(1);

    _build_ui();
    _connect_hub();
    _build_menus();
}

MainWindow::~MainWindow()
{
    // Tasks report through the hub: let every queued and running task end before it goes.
    pool.reset();
    export_pool.reset();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    pool->waitForDone(5000);
    export_pool->waitForDone(5000);
    QMainWindow::closeEvent(event);
}

bool MainWindow::event(QEvent *event)
{
    if (event->type() == QEvent::StatusTip) {
        event->accept();
        return true;
    }
    return QMainWindow::event(event);
}

void MainWindow::_build_ui()
{
    photo_list = new QListWidget;
    photo_list->setIconSize(QSize(PHOTO_ICON_SIDE, PHOTO_ICON_SIDE));
    connect(photo_list, &QListWidget::currentRowChanged, this, &MainWindow::_on_photo_row);

    preview = new PreviewWidget;

    mode_combo = new QComboBox;
    mode_combo->addItems(MODES);
    mode_combo->setCurrentText(MODE_AFTER);
    connect(mode_combo, &QComboBox::currentTextChanged, preview, &PreviewWidget::set_mode);

    strength = new QSlider(Qt::Horizontal);
    strength->setRange(0, 100);
    strength->setValue(100);
    connect(strength, &QSlider::valueChanged, this, &MainWindow::_on_strength);

    strength_label = new QLabel(QStringLiteral("100 %"));

    format_combo = new QComboBox;
    for (const auto &[name, format] : EXPORT_FORMATS)
        format_combo->addItem(QString::fromStdString(std::string(name)));

    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("View")));
    bar->addWidget(mode_combo, 0);
    bar->addWidget(new QLabel(QStringLiteral("Strength")));
    bar->addWidget(strength, 1);
    bar->addWidget(strength_label);

    auto *centre = new QWidget;
    auto *column = new QVBoxLayout(centre);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(preview, 1);
    column->addLayout(bar);

    look_tree = new LookTreeWidget;
    look_tree->setHeaderHidden(true);
    look_tree->setIconSize(QSize(LOOK_ICON_SIDE, LOOK_ICON_SIDE));
    connect(look_tree, &QTreeWidget::itemClicked, this, &MainWindow::_on_look_clicked);
    connect(look_tree, &QTreeWidget::currentItemChanged, this, &MainWindow::_on_look_current);
    _build_look_tree();

    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(photo_list);
    splitter->addWidget(centre);
    splitter->addWidget(look_tree);
    splitter->setSizes({220, 760, 300});
    setCentralWidget(splitter);
}

void MainWindow::_connect_hub()
{
    Hub *h = hub.get();
    connect(h, &Hub::photo_loaded, this, &MainWindow::_on_photo_loaded);
    connect(h, &Hub::photo_failed, this, &MainWindow::_on_photo_failed);
    connect(h, &Hub::rendered, this, &MainWindow::_on_rendered);
    connect(h, &Hub::render_failed, this, &MainWindow::_on_render_failed);
    connect(h, &Hub::look_thumb, this, &MainWindow::_on_look_thumb);
    connect(h, &Hub::export_progress, this, &MainWindow::_on_export_progress);
    connect(h, &Hub::export_done, this, &MainWindow::_on_export_done);
    connect(h, &Hub::failure, this,
            [this](const QString &message) { statusBar()->showMessage(message); });
}

void MainWindow::_show_message(const QString &title, const QString &text)
{
    dialogs.information(this, title, text);
}

// ---- menus, About and the notice ----------------------------------------------------------

void MainWindow::_build_menus()
{
    QMenuBar *bar = menuBar();
    QMenu *file = bar->addMenu(QStringLiteral("&File"));
    _add_action(file, QStringLiteral("Open photos..."), [this] { open_photos_dialog(); });
    _add_action(file, QStringLiteral("Open folder..."), [this] { open_folder_dialog(); });
    file->addSeparator();
    _add_action(file, QStringLiteral("Export current photo..."),
                [this] { export_current_dialog(); });
    _add_action(file, QStringLiteral("Export all photos..."), [this] { export_all_dialog(); });
    file->addSeparator();
    _add_action(file, QStringLiteral("Quit"), [this] { close(); });

    QMenu *help = bar->addMenu(QStringLiteral("&Help"));
    pmr_dui::AboutAction notice{NOTICE_TITLE, [this] { build_notice_dialog()->exec(); }};
    pmr_dui::add_about_menu(this, APP_TITLE, PACKAGE_NAME, help, ABOUT_DETAILS_HTML, {notice});

    statusBar()->addPermanentWidget(new QLabel(QStringLiteral("Export as")));
    statusBar()->addPermanentWidget(format_combo);
}

QAction *MainWindow::_add_action(QMenu *menu, const QString &text, std::function<void()> slot)
{
    QAction *action = menu->addAction(text);
    // A failing command ends quietly: nothing of it may leave the slot.
    connect(action, &QAction::triggered, this,
            [slot = std::move(slot)](bool) { pmr_0::guarded(pmr_0::GuardReport::silent(), slot); });
    return action;
}

std::unique_ptr<NoticeDialog> MainWindow::build_notice_dialog()
{
    return std::make_unique<NoticeDialog>(load_third_party_notice(), this);
}

// ---- photo list and loading ---------------------------------------------------------------

void MainWindow::open_photos_dialog()
{
    const QStringList names =
        dialogs.open_file_names(this, OPEN_PHOTOS_CAPTION, OPEN_PHOTOS_FILTER);
    std::vector<std::filesystem::path> chosen;
    for (const QString &name : names)
        chosen.push_back(path_of(name));
    add_photos(chosen);
}

void MainWindow::open_folder_dialog()
{
    const QString folder = dialogs.existing_directory(this, OPEN_FOLDER_CAPTION);
    if (folder.isEmpty())
        return;
    add_photos(photos_in_folder(path_of(folder)));
}

void MainWindow::add_photos(const std::vector<std::filesystem::path> &new_paths)
{
    const std::size_t first_added = paths.size();
    // The files that the open photos name now: a file number of a photo removed since may have
    // gone to a new file.
    std::set<FileKey> files;
    for (const std::filesystem::path &path : paths)
        if (const std::optional<FileKey> key = file_key(path))
            files.insert(*key);
    for (const std::filesystem::path &path : new_paths) {
        if (!is_photo(path))
            continue;
        const QString identity = photo_identity(path);
        if (_rows.contains(identity))
            continue;
        // The same file by another way (a folder's symbolic link, a hard link) is open already.
        if (const std::optional<FileKey> key = file_key(path); key && !files.insert(*key).second)
            continue;
        _rows.insert(identity, paths.size());
        paths.push_back(path);
        photo_list->addItem(pmr_0::display_text(path.filename()));
    }
    if (paths.size() == first_added)
        return;
    for (std::size_t i = first_added; i < paths.size(); ++i)
        pool->start(new LoadPhotoTask(hub, paths[i]));
    if (!current)
        photo_list->setCurrentRow(int(first_added));
}

void MainWindow::_on_photo_row(int row)
{
    if (row < 0 || std::size_t(row) >= paths.size())
        return;
    current = paths[std::size_t(row)];
    // A load error shown as the user moves on would seem to name the photo shown next: it goes
    // when that photo shows. Other messages (an export's, a look's) stay, and so does an error
    // said after the move.
    const QString message = statusBar()->currentMessage();
    _stale_load_error.clear();
    if (!message.isEmpty() &&
        std::find(_load_errors.cbegin(), _load_errors.cend(), message) != _load_errors.cend())
        _stale_load_error = message;
    thumbs.clear();
    _reset_look_icons();
    const QString identity = photo_identity(*current);
    if (auto it = previews.constFind(identity); it != previews.constEnd())
        _show_current(*it);
    else if (auto error = _load_errors.constFind(identity); error != _load_errors.constEnd())
        _show_failed(*error);
}

void MainWindow::_on_photo_loaded(const QString &path_text, const RgbImagePtr &loaded,
                                  const QImage &icon)
{
    const QString identity = photo_identity(path_of(path_text));
    previews.insert(identity, loaded);
    if (const auto row = _rows.constFind(identity); row != _rows.constEnd())
        photo_list->item(int(*row))->setIcon(plain_icon(icon));
    if (current && photo_identity(*current) == identity)
        _show_current(loaded);
}

void MainWindow::_on_photo_failed(const QString &path_text, const QString &message)
{
    const QString identity = photo_identity(path_of(path_text));
    const auto row = _rows.constFind(identity);
    if (row == _rows.constEnd())
        return;
    _load_errors.insert(identity, message);
    QListWidgetItem *item = photo_list->item(int(*row));
    item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    item->setToolTip(message);
    if (current && photo_identity(*current) == identity) {
        _show_failed(message);
        return;
    }
    // Another photo's error, which its row keeps, does not stay over the photo shown: it goes
    // at once when the current photo shows already, else when it shows.
    if (statusBar()->currentMessage() != message)
        return;
    if (current && previews.contains(photo_identity(*current)))
        statusBar()->clearMessage();
    else
        _stale_load_error = message;
}

void MainWindow::_show_current(const RgbImagePtr &shown)
{
    if (!_stale_load_error.isEmpty() && statusBar()->currentMessage() == _stale_load_error)
        statusBar()->clearMessage();
    _stale_load_error.clear();
    preview->set_images(to_qimage(*shown), std::nullopt);
    _start_look_thumbs(shown);
    _rerender();
}

void MainWindow::_show_failed(const QString &message)
{
    // Nothing of the photo shown before may stay or still arrive: the renders and thumbnail
    // runs in flight for it no longer count.
    preview->set_images(std::nullopt, std::nullopt);
    ++render_token;
    ++thumb_token;
    _stale_load_error.clear();
    statusBar()->showMessage(message);
}

// ---- look tree and thumbnails -------------------------------------------------------------

void MainWindow::_build_look_tree()
{
    auto *original = new QTreeWidgetItem(look_tree, {QStringLiteral("Original")});
    original->setData(0, KEY_ROLE, ORIGINAL_KEY);
    look_items[ORIGINAL_KEY] = original;
    for (const Pack &pack : packs) {
        auto *header = new QTreeWidgetItem(look_tree, {QString::fromStdString(pack.title)});
        header->setFlags(Qt::ItemIsEnabled);
        for (const std::shared_ptr<Look> &item : pack.looks) {
            auto *entry = new QTreeWidgetItem(header, {QString::fromStdString(item->title)});
            const QString key = QString::fromStdString(item->key());
            entry->setData(0, KEY_ROLE, key);
            look_items[key] = entry;
        }
        header->setExpanded(true);
    }
}

void MainWindow::_start_look_thumbs(const RgbImagePtr &shown)
{
    ++thumb_token;
    std::vector<std::shared_ptr<Look>> all;
    all.reserve(looks.size());
    for (const auto &entry : looks)
        all.push_back(entry.second);
    pool->start(new LookThumbsTask(hub, thumb_token, shown, all));
}

void MainWindow::_on_look_thumb(int token, const QString &key, const QImage &image)
{
    if (token != thumb_token || !look_items.count(key))
        return;
    thumbs[key] = image;
    _set_look_icon(key);
}

void MainWindow::_set_look_icon(const QString &key)
{
    auto it = thumbs.find(key);
    if (it == thumbs.end())
        return;
    look_items.at(key)->setIcon(0, plain_icon(it->second));
}

void MainWindow::_reset_look_icons()
{
    for (auto &[key, item] : look_items)
        item->setIcon(0, QIcon());
}

// ---- look choice, strength and rendering --------------------------------------------------

std::shared_ptr<Look> MainWindow::_look_by_key(const QString &key) const
{
    for (const auto &entry : looks) {
        if (entry.first == key)
            return entry.second;
    }
    return nullptr;
}

QString MainWindow::_look_key() const
{
    return look ? QString::fromStdString(look->key()) : ORIGINAL_KEY;
}

void MainWindow::_on_look_clicked(QTreeWidgetItem *item, int)
{
    const QVariant key = item->data(0, KEY_ROLE);
    // A click on the current look renders it again; one that made its item current has chosen
    // it through _on_look_current already.
    if (!key.isValid() || static_cast<LookTreeWidget *>(look_tree)->press_moved_current)
        return;
    select_look(key.toString());
}

void MainWindow::_on_look_current(QTreeWidgetItem *item)
{
    if (!item)
        return;
    const QVariant key = item->data(0, KEY_ROLE);
    // select_look() marks the item of the look it has just chosen: nothing more to do then.
    if (!key.isValid() || key.toString() == _look_key())
        return;
    select_look(key.toString());
}

void MainWindow::select_look(const QString &key)
{
    const auto item = look_items.find(key);
    if (item == look_items.end())
        throw pmr_0::KeyError("No look with the key '" + key.toStdString() + "'");
    look = key == ORIGINAL_KEY ? nullptr : _look_by_key(key);
    look_tree->setCurrentItem(item->second);
    _rerender();
}

void MainWindow::_on_strength(int value)
{
    strength_label->setText(QStringLiteral("%1 %").arg(value));
    _rerender();
}

void MainWindow::_rerender()
{
    if (!current)
        return;
    auto it = previews.constFind(photo_identity(*current));
    if (it == previews.constEnd())
        return;
    ++render_token;
    start_render(*pool, new RenderTask(hub, render_token, *it, look, strength->value() / 100.0));
}

void MainWindow::_on_rendered(int token, const QImage &image)
{
    if (token == render_token)
        preview->set_after(image);
}

void MainWindow::_on_render_failed(int token)
{
    // The rendering of the look before would pass for this look's: the photo shows without a
    // look instead, while the status bar says why.
    if (token == render_token)
        preview->set_after(std::nullopt);
}

// ---- export -------------------------------------------------------------------------------

void MainWindow::export_current_dialog()
{
    if (!current)
        return;
    _export_dialog({*current});
}

void MainWindow::export_all_dialog()
{
    // The photos open now, whatever opens while the folder dialog runs.
    const std::vector<std::filesystem::path> sources = paths;
    _export_dialog(sources);
}

void MainWindow::_export_dialog(const std::vector<std::filesystem::path> &sources)
{
    if (sources.empty()) {
        statusBar()->showMessage(NOTHING_TO_EXPORT);
        return;
    }
    const QString folder = dialogs.existing_directory(this, EXPORT_FOLDER_CAPTION);
    if (folder.isEmpty())
        return;
    export_(sources, path_of(folder));
}

void MainWindow::export_(const std::vector<std::filesystem::path> &sources,
                         const std::filesystem::path &folder)
{
    auto task = std::make_shared<ExportTask>(hub, sources, look, strength->value() / 100.0, folder,
                                             format_combo->currentText().toStdString());
    task->open_photos = paths; // which no export may replace
    // The run says that it has begun as soon as it leaves the export queue, before its first
    // photo, which may take seconds.
    export_pool->start([hub = hub, task, total = int(sources.size())] {
        pmr_0::guarded(pmr_0::GuardReport::silent(), [&] {
            Q_EMIT hub->export_progress(0, total);
            task->run();
        });
    });
}

void MainWindow::_on_export_progress(int done, int total)
{
    statusBar()->showMessage(QStringLiteral("Exporting %1/%2").arg(done).arg(total));
}

void MainWindow::_on_export_done(const ExportResult &result)
{
    const QString summary = QStringLiteral("Exported %1 file(s).").arg(result.written.size());
    statusBar()->showMessage(summary);
    if (result.errors.empty())
        return;
    QStringList lines{summary};
    for (const std::string &error : result.errors)
        lines.append(QString::fromStdString(error));
    _show_message(EXPORT_TITLE, lines.join(QLatin1Char('\n')));
}

// ---- start-up -----------------------------------------------------------------------------

int run(int &argc, char **argv)
{
    register_package_version();
    const std::filesystem::path config_dir = user_config_dir(CONFIG_DIR_NAME);
    const QString config_dir_text = qstring_of(config_dir);
    pmr_0::enable_crash_log(config_dir);
    pmr_dui::apply_interface_zoom(config_dir_text);

    std::unique_ptr<QApplication> owned;
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    // A second application object would abort the process; a non-widget one cannot host us.
    if (!app && QCoreApplication::instance())
        throw pmr_0::RuntimeError("The application object of this process has no widgets");
    if (!app) {
        owned = std::make_unique<QApplication>(argc, argv);
        app = owned.get();
    }
    app->setApplicationName(APP_TITLE);
    pmr_dui::apply_theme(*app, THEME, AREA);

    MainWindow window;
    pmr_dui::add_interface_zoom_menu(&window, config_dir_text);
    pmr_dui::attach_developer_tools(&window, PACKAGE_NAME);
    fit_into_screen(window);
    window.show();
    return app->exec();
}

} // namespace pmr_app_tintara
