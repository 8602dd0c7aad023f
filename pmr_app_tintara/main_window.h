#pragma once

// The application's one main window and its start-up: the photo list, the look tree with
// thumbnails, the preview with its view and strength, the menus and the export of photos.
//
// MainWindow owns the look catalog, the signal hub of the background tasks, the two thread
// pools (three threads for loading, thumbnails and renders; one for exports), the caches of
// previews and thumbnails and every widget. All of it lives in the GUI thread; tasks get copies
// or shared read-only references and report back through the hub only.

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/workers.h>

#include <pmr_dui/theme.h>

#include <QDialog>
#include <QHash>
#include <QImage>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QCloseEvent;
class QComboBox;
class QLabel;
class QListWidget;
class QMenu;
class QMessageBox;
class QPlainTextEdit;
class QSlider;
class QThreadPool;
class QTreeWidget;
class QTreeWidgetItem;

namespace pmr_app_tintara {

class PreviewWidget;

// "Pelmora® Tintara": window title, application name, About entry and dialog.
extern const QString APP_TITLE;
inline constexpr char THEME[] = "soft";
inline constexpr pmr_dui::BrandArea AREA = pmr_dui::BrandArea::ART;
// Item-data role, in column 0 of the look tree, holding an item's look key.
inline constexpr int KEY_ROLE = Qt::UserRole;
inline constexpr int LOOK_ICON_SIDE = 72;
// The look key of the tree's "Original" entry, which stands for no look.
inline const QString ORIGINAL_KEY = QString();
inline constexpr char NOTICE_FILE[] = "THIRD_PARTY_NOTICE.md";
inline constexpr char HOME_URL[] = "https://pelmora.example/";
inline constexpr char PACKAGE_NAME[] = "pmr_app_tintara";
// Details of the About dialog: the rights notice, then a link to HOME_URL.
extern const QString ABOUT_DETAILS_HTML;
// The application's folder below the brand folder in the per-user configuration folder.
inline constexpr char CONFIG_DIR_NAME[] = "Tintara";

// The per-user configuration folder of an application of the brand: APPDATA (or, when unset or
// empty, <home>/AppData/Roaming), then "Pelmora", then `config_dir_name`. Creates nothing.
std::filesystem::path user_config_dir(const QString &config_dir_name);

// The text of the third-party notice in the application package's folder. Throws
// pmr_0::IoError when it cannot be read and pmr_0::ValueError when it is not valid UTF-8.
QString load_third_party_notice();

// A photo path's identity: two paths are the same photo when these texts are equal. Paths
// compare as the platform's file system names files: repeated separators and "." components
// removed; on Windows also "/" and "\" unified and letter case ignored, while elsewhere "\" is
// a character of a name and names differing in letter case are different files.
QString photo_identity(const std::filesystem::path &path);

// Shows the third-party notice read-only and unrendered.
class NoticeDialog : public QDialog
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_app_tintara.main_window")

public:
    explicit NoticeDialog(const QString &text, QWidget *parent = nullptr);

    QPlainTextEdit *text_edit;
};

// The most lines of a text that information_box() shows in the box itself.
inline constexpr int MESSAGE_BOX_LINES = 10;

// A new information box with an OK button over `parent`, not shown yet, that shows `text` as
// plain text. A text of more lines than MESSAGE_BOX_LINES shows its first lines and "… and N
// more" for the N lines it leaves out, and all of it as the box's details, which scroll: the box
// stays within the screen however long the text.
std::unique_ptr<QMessageBox> information_box(QWidget *parent, const QString &title,
                                             const QString &text);

// The questions the window asks the user through modal dialogs; tests replace them.
struct WindowDialogs
{
    // File names chosen in a file dialog (parent, caption, filter); empty when cancelled.
    std::function<QStringList(QWidget *, const QString &, const QString &)> open_file_names;
    // A folder chosen in a folder dialog (parent, caption); empty when cancelled.
    std::function<QString(QWidget *, const QString &)> existing_directory;
    // A modal information message box (parent, title, text); the standard one is an
    // information_box().
    std::function<void(QWidget *, const QString &, const QString &)> information;

    // The platform's standard dialogs.
    static WindowDialogs standard();
};

class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_app_tintara.main_window")

