// The Help menu's About dialog for this application and the third-party notice behind its
// extra button.

#include <pmr_app_tintara/main_window.h>

#include <pmr_app_tintara/version.h>

#include <pmr_0/code_stand.h>
#include <pmr_0/errors.h>
#include <pmr_0/packages.h>

#include <pmr_dui/about_dialog.h>

#include "testing/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using namespace pmr_app_tintara;
namespace fs = std::filesystem;

// Points the application package's data folder at `dir` for one scope.
class PackageDirScope
{
public:
    // The last argument, 1, replaces a value that is already set.
    explicit PackageDirScope(const fs::path &dir)
    {
        ::setenv("PMR_PACKAGE_DIR_PMR_APP_TINTARA", dir.c_str(), 1);
    }
    // Unsets the variable instead of putting an earlier value back, so these scopes must not be
    // nested.
    ~PackageDirScope() { ::unsetenv("PMR_PACKAGE_DIR_PMR_APP_TINTARA"); }
};

// What the About dialog showed, and the notice dialog its extra button opened, if any.
struct Seen
{
    QString about_title;
    QString version;
    QString details;
    QStringList buttons;
    // Stays false, with the other notice fields at their defaults, when no notice appears.
    bool notice_shown = false;
    QString notice_title;
    QSize notice_size;
    QString notice_text;
    bool notice_read_only = false;
    int notice_children = 0;
    bool notice_parent_is_window = false;
};

// Chooses About in the Help menu, clicks "Third-party licenses", closes the notice with Escape
// when it shows, then closes the About dialog.
Seen walk_about_dialog(MainWindow &window)
{
    // About is taken to be the first entry of the Help menu. value(0) gives null for an empty
    // menu, which ends in the exception below rather than a crash.
    QAction *about = nullptr;
    for (QAction *menu : window.menuBar()->actions())
        if (menu->text() == QStringLiteral("&Help"))
            about = menu->menu()->actions().value(0);
    if (!about)
        throw std::runtime_error("no About entry");

    Seen seen;
    bool click_returned = false;
    pmr_dui::AboutDialog *dialog = nullptr;
    // The dialogs run modally inside trigger(), so the walk is driven by a timer that keeps firing
    // in their event loops and looks at whichever modal widget is on top.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *notice = qobject_cast<NoticeDialog *>(modal)) {
            seen.notice_shown = true;
            seen.notice_title = notice->windowTitle();
            seen.notice_size = notice->size();
            seen.notice_text = notice->text_edit->toPlainText();
            seen.notice_read_only = notice->text_edit->isReadOnly();
            // Direct children only, so that the inner widgets of the text edit are not counted.
            seen.notice_children =
                int(notice->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size());
            seen.notice_parent_is_window = notice->parentWidget() == &window;
            QTest::keyClick(notice, Qt::Key_Escape);
        } else if (auto *shown = qobject_cast<pmr_dui::AboutDialog *>(modal)) {
            // Only the first tick that sees the dialog reads it; later ticks would append the
            // button texts again.
            if (!dialog) {
                dialog = shown;
                seen.about_title = shown->windowTitle();
                seen.version = shown->version_label()->text();
                for (QLabel *label : shown->findChildren<QLabel *>())
                    if (label->textFormat() == Qt::RichText)
                        seen.details = label->text();
                QPushButton *extra = nullptr;
                for (QPushButton *button : shown->findChildren<QPushButton *>()) {
                    seen.buttons.append(button->text());
                    if (button->text() == QStringLiteral("Third-party licenses"))
                        extra = button;
                }
                // The click is put off to its own event because it may not return until the notice
                // closes. Made here, it would keep this handler running, and a QTimer does not
                // fire again while its handler runs, so nothing would close the notice.
                if (extra)
                    QTimer::singleShot(0, extra, [&, extra] {
                        extra->click();
                        // Reached after the notice has closed, or at once when none opened. Until
                        // then the About dialog must stay open; without the extra button the flag
                        // is set directly, so that the walk still ends.
                        click_returned = true;
                    });
                else
                    click_returned = true;
            } else if (click_returned) {
                shown->reject();
            }
        }
    });
    // Started before trigger(), which returns only after the dialog has closed. The handler's
    // references to local variables therefore stay valid while it runs.
    poll.start(10);
    about->trigger(); // runs the About dialog modally until the walk closes it
    return seen;
}

