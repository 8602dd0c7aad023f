/*
 * These tests render a small two-colour widget through pmr_dui::screenshot and read the result
 * back from disk: its name, mode bits, size and single pixels. One path lets the function choose a
 * file in the temp folder, another names the file, and a null widget falls back to the
 * application's "frame" property. That property is shared by the whole process, so the test that
 * sets it also clears it. The last test calls the file-creating helper directly on names that are
 * already taken.
 */
#include <pmr_dui/screenshot.h>

#include <pmr_0/errors.h>

#include "testing/temp_dir.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace {

// A 20 x 10 widget filled with one colour and a 5 x 5 child of another at (10, 2).
struct Painted
{
    Painted()
    {
        paint(top, Qt::red);
        top.setFixedSize(20, 10);
        paint(child, Qt::blue);
        child.setGeometry(10, 2, 5, 5);
    }
    static void paint(QWidget &w, QColor colour)
    {
        QPalette palette = w.palette();
        palette.setColor(QPalette::Window, colour);
        w.setPalette(palette);
        w.setAutoFillBackground(true);
    }
    QWidget top;
    // Declared after top so that it is destroyed first and leaves its parent's child list. In the
    // other order top would delete a member object.
    QWidget child{&top};
};

unsigned mode_of(const QString &path)
{
    struct stat info
    {};
    // lstat reports on a link itself and not on its target. The mask then drops the file type
    // bits, so a plain private file gives exactly 0600.
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    return info.st_mode & 07777;
}

// Removes the files written into the temporary folder.
struct Written
{
    // Runs on a failed ASSERT too, which returns from the test early.
    ~Written()
    {
        for (const QString &path : paths)
            QFile::remove(path);
    }
    QStringList paths;
};

TEST(Screenshot, NewFileInTheTempFolderHoldsTheWidgetsPixelsForItsOwnerOnly)
{
    Painted w;
    Written written;
    // Both paths are recorded before any check. The second call exists only to show that the names
    // differ.
    written.paths << pmr_dui::screenshot(&w.top) << pmr_dui::screenshot(&w.top);
    const QString &path = written.paths[0];
    EXPECT_NE(written.paths[0], written.paths[1]);

    const QFileInfo info(path);
    EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(
        QRegularExpression("^pmr_screenshot_[0-9a-f]{32}\\.png$").match(info.fileName()).hasMatch())
        << info.fileName().toStdString();
    EXPECT_EQ(mode_of(path), 0600u);

    QImage image(path, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(20, 10));
    // The child covers x 10 to 14 and y 2 to 6, so (2, 2) lies outside it and (12, 4) inside.
    EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(12, 4), QColor(Qt::blue)); // children are rendered too
}

TEST(Screenshot, GivenPathIsWrittenExactlyThereAndReplacesAnExistingFile)
{
    Painted w;
    pmr_testing::TempDir tmp;
    const QString path = QString::fromStdString(tmp.write("shot.png", "old bytes").string());
    EXPECT_EQ(pmr_dui::screenshot(&w.top, path), path);
    QImage image(path, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(20, 10));

    const QString fresh = QString::fromStdString((tmp / "fresh.png").string());
    EXPECT_EQ(pmr_dui::screenshot(&w.top, fresh), fresh);
    EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(Screenshot, WidgetDefaultsToTheApplicationsFrame)
{
    Painted w;
    pmr_testing::TempDir tmp;
    const QString path = QString::fromStdString((tmp / "frame.png").string());

    // Clears whatever the property held, so that the null widget really has nothing to fall back
    // to.
    qApp->setProperty("frame", QVariant());
    try {
        pmr_dui::screenshot(nullptr, path);
        FAIL() << "no error";
    } catch (const pmr_0::ValueError &error) {
        EXPECT_STREQ(error.what(), "no widget given and no app.frame available");
    }
    EXPECT_FALSE(QFileInfo::exists(path));

    qApp->setProperty("frame", QVariant::fromValue<QObject *>(&w.top));
    EXPECT_EQ(pmr_dui::screenshot(nullptr, path), path);
    // Cleared before w goes out of scope, as the property would otherwise keep a dangling pointer.
    qApp->setProperty("frame", QVariant());
    EXPECT_EQ(QImage(path, "PNG").pixelColor(1, 1), QColor(Qt::red));
}

TEST(Screenshot, FileThatCannotBeOpenedIsAnIoErrorAndLeavesTheDiskAlone)
{
    Painted w;
    pmr_testing::TempDir tmp;
    const QString path = QString::fromStdString((tmp / "missing" / "shot.png").string());
    EXPECT_THROW(pmr_dui::screenshot(&w.top, path), pmr_0::IoError);
    // The missing parent folder must not be created as a side effect of the failed call.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath()));
}

TEST(Screenshot, PrivateFileIsNeverCreatedThroughAPlantedLinkOrOverAFile)
{
    pmr_testing::TempDir tmp;
    const auto target = tmp.write("target.txt", "keep");
    std::filesystem::create_symlink(target, tmp / "planted.png");
    tmp.write("present.png", "keep");

    for (const char *name : {"planted.png", "present.png"}) {
        SCOPED_TRACE(name);
        QFile file(QString::fromStdString((tmp / name).string()));
        EXPECT_FALSE(pmr_dui::detail::create_private_file(file));
    }
    // Reading through the real target shows that the link was not followed and truncated.
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    std::ifstream present(tmp / "present.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(present), {}), "keep");
}

} // namespace
