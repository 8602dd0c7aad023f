// The photo list: opening files and folders through the File menu (dialogs scripted), which
// paths count as one photo, loading in the background, the current photo and its preview.

#include <pmr_app_tintara/main_window.h>

#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/preview_widget.h>

#include <pmr_0/errors.h>

#include "image_fixtures.h"
#include "testing/log_capture.h"
#include "window_fixtures.h"

#include <QAction>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace pmr_app_tintara;
using namespace pmr_app_tintara::test;
namespace fs = std::filesystem;

const QColor RED(255, 0, 0);
const QColor GREEN(0, 255, 0);
const QColor BLUE(0, 0, 255);

class PhotoList : public ::testing::Test
{
protected:
    PhotoList()
        : window(catalog.packs, [this] {
            auto [s, d] = ScriptedDialogs::make();
            script = s;
            return d;
        }())
    {}

    void trigger(const QString &entry) { trigger_menu_entry(window, entry); }

    void open_files(const std::vector<fs::path> &files)
    {
        QStringList names;
        for (const fs::path &file : files)
            names.append(text_of(file));
        script->file_answers.push_back(names);
        trigger(QStringLiteral("Open photos..."));
    }

    void open_folder(const fs::path &folder)
    {
        script->folder_answers.push_back(text_of(folder));
        trigger(QStringLiteral("Open folder..."));
    }

    QStringList rows() const
    {
        QStringList texts;
        for (int i = 0; i < window.photo_list->count(); ++i)
            texts.append(window.photo_list->item(i)->text());
        return texts;
    }

    QImage row_icon(int row) const
    {
        return window.photo_list->item(row)->icon().pixmap(64, 64).toImage();
    }

    QColor shown_colour() const
    {
        return window.preview->before ? centre_colour(*window.preview->before) : QColor();
    }

    FixtureCatalog catalog;
    pmr_testing::TempDir dir;
    std::shared_ptr<ScriptedDialogs> script;
    MainWindow window;
};

TEST_F(PhotoList, OpenedPhotosListInOrderAndTheFirstBecomesCurrentAtOnce)
{
    const fs::path c = write_photo(dir / "c.png", RED);
    const fs::path a = write_photo(dir / "a.jpg", GREEN);
    const fs::path b = write_photo(dir / "b.png", BLUE, 100, 200);
    open_files({c, a, b});

    EXPECT_EQ(script->captions,
              QStringList({"Open photos|Photos (*.jpg *.jpeg *.png *.tif *.tiff)"}));
    EXPECT_EQ(rows(), QStringList({"c.png", "a.jpg", "b.png"}));
    EXPECT_EQ(window.paths, std::vector<fs::path>({c, a, b}));
    EXPECT_EQ(window.photo_list->currentRow(), 0);
    EXPECT_EQ(window.current, c);
    // Nothing is shown before its load completes.
    EXPECT_FALSE(window.preview->before.has_value());
    EXPECT_TRUE(window.photo_list->item(0)->icon().isNull());

    settle(window);
    EXPECT_EQ(window.previews.size(), 3);
    EXPECT_TRUE(near(shown_colour(), RED));
    EXPECT_EQ(window.preview->before->size(), QSize(200, 100));
    const struct
    {
        QColor colour;
        QSize size;
    } icons[] = {{RED, {64, 32}}, {GREEN, {64, 32}}, {BLUE, {32, 64}}};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(row_icon(row).size(), icons[row].size) << row;
        EXPECT_TRUE(near(centre_colour(row_icon(row)), icons[row].colour, 3)) << row;
    }
    EXPECT_EQ(window.thumb_token, 1);
    EXPECT_EQ(window.render_token, 1);

    // More photos while one is current: appended, loaded, and the current photo stays.
    const fs::path d = write_photo(dir / "d.png", GREEN);
    open_files({d});
    settle(window);
    EXPECT_EQ(rows().last(), QStringLiteral("d.png"));
    EXPECT_EQ(window.current, c);
    EXPECT_TRUE(near(shown_colour(), RED));
    EXPECT_FALSE(window.photo_list->item(3)->icon().isNull());
    EXPECT_EQ(window.thumb_token, 1);
}

