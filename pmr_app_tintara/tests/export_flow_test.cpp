// The export flow through the File menu: the folder question, the files written (names, pixels
// with the look at the strength, ICC profiles), the status texts and the failure message box.

#include <pmr_app_tintara/main_window.h>

#include <pmr_app_tintara/imaging.h>

#include "image_fixtures.h"
#include "window_fixtures.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace {

using namespace pmr_app_tintara;
using namespace pmr_app_tintara::test;
namespace fs = std::filesystem;

// Red and blue differ by the full range in two channels, so a mixed-up photo stands out well
// beyond the tolerance allowed for JPEG.
const QColor RED(255, 0, 0);
const QColor BLUE(0, 0, 255);

// Runs a real MainWindow whose dialogs are answered by a script, and records what its status bar
// says. A test adds photos, waits with settle, picks look, strength and format through the
// window's own widgets, and then exports through the menu. Results are read back from disk with
// open_photo, while script->captions and script->messages tell which questions and boxes came up.
class ExportFlow : public ::testing::Test
{
protected:
    ExportFlow()
        : window(catalog.packs,
                 [this] {
                     // make() gives two halves: the test keeps the script to queue answers and
                     // read what was asked, and the window gets the dialogs.
                     auto [s, d] = ScriptedDialogs::make();
                     script = s;
                     return d;
                 }())
        , status(window.statusBar(), &QStatusBar::messageChanged)
    {}

    // Only sets the entry off. A test that needs the finished result has to call settle
    // afterwards, as export_via does.
    void trigger(const QString &entry) { trigger_menu_entry(window, entry); }

    // Asks for `folder` when the window asks for one, then runs `entry` to its end.
    void export_via(const QString &entry, const fs::path &folder)
    {
        // Queued before the trigger because the question comes up while the entry runs. An empty
        // path plays the user cancelling.
        script->folder_answers.push_back(text_of(folder));
        trigger(entry);
        settle(window);
    }

    // The status texts shown so far, in order.
    QStringList messages() const
    {
        // Clearing the bar also emits messageChanged, with an empty text. Those are left out, so
        // the lists compared in the tests hold only what a user could read.
        QStringList texts;
        for (const QList<QVariant> &call : status)
            if (!call.at(0).toString().isEmpty())
                texts.append(call.at(0).toString());
        return texts;
    }