TEST(AboutDialog, ShowsTheVersionLineAndOpensTheNotice)
{
    register_package_version();
    MainWindow window(std::vector<Pack>{});
    const Seen seen = walk_about_dialog(window);

    EXPECT_EQ(seen.about_title, QStringLiteral("About Pelmora® Tintara"));
    const QString line =
        QString::fromStdString(pmr_0::code_stand_line(pmr_0::code_stand("pmr_app_tintara")));
    // The expected line comes from the program's own functions, so its start is also checked
    // against a fixed text.
    EXPECT_TRUE(line.startsWith(QStringLiteral("1.0.2 · "))) << line.toStdString();
    EXPECT_EQ(seen.version, line);
    EXPECT_EQ(seen.details, ABOUT_DETAILS_HTML);
    EXPECT_EQ(seen.buttons, QStringList({"Copy", "Third-party licenses", "Close"}));

    // Read here in binary, independently of the loader, so that the comparison below covers every
    // byte of the file.
    std::ifstream file(pmr_0::package_dir("pmr_app_tintara") / "THIRD_PARTY_NOTICE.md",
                       std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(file), {});
    // Stops the test here, since without a notice the checks below would only compare default
    // values.
    ASSERT_TRUE(seen.notice_shown);
    EXPECT_EQ(seen.notice_title, QStringLiteral("Third-party licenses"));
    EXPECT_EQ(seen.notice_size, QSize(640, 520));
    EXPECT_EQ(seen.notice_text, QString::fromStdString(bytes)) << "shown as written, not rendered";
    // The comparison above holds for whatever text the file has; these checks require particular
    // entries to be in it.
    EXPECT_TRUE(seen.notice_text.contains(QStringLiteral("| Component |")));
    EXPECT_TRUE(seen.notice_text.contains(QStringLiteral("| Material Design Icons, icon font")));
    // The program calls libjpeg itself, whose licence asks for this acknowledgement.
    EXPECT_TRUE(seen.notice_text.contains(QStringLiteral("| libjpeg-turbo (libjpeg), called by")));
    EXPECT_TRUE(seen.notice_text.contains(
        QStringLiteral("based in part on the work of the Independent JPEG Group.")));
    EXPECT_TRUE(seen.notice_read_only);
    // A single child widget: a row of buttons added to the notice would fail here.
    EXPECT_EQ(seen.notice_children, 1);
    EXPECT_TRUE(seen.notice_parent_is_window);
}

TEST(AboutDialog, WithoutANoticeTheButtonDoesNothingVisible)
{
    pmr_testing::TempDir empty;
    // Declared after the folder and so destroyed before it: the variable is unset before the
    // folder object goes.
    PackageDirScope scope(empty.path());
    MainWindow window(std::vector<Pack>{});
    const Seen seen = walk_about_dialog(window);
    EXPECT_EQ(seen.buttons, QStringList({"Copy", "Third-party licenses", "Close"}));
    // The button is still offered, but clicking it with no file to read opens no notice, and the
    // walk ends because the click returns.
    EXPECT_FALSE(seen.notice_shown);
}

TEST(ThirdPartyNotice, ReadStrictlyAndAnewEachTime)
{
    pmr_testing::TempDir dir;
    PackageDirScope scope(dir.path());
    // Built while the folder is still empty, so the window itself does not need the notice.
    MainWindow window(std::vector<Pack>{});

    EXPECT_THROW(load_third_party_notice(), pmr_0::IoError);
    // The bytes c3 a9 are a valid é, but ff never occurs in UTF-8. The whole text must be refused,
    // not shown with a replacement character.
    dir.write("THIRD_PARTY_NOTICE.md", "caf\xc3\xa9 \xff\n");
    EXPECT_THROW(load_third_party_notice(), pmr_0::ValueError);
    // Building the dialog passes the loader's error on to the caller.
    EXPECT_THROW(window.build_notice_dialog(), pmr_0::ValueError);

    // A byte-order mark is part of the text; Markdown stays as written.
    dir.write("THIRD_PARTY_NOTICE.md", "\xef\xbb\xbf# Notice\n\n**caf\xc3\xa9**\n");
    // The three bytes ef bb bf decode to the single character U+FEFF, which must be kept, and the
    // asterisks must not turn into bold text.
    const QString text = QStringLiteral("\ufeff# Notice\n\n**café**\n");
    EXPECT_EQ(load_third_party_notice(), text);
    EXPECT_EQ(window.build_notice_dialog()->text_edit->toPlainText(), text);

    // The same window must show the new content, so neither the loader nor the window may keep an
    // earlier text.
    dir.write("THIRD_PARTY_NOTICE.md", "changed\n");
    EXPECT_EQ(window.build_notice_dialog()->text_edit->toPlainText(), QStringLiteral("changed\n"));
}

} // namespace