TEST_F(PhotoList, NonPhotosAndPhotosOpenAlreadyAreSkipped)
{
    const fs::path a = write_photo(dir / "a.jpg", RED);
    const fs::path upper = write_photo(dir / "IMG_1.JPG", GREEN);
    dir.write("notes.txt", "not a photo");
    write_photo(dir / "z.png", BLUE);
    write_photo(dir / "B.png", BLUE);
    write_photo(dir / "C.tif", BLUE);
    write_photo(dir / "sub" / "d.png", BLUE);
    fs::create_directories(dir / "folder.png");

    const fs::path d = dir.path();
    open_files({a, d / "notes.txt", upper, d / "." / "a.jpg", fs::path(d.string() + "//a.jpg")});
    EXPECT_EQ(rows(), QStringList({"a.jpg", "IMG_1.JPG"}));

    // The folder's photos, sorted without regard to case; subfolders are not searched.
    open_folder(d);
    EXPECT_EQ(rows(), QStringList({"a.jpg", "IMG_1.JPG", "B.png", "C.tif", "z.png"}));
    // Opening it again adds nothing.
    open_folder(d);
    EXPECT_EQ(rows().size(), 5);
    settle(window);
    EXPECT_EQ(window.previews.size(), 5);
    EXPECT_EQ(window.current, a);
}

// A photo is open once, however it is reached: its folder opened through a symbolic link adds
// nothing, and Export all finds no clash. Names that differ in letter case stay two photos.
TEST_F(PhotoList, AFolderOpenedThroughALinkListsEachPhotoOnce)
{
    write_photo(dir / "photos" / "a.png", RED);
    write_photo(dir / "photos" / "B.png", GREEN);
    write_photo(dir / "photos" / "b.png", BLUE);
    fs::create_directory_symlink(dir / "photos", dir / "link");
    open_folder(dir / "photos");
    open_folder(dir / "link");
    open_files({dir / "link" / "a.png"});
    EXPECT_EQ(rows(), QStringList({"a.png", "B.png", "b.png"}));
    settle(window);

    fs::create_directory(dir / "out");
    window.format_combo->setCurrentText(QStringLiteral("PNG"));
    window.export_(window.paths, dir / "out");
    settle(window);
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("Exported 3 file(s)."));
    EXPECT_TRUE(script->messages.empty());
}

TEST_F(PhotoList, EmptyAnswersAndFoldersChangeNothing)
{
    pmr_testing::TempDir only_sub;
    write_photo(only_sub / "sub" / "a.png", RED);
    open_files({});                   // cancelled
    open_folder(fs::path());          // cancelled
    open_folder(only_sub.path());     // photos only in a subfolder
    open_folder(dir / "no" / "such"); // cannot be listed: the command ends quietly
    EXPECT_EQ(window.photo_list->count(), 0);
    EXPECT_FALSE(window.current.has_value());
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty());
    EXPECT_EQ(script->captions.size(), 4);
    EXPECT_EQ(script->captions.last(), QStringLiteral("Open folder"));
}

// The text of a photo that cannot be opened, as the load task words it: the error without the
// path, which the text names already.
QString cannot_open(const fs::path &path)
{
    try {
        open_preview(path, PREVIEW_MAX_SIDE);
    } catch (const pmr_0::Error &e) {
        const QString quoted = QLatin1Char('\'') + text_of(path) + QLatin1Char('\'');
        return QStringLiteral("Cannot open ") + text_of(path.filename()) + QStringLiteral(": ") +
               QString::fromStdString(e.what())
                   .remove(QStringLiteral(": ") + quoted)
                   .remove(QLatin1Char(' ') + quoted);
    }
    ADD_FAILURE() << path << " opens";
    return {};
}

