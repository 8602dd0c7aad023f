/*
 * These tests check how a SplitterLayoutStore keeps two values in an INI section named after it:
 * the visibility flags as a text of 0s and 1s, and the splitter state as a byte array. Some start
 * from handwritten INI text and check what is read, others save and compare the file's exact text
 * or read it through a new store. A stored value that does not fit is reported as nullopt, each of
 * the two on its own. Stores on the same path share Qt's cache while one of them lives, so the
 * lifetimes of the stores matter.
 */
#include <pmr_dui/splitter_layout_store.h>

#include "testing/temp_dir.h"

#include <pmr_0/utf8_paths.h>

#include <QSplitter>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using pmr_dui::SplitterLayoutStore;
using pmr_testing::read_text;
using pmr_testing::TempDir;

QString qpath(const std::filesystem::path &path)
{
    return pmr_0::qstring_of(path);
}

TEST(SplitterLayoutStore, ReadsWhatAnIniFileHolds)
{
    using Visible = std::optional<QList<bool>>;
    using State = std::optional<QByteArray>;
    struct Case
    {
        const char *ini;
        int count;
        Visible visible;
        State state;
    };
    // count is the number of flags the caller expects, and a text of any other length is refused.
    // An unquoted comma makes Qt read a list instead of a text, and @ByteArray makes it read
    // bytes; visible accepts neither, while the splitter state accepts only bytes. In the row with
    // visible=1 and splitter=abc the flags are still read although the state is refused.
    const Case cases[] = {
        {"", 3, std::nullopt, std::nullopt},
        {"[s]\nvisible=101\nsplitter=@ByteArray(abc)\n", 3, QList<bool>{true, false, true},
         QByteArray("abc")},
        {"[s]\nvisible=101\n", 2, std::nullopt, std::nullopt},             // another length
        {"[s]\nvisible=000\n", 3, std::nullopt, std::nullopt},             // nothing visible
        {"[s]\nvisible=1x1\n", 3, std::nullopt, std::nullopt},             // another character
        {"[s]\nvisible=1,0,1\n", 3, std::nullopt, std::nullopt},           // a list, no text
        {"[s]\nvisible=@ByteArray(101)\n", 3, std::nullopt, std::nullopt}, // bytes, no text
        {"[s]\nvisible=\n", 0, std::nullopt, std::nullopt},
        {"[s]\nvisible=1\nsplitter=abc\n", 1, QList<bool>{true}, std::nullopt}, // text state
        {"[s]\nsplitter=@ByteArray()\n", 1, std::nullopt, std::nullopt},        // empty state
        {"[other]\nvisible=1\nsplitter=@ByteArray(abc)\n", 1, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini);
        // A new folder for each case gives each a path of its own, so nothing cached for an
        // earlier file can answer for this one.
        TempDir dir;
        const SplitterLayoutStore store(qpath(dir.write("layout.ini", c.ini)), QStringLiteral("s"));
        EXPECT_EQ(store.visible(c.count), c.visible);
        EXPECT_EQ(store.splitter_state(), c.state);
    }
}

TEST(SplitterLayoutStore, SaveWritesBothKeysIntoTheSectionOfTheName)
{
    TempDir dir;
    const QString path = qpath(dir / "layout.ini");
    SplitterLayoutStore(path, QStringLiteral("main")).save({true, false, true}, "abc");
    // The flags true, false, true become 101. The keys stand in alphabetical order, not in the
    // order of save's arguments.
    EXPECT_EQ(read_text(dir / "layout.ini"), "[main]\nsplitter=@ByteArray(abc)\nvisible=101\n");

    const SplitterLayoutStore again(path, QStringLiteral("main"));
    EXPECT_EQ(again.visible(3), (QList<bool>{true, false, true}));
    // Asking for two flags where three are saved gives none, not the first two.
    EXPECT_EQ(again.visible(2), std::nullopt);
    EXPECT_EQ(again.splitter_state(), QByteArray("abc"));
}