    static std::set<std::string> names_in(const fs::path &folder)
    {
        // The order of directory iteration is unspecified, so a set is compared. Equality also
        // proves that no extra file was left behind. The folder must exist, or the iterator
        // throws.
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Samples the middle of the picture. The photo must have an image, as the pointer is followed
    // unchecked.
    static QColor colour_of(const Photo &photo) { return centre_colour(to_qimage(*photo.image)); }

    // Members are built in this order, and the window's constructor takes catalog.packs, so the
    // catalog must stay above it.
    FixtureCatalog catalog;
    pmr_testing::TempDir dir;
    // Must be declared before the window: it is assigned inside the expression that builds the
    // window's arguments, and a member further down would not have been constructed yet.
    std::shared_ptr<ScriptedDialogs> script;
    MainWindow window;
    // Declared last because it watches the window's status bar. It is also destroyed first, while
    // that bar still exists.
    QSignalSpy status;
};

TEST_F(ExportFlow, TheCurrentPhotoWithTheLookAtTheStrengthInBothFormats)
{
    // 200 by 100 is not square, so swapped sides would show. The last argument embeds an ICC
    // profile, which the assertion on the original confirms before any comparison relies on it.
    const fs::path source = write_photo(dir / "src" / "one photo.png", RED, 200, 100, true);
    write_photo(dir / "src" / "two.png", BLUE);
    window.add_photos({source, dir / "src" / "two.png"});
    settle(window);
    window.select_look(FixtureCatalog::INVERT);
    window.strength->setValue(50);
    const Photo original = open_photo(source);
    ASSERT_TRUE(original.icc_profile.has_value());

    // The name is the photo's stem, the look and the extension of the format, with the space in
    // the stem kept. JPEG is lossy and gets a tolerance of 3, while PNG gets 1 for rounding.
    const struct
    {
        QString format;
        std::string name;
        int tolerance;
    } cases[] = {{"JPEG", "one photo_Deep_Invert.jpg", 3}, {"PNG", "one photo_Deep_Invert.png", 1}};
    for (const auto &c : cases) {
        const fs::path out = dir / c.format.toStdString();
        fs::create_directories(out);
        window.format_combo->setCurrentText(c.format);
        // Drops the texts of adding the photos and of the previous format, so each round is
        // compared with its own three messages.
        status.clear();
        export_via(QStringLiteral("Export current photo..."), out);

        EXPECT_EQ(script->captions.last(), QStringLiteral("Export to folder"));
        // Two photos are open, but only the current one may be written. This must hold before the
        // file is opened below.
        ASSERT_EQ(names_in(out), std::set<std::string>({c.name}));
        const Photo written = open_photo(out / c.name);
        // The export keeps the full size of the source.
        EXPECT_EQ(written.image->width(), 200);
        EXPECT_EQ(written.image->height(), 100);
        // Red half-way to cyan.
        EXPECT_TRUE(near(colour_of(written), QColor(128, 128, 128), c.tolerance))
            << c.format.toStdString();
        EXPECT_EQ(written.icc_profile, original.icc_profile) << c.format.toStdString();
        EXPECT_EQ(messages(),
                  QStringList({"Exporting 0/1", "Exporting 1/1", "Exported 1 file(s)."}));
    }
    // A run without failures shows no box; the status text is enough.
    EXPECT_TRUE(script->messages.empty());
}

// The look the tree highlights is the one exported, also when the keyboard moved there.
TEST_F(ExportFlow, TheLookChosenByKeyboardIsTheLookExported)
{
    const fs::path source = write_photo(dir / "src" / "x.png", RED);
    window.add_photos({source});
    settle(window);
    window.select_look(FixtureCatalog::INVERT);
    QTest::keyClick(window.look_tree, Qt::Key_Down); // Broken
    QTest::keyClick(window.look_tree, Qt::Key_Down); // over the header of Pack Two: Swap
    const fs::path out = dir / "out";
    fs::create_directories(out);
    export_via(QStringLiteral("Export current photo..."), out);
    // Had the export kept the look set by select_look, the file would be x_Deep_Invert.jpg. No
    // format was chosen, so this also shows that JPEG is the one preselected.
    EXPECT_EQ(names_in(out), std::set<std::string>({"x_Swap.jpg"}));
    EXPECT_TRUE(near(colour_of(open_photo(out / "x_Swap.jpg")), swapped(RED), 3));
}

TEST_F(ExportFlow, AllPhotosWithoutALookKeepTheirPixelsAndProfiles)
{
    // One photo has a profile and the other has none, and their sides are exchanged, so pixels or
    // profiles given to the wrong photo would be noticed.
    const fs::path with_profile = write_photo(dir / "src" / "a.png", RED, 30, 20, true);
    const fs::path without = write_photo(dir / "src" / "b.jpg", BLUE, 20, 30, false);
    window.add_photos({with_profile, without});
    settle(window);
    window.select_look(ORIGINAL_KEY);
    window.strength->setValue(30); // no look: the strength does nothing
    // PNG is lossless, so the pixels can be compared exactly below, even for the photo that was
    // decoded from a JPEG.
    window.format_combo->setCurrentText(QStringLiteral("PNG"));
    const fs::path out = dir / "out";
    fs::create_directories(out);
    export_via(QStringLiteral("Export all photos..."), out);

    // Without a look the name gets no suffix, only the extension of the chosen format: b.jpg
    // becomes b.png.
    EXPECT_EQ(names_in(out), std::set<std::string>({"a.png", "b.png"}));
    for (const auto &[source, name] : {std::pair{with_profile, "a.png"}, {without, "b.png"}}) {
        const Photo before = open_photo(source);
        const Photo after = open_photo(out / name);
        EXPECT_EQ(to_qimage(*after.image), to_qimage(*before.image)) << name;
        EXPECT_EQ(after.icc_profile, before.icc_profile) << name;
    }
    // The loop only shows that both sides agree. This pins down that a photo without a profile is
    // not given one.
    EXPECT_FALSE(open_photo(out / "b.png").icc_profile.has_value());
    EXPECT_EQ(messages(), QStringList({"Exporting 0/2", "Exporting 1/2", "Exporting 2/2",
                                       "Exported 2 file(s)."}));
    EXPECT_TRUE(script->messages.empty());
}

TEST_F(ExportFlow, FailuresAreCountedAndListedInTheMessageBox)
{
    const fs::path good = write_photo(dir / "a" / "good.png", RED);
    const fs::path vanished = write_photo(dir / "a" / "vanished.png", RED);
    const fs::path self = write_photo(dir / "b" / "self.png", BLUE);
    window.add_photos({good, vanished, self});
    settle(window);
    // Deleted only after the window has taken it in, so it is still listed when the export tries
    // to read it.
    fs::remove(vanished);
    window.format_combo->setCurrentText(QStringLiteral("PNG"));

    // Into the folder of `self`, without a look: its export would replace it.
    export_via(QStringLiteral("Export all photos..."), dir / "b");
    // The progress counts photos dealt with, not files written: it reaches 3/3 although one file
    // was exported.
    EXPECT_EQ(messages(), QStringList({"Exporting 0/3", "Exporting 1/3", "Exporting 2/3",
                                       "Exporting 3/3", "Exported 1 file(s)."}));
    EXPECT_TRUE(fs::exists(dir / "b" / "good.png"));
    // A PNG export without a look keeps the name self.png, which in this folder is the source
    // itself.
    EXPECT_TRUE(near(colour_of(open_photo(self)), BLUE)) << "the source stays as it was";
    // One box for the whole run, not one for each failure.
    ASSERT_EQ(script->messages.size(), 1u);
    EXPECT_EQ(script->messages[0].first, QStringLiteral("Export"));
    const QStringList lines = script->messages[0].second.split(QLatin1Char('\n'));
    // The summary line, then one line for each of the two failures, in the order of the photos.
    ASSERT_EQ(lines.size(), 3) << script->messages[0].second.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Exported 1 file(s)."));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("vanished.png: "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("self.png: "))) << lines[2].toStdString();

    // A folder that cannot be written: every photo fails.
    status.clear();
    // The script keeps every box it has seen, so the first run's is dropped before counting again.
    script->messages.clear();
    // A regular file cannot be the parent of a folder, so "a_file/out" cannot be made. Unlike a
    // read-only folder, this also fails for a user who may write anywhere.
    const fs::path file = dir.write("a_file", "x");
    export_via(QStringLiteral("Export all photos..."), file / "out");
    EXPECT_EQ(messages().last(), QStringLiteral("Exported 0 file(s)."));
    ASSERT_EQ(script->messages.size(), 1u);
    const QStringList all = script->messages[0].second.split(QLatin1Char('\n'));
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all[0], QStringLiteral("Exported 0 file(s)."));
    // The order is not fixed here. The newline before each name makes sure it starts a line of its
    // own.
    for (const char *name : {"good.png: ", "vanished.png: ", "self.png: "})
        EXPECT_TRUE(all.join(QLatin1Char('\n')).contains(QLatin1Char('\n') + QLatin1String(name)))
            << name;
}