public:
    // Builds the complete window; without `packs` the look catalog is loaded here, in the GUI
    // thread.
    explicit MainWindow(std::optional<std::vector<Pack>> packs = std::nullopt,
                        WindowDialogs dialogs = WindowDialogs::standard());
    ~MainWindow() override;

    std::vector<Pack> packs;
    // Every look by key, in catalog order (a key met twice keeps its first place, later look).
    std::vector<std::pair<QString, std::shared_ptr<Look>>> looks;
    std::shared_ptr<Hub> hub;
    std::unique_ptr<QThreadPool> pool;
    std::unique_ptr<QThreadPool> export_pool;
    std::vector<std::filesystem::path> paths;
    // Previews of loaded photos, by photo identity.
    QHash<QString, RgbImagePtr> previews;
    std::optional<std::filesystem::path> current;
    std::shared_ptr<Look> look;
    int render_token = 0;
    int thumb_token = 0;
    std::map<QString, QImage> thumbs;
    std::map<QString, QTreeWidgetItem *> look_items;

    QListWidget *photo_list = nullptr;
    PreviewWidget *preview = nullptr;
    QComboBox *mode_combo = nullptr;
    QSlider *strength = nullptr;
    QLabel *strength_label = nullptr;
    QComboBox *format_combo = nullptr;
    QTreeWidget *look_tree = nullptr;

    WindowDialogs dialogs;

    // Photo list and loading.
    void open_photos_dialog();
    void open_folder_dialog();
    void add_photos(const std::vector<std::filesystem::path> &new_paths);

    // Makes the look of `key` (ORIGINAL_KEY: no look) current, marks its tree item and starts a
    // render. Throws pmr_0::KeyError, changing nothing, for a key without a tree item. The look
    // tree's current item, however it moves (mouse, keyboard), is always the chosen look.
    void select_look(const QString &key);

    // Export flow. export_() starts one export of `sources` into `folder` with the look, the
    // strength and the format of this moment.
    void export_current_dialog();
    void export_all_dialog();
    void export_(const std::vector<std::filesystem::path> &sources,
                 const std::filesystem::path &folder);

    // A new notice dialog with the notice text and this window as parent, not shown yet. The
    // errors of load_third_party_notice() reach the caller.
    std::unique_ptr<NoticeDialog> build_notice_dialog();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Takes the status tips that menus send (empty ones, as the pointer leaves an entry) without
    // showing them: a message stays until the next message replaces it.
    bool event(QEvent *event) override;

private:
    void _build_ui();
    void _build_look_tree();
    void _connect_hub();
    void _build_menus();
    QAction *_add_action(QMenu *menu, const QString &text, std::function<void()> slot);

    void _on_photo_row(int row);
    void _on_photo_loaded(const QString &path, const RgbImagePtr &preview, const QImage &icon);
    void _on_photo_failed(const QString &path, const QString &message);
    void _show_current(const RgbImagePtr &preview);
    void _show_failed(const QString &message);

    void _start_look_thumbs(const RgbImagePtr &preview);
    void _on_look_thumb(int token, const QString &key, const QImage &image);
    void _set_look_icon(const QString &key);
    void _reset_look_icons();

    void _on_look_clicked(QTreeWidgetItem *item, int column);
    void _on_look_current(QTreeWidgetItem *item);
    void _on_strength(int value);
    void _rerender();
    void _on_rendered(int token, const QImage &image);
    void _on_render_failed(int token);

    void _export_dialog(const std::vector<std::filesystem::path> &sources);
    void _on_export_progress(int done, int total);
    void _on_export_done(const ExportResult &result);

    void _show_message(const QString &title, const QString &text);

    std::shared_ptr<Look> _look_by_key(const QString &key) const;
    QString _look_key() const;

    // The row of every open photo, by photo identity.
    QHash<QString, std::size_t> _rows;
    // The "Cannot open ..." text of every photo whose load failed, by photo identity.
    QHash<QString, QString> _load_errors;
    // The load error that the status bar showed when the current photo was chosen, which goes
    // when that photo shows; empty when there is none.
    QString _stale_load_error;
};

// The start-up: configuration folder, crash log, interface zoom, the application object (an
// existing one is reused), the theme, the window with its zoom menu and developer tools, then
// the event loop, whose result it returns. Errors of the start-up steps propagate.
int run(int &argc, char **argv);

} // namespace pmr_app_tintara