// After Open folder, the error of a photo that cannot be opened is its row's and goes from the
// status bar once the first photo shows; it names the file once.
TEST_F(PhotoList, AnotherPhotosLoadErrorDoesNotStayOverThePhotoShown)
{
    write_photo(dir / "a.png", RED);
    const fs::path notes = dir.write("notes.jpg", "not a photo");
    open_folder(dir.path());
    settle(window);
    EXPECT_TRUE(near(shown_colour(), RED));
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty())
        << window.statusBar()->currentMessage().toStdString();
    EXPECT_EQ(window.photo_list->item(1)->toolTip(),
              QStringLiteral("Cannot open notes.jpg: not a recognised image file"));
    window.photo_list->setCurrentRow(1);
    EXPECT_EQ(window.statusBar()->currentMessage(), cannot_open(notes));
}

TEST_F(PhotoList, EveryBrokenRowShowsItsErrorAndChoosingItShowsNoOtherPhoto)
{
    const fs::path good = write_photo(dir / "good.png", RED);
    const fs::path garbage = dir.write("garbage.jpg", "this is no JPEG");
    const fs::path empty = dir.write("empty.png", "");
    const fs::path missing = dir / "missing.tif";
    open_files({good, garbage, empty, missing});
    settle(window);
    EXPECT_TRUE(window.photo_list->item(0)->toolTip().isEmpty());
    const fs::path broken[] = {garbage, empty, missing};
    for (int row = 1; row <= 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(window.photo_list->item(row)->toolTip(), cannot_open(broken[row - 1]));
        EXPECT_FALSE(window.photo_list->item(row)->icon().isNull());
    }
    EXPECT_FALSE(window.previews.contains(photo_identity(garbage)));

    // Chosen: the preview empties and the status bar names this photo's error.
    window.select_look(FixtureCatalog::INVERT);
    const int render = window.render_token, run = window.thumb_token;
    window.photo_list->setCurrentRow(1);
    EXPECT_EQ(window.current, garbage);
    EXPECT_FALSE(window.preview->before.has_value());
    EXPECT_FALSE(window.preview->after.has_value());
    EXPECT_EQ(window.statusBar()->currentMessage(), cannot_open(garbage));
    EXPECT_TRUE(window.thumbs.empty());
    for (const auto &[key, item] : window.look_items)
        EXPECT_TRUE(item->icon(0).isNull()) << key.toStdString();
    // What was still on its way for the photo before arrives too late to show.
    QImage late(8, 8, QImage::Format_RGB888);
    late.fill(Qt::green);
    Q_EMIT window.hub->rendered(render, late);
    Q_EMIT window.hub->look_thumb(run, FixtureCatalog::INVERT, late);
    EXPECT_FALSE(window.preview->after.has_value());
    EXPECT_TRUE(window.thumbs.empty());
    window.photo_list->setCurrentRow(3);
    EXPECT_EQ(window.statusBar()->currentMessage(), cannot_open(missing));

    // Back to the good photo: it shows again.
    window.photo_list->setCurrentRow(0);
    settle(window);
    EXPECT_TRUE(near(shown_colour(), RED));
    EXPECT_TRUE(near(centre_colour(*window.preview->after), inverted(RED)));
}

TEST_F(PhotoList, AGoodPhotoShownClearsALoadErrorButNoOtherMessage)
{
    const fs::path one = write_photo(dir / "one.png", RED);
    const fs::path broken = dir.write("broken.jpg", "this is no JPEG");
    const fs::path two = write_photo(dir / "two.png", BLUE);
    open_files({one, broken, two});
    settle(window);

    window.photo_list->setCurrentRow(1);
    ASSERT_EQ(window.statusBar()->currentMessage(), cannot_open(broken));
    window.photo_list->setCurrentRow(2);
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty());
    window.photo_list->setCurrentRow(1);
    EXPECT_EQ(window.statusBar()->currentMessage(), cannot_open(broken));
    window.photo_list->setCurrentRow(0);
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty());

    // Shown once its load completes: the error said meanwhile goes then.
    const fs::path three = write_photo(dir / "three.png", GREEN);
    open_files({three});
    window.photo_list->setCurrentRow(1);
    window.photo_list->setCurrentRow(3);
    EXPECT_EQ(window.statusBar()->currentMessage(), cannot_open(broken));
    settle(window);
    EXPECT_TRUE(near(shown_colour(), GREEN));
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty());

    // An export's message and a look's stay.
    const fs::path out = dir / "out";
    fs::create_directory(out);
    window.export_({one}, out);
    settle(window);
    window.photo_list->setCurrentRow(0);
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("Exported 1 file(s)."));
    window.statusBar()->showMessage(QStringLiteral("Cannot apply look: x.cube: broken"));
    window.photo_list->setCurrentRow(2);
    EXPECT_EQ(window.statusBar()->currentMessage(),
              QStringLiteral("Cannot apply look: x.cube: broken"));
}