// Export current writes one photo, but must not replace any other photo open in the window,
// as Export all must not: the other file keeps its bytes and the summary says why.
TEST_F(ExportFlow, ExportCurrentNeverReplacesAnotherOpenPhoto)
{
    // The first export turns IMG_0001.JPG into IMG_0001.jpg, a name that differs from its source
    // only in case; the second turns Dune.jpg into Dune.png. Both land on the photo opened beside
    // the source.
    const struct
    {
        const char *source;
        const char *open_beside;
        QString format;
    } cases[] = {{"IMG_0001.JPG", "IMG_0001.jpg", "JPEG"}, {"Dune.jpg", "Dune.png", "PNG"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        // A folder for each case, since the window still holds the photos of the case before.
        const fs::path folder = dir / c.source;
        const fs::path source = write_photo(folder / c.source, RED);
        const fs::path beside = write_photo(folder / c.open_beside, BLUE);
        // Comparing bytes also catches a rewrite that would leave the same pixels.
        const std::string bytes = pmr_fixtures::read_bytes(beside);
        window.add_photos({source, beside});
        // The two photos just added are the last rows, so the source is the one before the last:
        // row 2 of 4 in the second case.
        window.photo_list->setCurrentRow(window.photo_list->count() - 2);
        settle(window);
        ASSERT_EQ(window.current, source);
        window.select_look(ORIGINAL_KEY);
        window.format_combo->setCurrentText(c.format);
        status.clear();
        script->messages.clear();
        export_via(QStringLiteral("Export current photo..."), folder);

        EXPECT_EQ(pmr_fixtures::read_bytes(beside), bytes);
        EXPECT_EQ(messages().last(), QStringLiteral("Exported 0 file(s)."));
        ASSERT_EQ(script->messages.size(), 1u);
        EXPECT_EQ(script->messages[0].second,
                  QStringLiteral("Exported 0 file(s).\n%1: the export would replace the photo %2")
                      .arg(QLatin1String(c.source), QLatin1String(c.open_beside)));
    }
}

// The box that lists a run's failures, as the user gets it: however many failed, it fits a
// 1920 × 1080 screen with its button in it, with the whole list among its details.
TEST(ExportSummaryBox, ManyFailuresKeepTheBoxAndItsButtonOnTheScreen)
{
    FixtureCatalog catalog;
    pmr_testing::TempDir dir;
    auto [script, dialogs] = ScriptedDialogs::make();
    // Puts the real message box in place of the scripted one. It has to happen before the window
    // is built with these dialogs.
    dialogs.information = WindowDialogs::standard().information;
    MainWindow window(catalog.packs, dialogs);
    // None of these files exists, so all 120 fail and the full summary has 121 lines.
    std::vector<fs::path> missing;
    for (int i = 0; i < 120; ++i)
        missing.push_back(dir / ("missing_photo_number_" + std::to_string(i) + ".png"));

    // Filled while the box is open and checked after it has closed, because the box can only be
    // measured while it is on screen.
    struct Seen
    {
        QString text, details;
        QSize size, expanded;
        bool button_inside = false, button_inside_expanded = false;
    };
    std::optional<Seen> seen;
    // The button's corner is mapped into the box's coordinates, so the whole rectangle is tested
    // and a button cut off at an edge counts as outside. A missing or hidden button gives false.
    auto inside = [](QMessageBox *box) {
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        return ok && ok->isVisible() &&
               box->rect().contains(QRect(ok->mapTo(box, QPoint(0, 0)), ok->size()));
    };
    // The modal box runs its own event loop and holds up the code that opened it, so a timer
    // firing within that loop has to inspect and close it.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Ticks before the box is on screen do nothing, and the timer tries again.
        if (!box || !box->isVisible())
            return;
        // Stopped first, because processEvents below could otherwise fire it again in the middle
        // of the inspection.
        probe.stop();
        Seen s;
        s.text = box->text();
        s.details = box->detailedText();
        s.size = box->frameGeometry().size();
        s.button_inside = inside(box);
        for (QAbstractButton *button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                button->click(); // "Show Details..."
        // Lets the box lay itself out again with the details open before it is measured a second
        // time.
        QCoreApplication::processEvents();
        s.expanded = box->frameGeometry().size();
        s.button_inside_expanded = inside(box);
        seen = s;
        // Ends the modal loop. Without it the box would wait for a user.
        box->accept();
    });
    // Started before the export, so that it is already running when the box opens.
    probe.start(10);
    window.export_(missing, dir / "out");
    settle(window);

    ASSERT_TRUE(seen.has_value()) << "no message box";
    for (const QSize size : {seen->size, seen->expanded}) {
        EXPECT_LE(size.width(), 1920);
        EXPECT_LE(size.height(), 1080);
    }
    EXPECT_TRUE(seen->button_inside);
    EXPECT_TRUE(seen->button_inside_expanded);
    // Guards the expanded checks: had the click done nothing, both sizes would be equal and those
    // checks would prove nothing new.
    EXPECT_GT(seen->expanded.height(), seen->size.height()) << "the details showed";
    const QStringList shown = seen->text.split(QLatin1Char('\n'));
    // The visible text is cut to MESSAGE_BOX_LINES lines, and one more says how many were left out
    // of the 121.
    ASSERT_EQ(shown.size(), MESSAGE_BOX_LINES + 1);
    EXPECT_EQ(shown.last(), QStringLiteral("\u2026 and %1 more").arg(121 - MESSAGE_BOX_LINES));
    EXPECT_TRUE(
        seen->text.startsWith(QStringLiteral("Exported 0 file(s).\nmissing_photo_number_0.png: ")));
    const QStringList all = seen->details.split(QLatin1Char('\n'));
    // The details repeat the whole text, summary line included, so nothing that was cut is lost.
    ASSERT_EQ(all.size(), 121);
    EXPECT_EQ(all[0], QStringLiteral("Exported 0 file(s)."));
    EXPECT_TRUE(all[120].startsWith(QStringLiteral("missing_photo_number_119.png: ")));

    // A short text shows whole, without details.
    const std::unique_ptr<QMessageBox> box =
        information_box(nullptr, QStringLiteral("Export"), QStringLiteral("a\nb"));
    EXPECT_EQ(box->text(), QStringLiteral("a\nb"));
    EXPECT_TRUE(box->detailedText().isEmpty());
}

