// The dialogs are answered while they are open: a polling timer finds the active modal
// dialog, records what it shows and accepts or rejects it.

#include <pmr_dui/dialogs.h>

#include "qstring_print.h"
#include "testing/answer_modal.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

using pmr_testing::AnswerModal;

// Each case answers the dialog from inside the blocking call, after its texts have been recorded.
// An accepted empty text and a cancel both give "", so a caller cannot tell them apart by the
// result.
TEST(Dialogs, TextShowsItsArgumentsAndCancelGivesEmptyText)
{
    QWidget parent;
    struct Case
    {
        const char *name;
        std::function<void(QInputDialog *)> answer;
        QString expected;
    };
    const Case cases[] = {
        {"ok unchanged", [](QInputDialog *d) { d->accept(); }, "preset"},
        {"ok typed",
         [](QInputDialog *d) {
             d->setTextValue("typed");
             d->accept();
         },
         "typed"},
        {"ok empty",
         [](QInputDialog *d) {
             d->setTextValue("");
             d->accept();
         },
         ""},
        {"cancel after typing",
         [](QInputDialog *d) {
             // Typed before the cancel to show that the entered text is dropped, and that "preset"
             // does not come back either.
             d->setTextValue("typed");
             d->reject();
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget *dialog_parent = nullptr;
        QString title, label;
        // Starts at a value other than the expected Normal, so the check below fails if the
        // callback does not fill it in.
        QLineEdit::EchoMode echo = QLineEdit::NoEcho;
        // Must exist before dialog_get_text() is called, because that call does not return until
        // the dialog is answered. The answer comes last in the callback, since it closes the
        // dialog.
        AnswerModal<QInputDialog> modal([&](QInputDialog *d) {
            dialog_parent = d->parentWidget();
            title = d->windowTitle();
            label = d->labelText();
            echo = d->textEchoMode();
            c.answer(d);
        });
        const QString result = pmr_dui::dialog_get_text(&parent, "Name", "Your name?", "preset");
        // Without a dialog the recorded values would be mere starting values, so the round stops
        // here.
        ASSERT_TRUE(modal.seen);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(dialog_parent, &parent);
        EXPECT_EQ(title, "Name");
        EXPECT_EQ(label, "Your name?");
        EXPECT_EQ(echo, QLineEdit::Normal);
    }
}

// Unlike the text dialog, a cancel can be told from a choice here: it gives no value at all.
TEST(Dialogs, SingleChoiceOffersOnlyTheOptionsWithTheFirstPreselected)
{
    QWidget parent;
    const QStringList options{"ViewA", "ViewB", "ViewC"};
    struct Case
    {
        const char *name;
        std::function<void(QInputDialog *)> answer;
        // Empty for a cancel, the chosen option otherwise.
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"ok untouched", [](QInputDialog *d) { d->accept(); }, "ViewA"},
        {"ok on another",
         [](QInputDialog *d) {
             d->setTextValue("ViewC");
             d->accept();
         },
         "ViewC"},
        {"free text is refused",
         [](QInputDialog *d) {
             // The box is not editable, so a text outside the options leaves the selection alone:
             // "NotAnOption" is set, "ViewA" stays selected and is returned.
             d->setTextValue("NotAnOption");
             d->accept();
         },
         "ViewA"},
        {"cancel after choosing",
         [](QInputDialog *d) {
             d->setTextValue("ViewB");
             d->reject();
         },
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList items;
        // Starts as true, the opposite of what is expected, so that the check proves the dialog
        // was looked at.
        bool editable = true;
        QString preselected, title, label;
        QWidget *dialog_parent = nullptr;
        AnswerModal<QInputDialog> modal([&](QInputDialog *d) {
            items = d->comboBoxItems();
            editable = d->isComboBoxEditable();
            // Read before the answer runs, because some answers change the selection.
            preselected = d->textValue();
            title = d->windowTitle();
            label = d->labelText();
            dialog_parent = d->parentWidget();
            c.answer(d);
        });
        // `value` names the last option: the first is preselected all the same.
        const std::optional<QString> result = pmr_dui::dialog_get_single_choice(
            &parent, "Select view name", "Please select a view name below", options, "ViewC");
        ASSERT_TRUE(modal.seen);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(items, options);
        EXPECT_FALSE(editable);
        EXPECT_EQ(preselected, "ViewA");
        EXPECT_EQ(title, "Select view name");
        EXPECT_EQ(label, "Please select a view name below");
        EXPECT_EQ(dialog_parent, &parent);
    }
}

// With an empty list there is nothing to select, so even an accepted dialog gives no value, the
// same result as a cancel.
TEST(Dialogs, SingleChoiceWithoutOptionsGivesNoValueOnOk)
{
    QWidget parent;
    AnswerModal<QInputDialog> modal([](QInputDialog *d) { d->accept(); });
    EXPECT_EQ(pmr_dui::dialog_get_single_choice(&parent, "Select view name", "Which?", {}),
              std::nullopt);
    EXPECT_TRUE(modal.seen);
}

// What a file dialog showed when it opened.
struct FileDialogSeen
{
    // A marker that is not null and is not dereferenced. Comparing with nullptr afterwards proves
    // both that take() ran and that the dialog had no parent.
    QWidget *parent = reinterpret_cast<QWidget *>(1);
    QString title;
    QString directory;
    QFileDialog::AcceptMode accept_mode = QFileDialog::AcceptOpen;
    // Differs from the ExistingFiles mode expected for several files, so a missed recording would
    // be noticed there.
    QFileDialog::FileMode file_mode = QFileDialog::AnyFile;
    QStringList filters;
    QString active_filter;
    QFileDialog::Options options;

    // Has to run before the dialog is answered, so that it records the state on opening and not
    // what the answer made of it.
    void take(QFileDialog *d)
    {
        parent = d->parentWidget();
        title = d->windowTitle();
        directory = d->directory().absolutePath();
        accept_mode = d->acceptMode();
        file_mode = d->fileMode();
        filters = d->nameFilters();
        active_filter = d->selectedNameFilter();
        options = d->options();
    }
};

// The same two filters are expected whether one file or several are asked for, and whatever
// extensions the caller passes.
const QStringList FILTERS{"All Files (*)", "Text Files (*.txt)"};

// Types `paths` into the file name field and accepts, as a user would.
void choose(QFileDialog *d, const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << '"' + path + '"';
    // "fileNameEdit" is the object name of the name field in Qt's own file dialog; a native dialog
    // would have no such child. One path goes in bare, several are quoted and separated by blanks,
    // for example "/t/b.png" "/t/a.txt", which the dialog splits again.
    d->findChild<QLineEdit *>("fileNameEdit")
        ->setText(paths.size() == 1 ? paths.front() : quoted.join(' '));
    // accept() is virtual, so the call through the base class still runs QFileDialog's version
    // with its checks of the typed names.
    static_cast<QDialog *>(d)->accept(); // QFileDialog's own accept() is protected
}

class FileDialogs : public ::testing::Test
{
protected:
    QString dir() const { return QString::fromStdString(tmp.path().string()); }
    QString file(const char *name) const { return dir() + "/" + name; }
    // The open dialogs accept only files that exist, so the names used for opening are created
    // first.
    void SetUp() override
    {
        tmp.write("a.txt", "a");
        tmp.write("b.png", "b");
    }
    pmr_testing::TempDir tmp;
};

TEST_F(FileDialogs, OneFileOpensOrSavesWithoutParentAndWithTheFixedFilters)
{
    struct Case
    {
        const char *name;
        bool load;
        bool accept;
        // A name relative to the test's folder; empty for the cancelled cases.
        QString expected;
        QFileDialog::AcceptMode mode;
    };
    // "new.txt" is deliberately not created in SetUp(): saving over an existing file would bring
    // up a question about overwriting, a second modal dialog that this test does not answer.
    const Case cases[] = {
        {"open", true, true, "a.txt", QFileDialog::AcceptOpen},
        {"open cancelled", true, false, "", QFileDialog::AcceptOpen},
        {"save a new file", false, true, "new.txt", QFileDialog::AcceptSave},
        {"save cancelled", false, false, "", QFileDialog::AcceptSave},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileDialogSeen seen;
        AnswerModal<QFileDialog> modal([&](QFileDialog *d) {
            seen.take(d);
            if (c.accept)
                choose(d, {file(c.expected.toUtf8().constData())});
            else
                d->reject();
        });
        const QString result = pmr_dui::dialog_get_one_file_path("Pick", dir(), "*.png", c.load);
        ASSERT_TRUE(modal.seen);
        // A cancel gives an empty text, for opening and saving alike.
        EXPECT_EQ(result, c.accept ? file(c.expected.toUtf8().constData()) : QString());
        EXPECT_EQ(seen.parent, nullptr);
        EXPECT_EQ(seen.title, "Pick");
        EXPECT_EQ(seen.directory, dir());
        EXPECT_EQ(seen.accept_mode, c.mode);
        // The extensions argument does not shape the filters.
        EXPECT_EQ(seen.filters, FILTERS);
        EXPECT_EQ(seen.active_filter, "All Files (*)");
        // No option is set, in contrast to the directory dialog.
        EXPECT_EQ(seen.options, QFileDialog::Options());
    }
}

TEST_F(FileDialogs, ManyFilesKeepTheDialogsOrderAndCancelGivesAnEmptyList)
{
    struct Case
    {
        const char *name;
        QStringList chosen; // empty: cancel
        bool load;
    };
    // "b.png" is typed before "a.txt" so that a sorted result would fail. With the load flag false
    // the dialog must still be one for opening, since several files cannot be chosen in a save
    // dialog.
    const Case cases[] = {
        {"two", {"b.png", "a.txt"}, true},
        {"one", {"a.txt"}, true},
        {"save flag still opens", {"a.txt"}, false},
        {"cancel", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList expected;
        // Serves twice, as the paths typed into the dialog and as the result that must come back
        // in the same order.
        for (const QString &name : c.chosen)
            expected << dir() + "/" + name;
        FileDialogSeen seen;
        AnswerModal<QFileDialog> modal([&](QFileDialog *d) {
            seen.take(d);
            if (c.chosen.isEmpty())
                d->reject();
            else
                choose(d, expected);
        });
        const QStringList result =
            pmr_dui::dialog_get_many_file_paths("Several", dir(), QString(), c.load);
        ASSERT_TRUE(modal.seen);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(seen.parent, nullptr);
        EXPECT_EQ(seen.accept_mode, QFileDialog::AcceptOpen);
        EXPECT_EQ(seen.file_mode, QFileDialog::ExistingFiles);
        EXPECT_EQ(seen.filters, FILTERS);
    }
}

TEST_F(FileDialogs, DirectoryKeepsALinkAsChosenAndCancelGivesEmptyText)
{
    std::filesystem::create_directory(tmp / "real");
    // The link points to another folder in the same place, so a resolved result would end in
    // "real" and differ from the chosen "link".
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");

    {
        // The blocks keep the two answering objects apart: the first is destroyed before the
        // second dialog opens.
        FileDialogSeen seen;
        AnswerModal<QFileDialog> modal([&](QFileDialog *d) {
            seen.take(d);
            choose(d, {file("link")});
        });
        // The call has to come before the check of `modal.seen`, which is set while the dialog is
        // open.
        EXPECT_EQ(pmr_dui::dialog_get_one_directory_path("Folder", dir()), file("link"));
        ASSERT_TRUE(modal.seen);
        EXPECT_EQ(seen.parent, nullptr);
        EXPECT_EQ(seen.title, "Folder");
        EXPECT_EQ(seen.directory, dir());
        // DontResolveSymlinks is what keeps the link's own path in the result.
        EXPECT_EQ(seen.options, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    }
    {
        AnswerModal<QFileDialog> cancel([](QFileDialog *d) { d->reject(); });
        EXPECT_EQ(pmr_dui::dialog_get_one_directory_path("Folder", dir()), QString());
        EXPECT_TRUE(cancel.seen);
    }
}

} // namespace