// What the process writes to its standard error while it lives (the descriptor itself, so that
// C libraries' output is caught too).
class StderrCapture
{
public:
    explicit StderrCapture(const fs::path &file)
        : _file(file)
    {
        std::fflush(stderr);
        _saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { text(); }

    std::string text()
    {
        if (_saved >= 0) {
            std::fflush(stderr);
            ::dup2(_saved, 2);
            ::close(_saved);
            _saved = -1;
        }
        return pmr_fixtures::read_bytes(_file);
    }

private:
    fs::path _file;
    int _saved = -1;
};

// The image library's own complaints about broken photos (a tile that failed, data that ran
// short) name no file and repeat what the rows say: they go to the log, as information.
TEST_F(PhotoList, BrokenPhotosPutNothingOfTheImageLibraryOnStandardError)
{
    pmr_testing::TempDir folder;
    // Large enough to be shrunk while decoded, where the decoder's rows pass through a cache.
    const QByteArray jpeg = pmr_fixtures::encoded(
        pmr_fixtures::to_qimage(*pmr_fixtures::random_image(2000, 1400, 5)), "jpeg", 90);
    for (const int percent : {20, 50, 80})
        pmr_fixtures::write_bytes(folder / ("cut" + std::to_string(percent) + ".jpg"),
                                  jpeg.left(jpeg.size() * percent / 100));
    const QByteArray png = pmr_fixtures::encoded(
        pmr_fixtures::to_qimage(*pmr_fixtures::random_image(2000, 1400, 6)), "png");
    pmr_fixtures::write_bytes(folder / "cut.png", png.left(png.size() / 2));
    write_photo(folder / "good.png", RED);

    pmr_testing::LogCapture log({QStringLiteral("pmr_app_tintara.image_file.info")});
    std::string printed;
    {
        StderrCapture err(dir / "stderr.txt");
        open_folder(folder.path());
        settle(window);
        printed = err.text();
    }
    EXPECT_EQ(window.photo_list->count(), 5);
    EXPECT_EQ(window.previews.size(), 1);
    EXPECT_EQ(printed.find("VIPS"), std::string::npos) << printed;
    // Where the log's rules let them show.
    const QStringList logged = log.messages(QStringLiteral("pmr_app_tintara.image_file"));
    EXPECT_FALSE(logged.isEmpty());
    for (const QString &line : logged)
        EXPECT_TRUE(line.startsWith(QStringLiteral("VIPS: "))) << line.toStdString();
}

TEST_F(PhotoList, APhotoThatFailsWhileChosenEmptiesThePreview)
{
    open_files({write_photo(dir / "good.png", RED)});
    settle(window);
    // Its load waits behind three held pool threads, so it is chosen before it fails.
    std::atomic<bool> open = false;
    std::atomic<bool> ended[3] = {false, false, false};
    for (std::atomic<bool> &end : ended)
        window.pool->start(new Gate(open, end));
    const fs::path broken = dir.write("broken.jpg", "this is no JPEG");
    open_files({broken});
    window.photo_list->setCurrentRow(1);
    EXPECT_TRUE(near(shown_colour(), RED)) << "still loading: the photo before stays";
    open = true;
    settle(window);
    EXPECT_FALSE(window.preview->before.has_value());
    EXPECT_FALSE(window.preview->after.has_value());
    EXPECT_EQ(window.photo_list->item(1)->toolTip(), cannot_open(broken));
    EXPECT_EQ(window.statusBar()->currentMessage(), cannot_open(broken));
}

TEST_F(PhotoList, SwitchingShowsCachedPreviewsAndWaitsForLoadingOnes)
{
    const fs::path red = write_photo(dir / "red.png", RED);
    const fs::path blue = write_photo(dir / "blue.png", BLUE);
    open_files({red, blue});
    settle(window);
    window.select_look(FixtureCatalog::INVERT);
    settle(window);

    // A loaded photo shows at once, with a new thumbnail run and render; the file is not read.
    fs::remove(red);
    window.photo_list->setCurrentRow(1);
    EXPECT_TRUE(near(shown_colour(), BLUE));
    EXPECT_EQ(window.thumb_token, 2);
    settle(window);
    EXPECT_TRUE(near(centre_colour(*window.preview->after), inverted(BLUE)));
    EXPECT_TRUE(near(centre_colour(window.thumbs.at(FixtureCatalog::INVERT)), inverted(BLUE)));
    window.photo_list->setCurrentRow(0);
    EXPECT_TRUE(near(shown_colour(), RED));
    settle(window);
    EXPECT_TRUE(near(centre_colour(*window.preview->after), inverted(RED)));

    // A photo still loading: the preview keeps the previous photo until the load completes.
    const fs::path green = write_photo(dir / "green.png", GREEN);
    open_files({green});
    window.photo_list->setCurrentRow(2);
    EXPECT_EQ(window.current, green);
    EXPECT_TRUE(near(shown_colour(), RED));
    EXPECT_TRUE(window.thumbs.empty());
    settle(window);
    EXPECT_TRUE(near(shown_colour(), GREEN));
    EXPECT_TRUE(near(centre_colour(*window.preview->after), inverted(GREEN)));
}

TEST_F(PhotoList, NamesThatAreNoUtf8OpenListShowAndExportLikeAnyOther)
{
    const fs::path a = write_photo(dir / "a.jpg", RED);
    const fs::path cafe = write_photo(dir / "caf\xe9.png", GREEN); // Latin-1 "café"
    const fs::path z = write_photo(dir / "z.jpg", BLUE);
    open_folder(dir.path());
    EXPECT_EQ(window.paths, std::vector<fs::path>({a, cafe, z}));
    EXPECT_EQ(rows(), QStringList({"a.jpg", QStringLiteral("caf\uFFFD.png"), "z.jpg"}));
    settle(window);
    EXPECT_EQ(window.previews.size(), 3);
    EXPECT_TRUE(window.statusBar()->currentMessage().isEmpty())
        << window.statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(near(centre_colour(row_icon(1)), GREEN, 3));

    window.photo_list->setCurrentRow(1);
    EXPECT_TRUE(near(shown_colour(), GREEN));
    window.select_look(FixtureCatalog::INVERT);
    settle(window);
    EXPECT_TRUE(near(centre_colour(*window.preview->after), inverted(GREEN)));

    const fs::path out = dir / "out";
    fs::create_directory(out);
    window.export_(window.paths, out);
    settle(window);
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("Exported 3 file(s)."));
    EXPECT_TRUE(fs::is_regular_file(out / "caf\xe9_Deep_Invert.jpg"));
}