TEST_F(ExportFlow, NothingToExportAndACancelledFolder)
{
    // With no photo open this entry does nothing at all, whereas the one for all photos explains
    // itself in the status bar.
    trigger(QStringLiteral("Export current photo..."));
    EXPECT_TRUE(script->captions.isEmpty());
    EXPECT_TRUE(messages().isEmpty());
    trigger(QStringLiteral("Export all photos..."));
    EXPECT_TRUE(script->captions.isEmpty()) << "no folder is asked for";
    EXPECT_EQ(messages(), QStringList({"Open a photo first."}));

    window.add_photos({write_photo(dir / "a.png", RED)});
    settle(window);
    status.clear();
    export_via(QStringLiteral("Export current photo..."), fs::path()); // cancelled
    EXPECT_EQ(script->captions, QStringList({"Export to folder"}));
    EXPECT_TRUE(messages().isEmpty());
    // Cancelling wrote nothing: the folder holds just the source.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>({"a.png"}));

    // Called directly with no photos: an empty run.
    window.export_({}, dir.path());
    settle(window);
    // The opening text comes even with nothing to do. No photo is finished, so the closing one
    // follows directly.
    EXPECT_EQ(messages(), QStringList({"Exporting 0/0", "Exported 0 file(s)."}));
    EXPECT_TRUE(script->messages.empty());
}