TEST(SplitterLayoutStore, AFileThatCannotBeWrittenKeepsTheSavedValuesWhileAStoreOnItLives)
{
    TempDir dir;
    // The file's folder is a file: nothing can be written there.
    const QString path = qpath(dir.write("not_a_folder", "") / "layout.ini");
    auto first = std::make_unique<SplitterLayoutStore>(path, QStringLiteral("main"));
    first->save({true, false}, "abc");
    EXPECT_FALSE(std::filesystem::exists(dir / "not_a_folder" / "layout.ini"));
    EXPECT_EQ(first->visible(2), (QList<bool>{true, false}));
    // Qt keeps one cache per file in a process, shared by the stores on it while one lives.
    auto second = std::make_unique<SplitterLayoutStore>(path, QStringLiteral("main"));
    // The second store was made while the first still lived, so it keeps the shared cache and the
    // unsaved values alive. The temporary store below joins the same cache.
    first.reset();
    EXPECT_EQ(second->visible(2), (QList<bool>{true, false}));
    EXPECT_EQ(SplitterLayoutStore(path, QStringLiteral("main")).splitter_state(), "abc");
    // Once the last is gone, a store reads what the file holds.
    second.reset();
    // No store is left to hold the cache, and the file was never created, so the value is gone.
    EXPECT_EQ(SplitterLayoutStore(path, QStringLiteral("main")).splitter_state(), std::nullopt);
}

TEST(SplitterLayoutStore, ASplitterStateComesBackUnchanged)
{
    QSplitter splitter;
    splitter.addWidget(new QWidget);
    splitter.addWidget(new QWidget);
    splitter.setSizes({120, 340});
    const QByteArray state = splitter.saveState();
    // Makes sure that the state holds a zero byte, which a store treating it as a C string would
    // cut off.
    ASSERT_TRUE(state.contains('\0'));

    TempDir dir;
    const QString path = qpath(dir / "layout.ini");
    SplitterLayoutStore(path, QStringLiteral("s")).save({true, true}, state);
    EXPECT_EQ(SplitterLayoutStore(path, QStringLiteral("s")).splitter_state(), state);
}

TEST(SplitterLayoutStore, TwoNamesShareOneFile)
{
    TempDir dir;
    const QString path = qpath(dir / "layout.ini");
    SplitterLayoutStore a(path, QStringLiteral("a"));
    SplitterLayoutStore b(path, QStringLiteral("b"));
    a.save({true, false}, "state a");
    b.save({false, true, true}, "state b");
    // Both stores are still alive here, so save itself must have brought the text to disk, not a
    // destructor. Saving b also has to leave the section of a in place.
    EXPECT_EQ(read_text(dir / "layout.ini"), "[a]\nsplitter=@ByteArray(state a)\nvisible=10\n\n"
                                             "[b]\nsplitter=@ByteArray(state b)\nvisible=011\n");
    EXPECT_EQ(SplitterLayoutStore(path, QStringLiteral("a")).visible(2),
              (QList<bool>{true, false}));
    EXPECT_EQ(SplitterLayoutStore(path, QStringLiteral("b")).splitter_state(),
              QByteArray("state b"));
}

TEST(SplitterLayoutStore, EmptyValuesReadBackAsNone)
{
    TempDir dir;
    const QString path = qpath(dir / "layout.ini");
    SplitterLayoutStore store(path, QStringLiteral("s"));
    store.save({}, QByteArray());
    EXPECT_EQ(read_text(dir / "layout.ini"), "[s]\nsplitter=@ByteArray()\nvisible=\n");
    // The saved text has length 0 and so matches the count of 0, but without a visible part it
    // still reads as none.
    EXPECT_EQ(store.visible(0), std::nullopt);
    EXPECT_EQ(store.splitter_state(), std::nullopt);
}

} // namespace