#ifndef Q_OS_WIN
// Names that only a file system that tells letter case apart, and takes "\" as a character,
// holds side by side: each is a photo of its own, in the list, the previews and the export.
TEST_F(PhotoList, NamesDifferingInCaseOrHoldingABackslashAreDistinctPhotos)
{
    const struct
    {
        const char *what;
        std::vector<std::pair<std::string, QColor>> files; // in the folder, and in its "sub"
        std::vector<std::string> also_opened;              // by the file dialog afterwards
        QStringList rows;
        std::map<std::string, QColor> written; // name: the source's colour
        QStringList errors;                    // beginnings of the message box's lines
    } cases[] = {
        {"case pair",
         {{"WOOD.jpg", RED}, {"wood.JPG", BLUE}},
         {},
         {"WOOD.jpg", "wood.JPG"},
         {{"WOOD_Deep_Invert.jpg", RED}, {"wood_Deep_Invert.jpg", BLUE}},
         {}},
        // The stems are equal, so are the names of their exports: the second is refused aloud.
        {"the program's own pair",
         {{"IMG_0001.JPG", RED}, {"IMG_0001.jpg", BLUE}},
         {},
         {"IMG_0001.JPG", "IMG_0001.jpg"},
         {{"IMG_0001_Deep_Invert.jpg", RED}},
         {"IMG_0001.jpg: another photo of this export was already written as "
          "IMG_0001_Deep_Invert.jpg"}},
        {"backslash",
         {{"sub\\b.jpg", RED}, {"sub/b.jpg", BLUE}},
         {"sub/b.jpg"},
         {"sub\\b.jpg", "b.jpg"},
         {{"sub\\b_Deep_Invert.jpg", RED}, {"b_Deep_Invert.jpg", BLUE}},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pmr_testing::TempDir photos;
        pmr_testing::TempDir out;
        auto [s, d] = ScriptedDialogs::make();
        MainWindow fresh(catalog.packs, d);
        for (const auto &[name, colour] : c.files)
            write_photo(photos / name, colour);
        s->folder_answers.push_back(text_of(photos.path()));
        trigger_menu_entry(fresh, QStringLiteral("Open folder..."));
        QStringList opened;
        for (const std::string &name : c.also_opened)
            opened.append(text_of(photos / name));
        s->file_answers.push_back(opened);
        trigger_menu_entry(fresh, QStringLiteral("Open photos..."));
        settle(fresh);

        QStringList shown;
        for (int i = 0; i < fresh.photo_list->count(); ++i)
            shown.append(fresh.photo_list->item(i)->text());
        EXPECT_EQ(shown, c.rows);
        ASSERT_EQ(fresh.previews.size(), c.rows.size());
        // Each row shows its own photo.
        for (int row = 0; row < int(c.rows.size()); ++row) {
            fresh.photo_list->setCurrentRow(row);
            const QColor own = row == 0 ? RED : BLUE;
            EXPECT_TRUE(near(centre_colour(*fresh.preview->before), own)) << row;
        }

        fresh.select_look(FixtureCatalog::INVERT);
        s->folder_answers.push_back(text_of(out.path()));
        trigger_menu_entry(fresh, QStringLiteral("Export all photos..."));
        settle(fresh);
        std::map<std::string, QColor> written;
        for (const auto &entry : fs::directory_iterator(out.path()))
            written[entry.path().filename().string()] =
                centre_colour(to_qimage(*open_photo(entry.path()).image));
        EXPECT_EQ(written.size(), c.written.size());
        for (const auto &[name, colour] : c.written)
            EXPECT_TRUE(written.count(name) && near(written[name], inverted(colour), 3)) << name;
        QStringList errors;
        if (!s->messages.empty())
            errors = s->messages.back().second.split(QLatin1Char('\n')).mid(1);
        ASSERT_EQ(errors.size(), c.errors.size());
        for (int i = 0; i < errors.size(); ++i)
            EXPECT_TRUE(errors[i].startsWith(c.errors[i])) << errors[i].toStdString();
    }
}
#endif

TEST(PhotoIdentity, PathsCompareAsTheFileSystemNamesFiles)
{
#ifdef Q_OS_WIN
    const bool windows = true;
#else
    const bool windows = false;
#endif
    const struct
    {
        std::string a, b;
        bool same;
    } cases[] = {
        {"/p/./a.jpg", "/p/a.jpg", true},
        {"/p//a.jpg", "/p/a.jpg", true},
        {"/p/a.jpg/", "/p/a.jpg", true},
        {"/p/a.jpg", "/q/a.jpg", false},
        {"/p/a.jpg", "p/a.jpg", false},
        {"/p/../a.jpg", "/a.jpg", false}, // ".." may leave a link
        {"/p/IMG_1.jpg", "/p/img_1.JPG", windows},
        {"/p/a\\b.jpg", "/p/a/b.jpg", windows},
        {"C:\\p\\a.jpg", "c:/P/a.jpg", windows},
    };
    for (const auto &c : cases)
        EXPECT_EQ(photo_identity(c.a) == photo_identity(c.b), c.same) << c.a << " " << c.b;
}

} // namespace