TEST_F(ExportFlow, AnExportKeepsItsValuesAndQueuesBehindTheOneBefore)
{
    const fs::path source = write_photo(dir / "src" / "x.png", RED);
    window.add_photos({source});
    settle(window);
    // Atomic because the gate runs on the pool's thread while the test sets the flag from this
    // one.
    std::atomic<bool> open = false, ended = false;
    window.export_pool->start(new Gate(open, ended)); // holds the one export thread

    // Both exports are requested while the thread is held, and look, strength and format change
    // between them. The first can only come out as an inverted JPEG if its values were taken at
    // the call and not when it ran.
    window.select_look(FixtureCatalog::INVERT);
    const fs::path first = dir / "first", second = dir / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    window.export_({source}, first);
    window.select_look(FixtureCatalog::SWAP);
    window.strength->setValue(0);
    window.format_combo->setCurrentText(QStringLiteral("PNG"));
    window.export_({source}, second);
    // Cleared after both calls and before the gate opens, so each text compared below was shown
    // once the queue could move.
    status.clear();
    open = true;
    settle(window);

    EXPECT_EQ(names_in(first), std::set<std::string>({"x_Deep_Invert.jpg"}));
    EXPECT_TRUE(near(colour_of(open_photo(first / "x_Deep_Invert.jpg")), inverted(RED), 3));
    EXPECT_EQ(names_in(second), std::set<std::string>({"x_Swap.png"}));
    // At strength 0 the pixels stay red, though the name still carries the look.
    EXPECT_TRUE(near(colour_of(open_photo(second / "x_Swap.png")), RED));
    // Each run says it has begun when it leaves the queue, after the run before has ended.
    EXPECT_EQ(messages(), QStringList({"Exporting 0/1", "Exporting 1/1", "Exported 1 file(s).",
                                       "Exporting 0/1", "Exporting 1/1", "Exported 1 file(s)."}));
}

TEST_F(ExportFlow, ALookWithoutATableWritesNothingAndSaysWhy)
{
    const fs::path source = write_photo(dir / "src" / "x.png", RED);
    window.add_photos({source});
    settle(window);
    window.select_look(FixtureCatalog::BROKEN);
    settle(window); // the render has said it already
    // Takes the render's own message off the bar. It comes before the spy is cleared because it
    // emits a change too.
    window.statusBar()->clearMessage();
    status.clear();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    export_via(QStringLiteral("Export current photo..."), out);
    EXPECT_TRUE(names_in(out).empty());
    // A look that cannot be applied ends the run before any photo is finished: there is no
    // "Exporting 1/1" and no count of files.
    ASSERT_EQ(messages().size(), 2);
    EXPECT_EQ(messages()[0], QStringLiteral("Exporting 0/1"));
    EXPECT_TRUE(messages()[1].startsWith(QStringLiteral("Cannot apply look: broken.cube: ")));
    // The reason concerns the look and not single photos, so it goes to the status bar without a
    // box.
    EXPECT_TRUE(script->messages.empty());
}

} // namespace
