/*
 * Checks how pack folders are read into packs and looks, and how a look turns its cube file into a
 * filter on first use. The index tests write packs below a temporary root, load it and compare
 * ids, titles and keys; one of them loads in a child process, because its input could end the
 * process. The filter tests call lut_filter or check_look on single looks and tell malformed text,
 * unreadable files and other value errors apart. A look keeps a filter once built but not a
 * failure, and the last tests check what two threads get when they ask at the same moment.
 */
#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/cube_lut.h>
#include <pmr_app_tintara/lut_filter.h>

#include "cube_texts.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <latch>
#include <thread>

namespace {

namespace fs = std::filesystem;
using pmr_app_tintara::check_look;
using pmr_app_tintara::CubeError;
using pmr_app_tintara::load_catalog;
using pmr_app_tintara::Look;
using pmr_app_tintara::LutFilter;
using pmr_app_tintara::Pack;
using pmr_testing::TempDir;

// Side 2 is the smallest size lut_filter accepts, so the table has only 2 * 2 * 2 = 8 entries, and
// the pipe test can hand over the whole text with one write.
const std::string GOOD_CUBE = pmr_app_tintara::test::identity_cube(2);

// Keeps order and duplicates, so comparing the result checks the sequence of the packs as well as
// which ones were read.
std::vector<std::string> ids_of(const std::vector<Pack> &packs)
{
    std::vector<std::string> ids;
    for (const Pack &p : packs)
        ids.push_back(p.pack_id);
    return ids;
}

// The outcome of one lut_filter call, made where no exception may leave.
struct FilterResult
{
    std::shared_ptr<const LutFilter> filter;
    std::string cube_error;
    std::string other_error;
};

FilterResult filter_of(const Look &look)
{
    FilterResult result;
    try {
        result.filter = look.lut_filter();
    } catch (const CubeError &e) {
        // This clause has to stay above the general one, which would otherwise take the CubeError
        // and file its text under other_error.
        result.cube_error = e.what();
    } catch (const std::exception &e) {
        result.other_error = e.what();
    }
    return result;
}

TEST(Catalog, PacksInFixedOrderWithTheirLooks)
{
    EXPECT_TRUE(load_catalog(fs::path("/nonexistent/pmr_looks")).empty());

    TempDir root;
    root.write("other/pack.json",
               R"({"title": "Other", "looks": [{"file": "a.cube", "title": "A"}]})");
    root.write("other/a.cube", GOOD_CUBE);
    // The pack in "other" is complete; only its folder name keeps it out, as the catalog looks for
    // fixed ids instead of listing the root.
    EXPECT_TRUE(load_catalog(root.path()).empty());

    // Written last-first; the middle pack is missing.
    root.write(
        "pmr_app_tintara_pack_2/pack.json",
        R"({"looks": [{"file": "b.cube", "title": "B", "extra": 1}], "title": "Two", "x": []})");
    root.write("pmr_app_tintara_pack_2/b.cube", GOOD_CUBE);
    // Five entries give three looks: the missing file and the directory are dropped without
    // costing the pack, and the title 7 is turned into the text "7".
    root.write("free/pack.json", R"({"title": "Free \u00e9t\u00e9", "looks": [
        {"file": "sub/warm.cube", "title": "Warm Light"},
        {"title": "no file here", "file": "missing.cube"},
        {"file": "folder.cube", "title": "a directory"},
        {"file": "cool.cube", "title": 7},
        {"file": "sub/warm.cube", "title": "Warm Again"}]})");
    root.write("free/sub/warm.cube", GOOD_CUBE);
    root.write("free/cool.cube", GOOD_CUBE);
    fs::create_directories(root / "free/folder.cube");

    const std::vector<Pack> packs = load_catalog(root.path());
    ASSERT_EQ(ids_of(packs), (std::vector<std::string>{"free", "pmr_app_tintara_pack_2"}));

    const Pack &free = packs[0];
    EXPECT_EQ(free.title, "Free \xc3\xa9t\xc3\xa9");
    ASSERT_EQ(free.looks.size(), 3u);
    EXPECT_EQ(free.looks[0]->title, "Warm Light");
    EXPECT_EQ(free.looks[0]->pack_id, "free");
    EXPECT_EQ(free.looks[0]->source, root / "free" / "sub/warm.cube");
    // The key joins the pack id and the bare file name, so the folder "sub" shows up in source but
    // not here.
    EXPECT_EQ(free.looks[0]->key(), "free/warm.cube");
    EXPECT_EQ(free.looks[1]->title, "7");
    EXPECT_EQ(free.looks[1]->key(), "free/cool.cube");
    EXPECT_EQ(free.looks[2]->key(), "free/warm.cube"); // listed twice: two looks, one key
    // Compares pointers: the repeated entry gets a Look object of its own, which would also build
    // its own filter.
    EXPECT_NE(free.looks[2], free.looks[0]);

    EXPECT_EQ(packs[1].title, "Two");
    ASSERT_EQ(packs[1].looks.size(), 1u);
    EXPECT_EQ(packs[1].looks[0]->key(), "pmr_app_tintara_pack_2/b.cube");
}

TEST(Catalog, LeavesOutPacksThatCannotBeReadCompletely)
{
    const std::string good_look = R"({"file": "good.cube", "title": "Good"})";
    struct Case
    {
        const char *what;
        std::optional<std::string> index; // no value: no pack.json
    };
    // Three groups: text that is not acceptable JSON, JSON of the wrong shape, and an index that
    // leaves no look. One ill-formed element costs the whole pack even beside a good one, whereas
    // an element whose file is merely missing costs only itself, until none remain.
    const std::vector<Case> cases = {
        {"no index", std::nullopt},
        {"invalid JSON", "{\"title\": \"T\", \"looks\": ["},
        {"top-level array", "[" + good_look + "]"},
        {"byte-order mark", "\xef\xbb\xbf{\"title\": \"T\", \"looks\": [" + good_look + "]}"},
        {"invalid UTF-8", "{\"title\": \"T\xff\", \"looks\": [" + good_look + "]}"},
        {"encoded surrogate", "{\"title\": \"T\xed\xa0\x80\", \"looks\": [" + good_look + "]}"},
        {"no looks", R"({"title": "T"})"},
        {"looks not a list", R"({"title": "T", "looks": "good.cube"})"},
        {"element not an object", R"({"title": "T", "looks": ["good.cube"]})"},
        {"file a number",
         "{\"title\": \"T\", \"looks\": [" + good_look + ", {\"file\": 5, \"title\": \"x\"}]}"},
        {"element without file",
         "{\"title\": \"T\", \"looks\": [" + good_look + ", {\"title\": \"x\"}]}"},
        {"existing file without title", R"({"title": "T", "looks": [{"file": "good.cube"}]})"},
        {"no pack title", "{\"looks\": [" + good_look + "]}"},
        {"empty looks", R"({"title": "T", "looks": []})"},
        {"every file missing", R"({"title": "T", "looks": [{"file": "gone.cube", "title": "G"}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        root.write("free/good.cube", GOOD_CUBE);
        if (c.index)
            root.write("free/pack.json", *c.index);
        // The next pack is always fine: one bad pack never hides another.
        root.write("pmr_app_tintara_pack_1/good.cube", GOOD_CUBE);
        root.write("pmr_app_tintara_pack_1/pack.json",
                   "{\"title\": \"T\", \"looks\": [" + good_look + "]}");
        EXPECT_EQ(ids_of(load_catalog(root.path())),
                  std::vector<std::string>{"pmr_app_tintara_pack_1"});
    }

    TempDir root;
    root.write("free/good.cube", GOOD_CUBE);
    // A directory cannot be read as a file by any user, while removed permission bits would not
    // stop root.
    fs::create_directories(root / "free/pack.json"); // unreadable index
    EXPECT_TRUE(load_catalog(root.path()).empty());
}

// argv: the catalog root. Prints the ids and titles of the packs read.
PMR_CHILD(read_catalog)
{
    // Standard output is the only way the result gets back to the test; a stack overflow during
    // the load ends this child and reaches the parent as a signal.
    for (const Pack &pack : load_catalog(fs::path(argv[0])))
        std::cout << pack.pack_id << " " << pack.title << "\n";
    return 0;
}

// A title that is no string is written back as JSON text, one level at a time: an index nested
// deeply enough would overflow the stack there. Such an index is left out.
TEST(Catalog, LeavesOutIndexesNestedTooDeeply)
{
    TempDir root;
    const std::string look = R"({"file": "good.cube", "title": "Good"})";
    // The brackets balance, so this is well-formed JSON and nothing but its depth of 150000 arrays
    // can be the ground for refusing it.
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    for (const char *id : {"free", "pmr_app_tintara_pack_1", "pmr_app_tintara_pack_2"})
        root.write(std::string(id) + "/good.cube", GOOD_CUBE);
    root.write("free/pack.json", "{\"title\": " + deep + ", \"looks\": [" + look + "]}");
    // Here the depth sits under "x", a key that is otherwise ignored, so the limit covers the
    // whole index and not just the title.
    root.write("pmr_app_tintara_pack_1/pack.json",
               "{\"title\": \"T\", \"x\": " + deep + ", \"looks\": [" + look + "]}");
    // Two levels are still fine: the title comes back as the JSON text [[7]], which shows that the
    // limit does not refuse nesting as such.
    root.write("pmr_app_tintara_pack_2/pack.json", "{\"title\": [[7]], \"looks\": [" + look + "]}");
    const auto child = pmr_testing::run_child("read_catalog", {root.path().string()});
    EXPECT_EQ(child.term_signal, 0);
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, "pmr_app_tintara_pack_2 [[7]]\n");
}

TEST(Catalog, ShippedPacksAreCompleteAndValid)
{
    const std::vector<Pack> packs = load_catalog();
    ASSERT_EQ(ids_of(packs), (std::vector<std::string>{"free", "pmr_app_tintara_pack_1",
                                                       "pmr_app_tintara_pack_2"}));
    for (const Pack &pack : packs) {
        SCOPED_TRACE(pack.pack_id);
        EXPECT_FALSE(pack.title.empty());
        // load_catalog leaves out a look with a missing file without any error, so this lower
        // bound is what notices lost files, once fewer than six remain.
        EXPECT_GE(pack.looks.size(), 6u);
        for (const auto &look : pack.looks) {
            SCOPED_TRACE(look->key());
            EXPECT_FALSE(look->title.empty());
            const FilterResult r = filter_of(*look);
            // Has to be an ASSERT, since the next line dereferences the filter.
            ASSERT_TRUE(r.filter) << r.cube_error << r.other_error;
            EXPECT_EQ(r.filter->size(), 33);
        }
    }
}

TEST(Catalog, FilterFailuresByKind)
{
    TempDir dir;
    // Creating a Look does not touch its file; the missing path only matters once lut_filter is
    // called.
    const Look missing("free", "Missing", dir / "missing.cube");
    const Look malformed("free", "Bad", dir.write("bad.cube", "LUT_3D_SIZE 2\n0 0\n"));
    const Look with_bom("free", "Bom", dir.write("bom.cube", "\xef\xbb\xbf" + GOOD_CUBE));
    const Look not_utf8("free", "Latin-1",
                        dir.write("latin.cube", "TITLE \"caf\xe9\"\n" + GOOD_CUBE));
    // One above the largest size, with all 66 * 66 * 66 = 287496 rows present, so that the size is
    // the only thing wrong.
    const Look too_big("free", "Big",
                       dir.write("big.cube", "LUT_3D_SIZE 66\n" +
                                                 pmr_app_tintara::test::zero_lines(66 * 66 * 66)));

    EXPECT_THROW(missing.lut_filter(), pmr_0::IoError);
    EXPECT_EQ(check_look(missing), std::optional<std::string>("No such file or directory"));
    EXPECT_EQ(check_look(malformed), std::optional<std::string>("line 2: expected 3 numbers"));
    EXPECT_EQ(check_look(with_bom), std::optional<std::string>("line 1: expected 3 numbers"));

    // Value errors other than CubeError reach the caller of check_look.
    for (const Look *look : {&not_utf8, &too_big}) {
        SCOPED_TRACE(look->title);
        try {
            check_look(*look);
            ADD_FAILURE() << "no error";
        } catch (const CubeError &e) {
            // CubeError is a ValueError too, so it must be caught first; in the clause below it
            // would pass for the expected error.
            ADD_FAILURE() << "CubeError: " << e.what();
        } catch (const pmr_0::ValueError &e) {
            if (look == &too_big) {
                EXPECT_STREQ(e.what(), "Size should be in [2, 65] range.");
            }
        }
    }
}

TEST(Catalog, FilterIsKeptAfterSuccessAndRetriedAfterFailure)
{
    TempDir dir;
    const fs::path path = dir.write("look.cube", "LUT_3D_SIZE 2\n");
    const Look look("free", "Look", path);

    // The header promises 2 * 2 * 2 = 8 rows and none follow. Asking twice shows that a failed
    // call leaves the look usable and reports the same error again.
    EXPECT_EQ(filter_of(look).cube_error, "expected 8 entries, found 0");
    EXPECT_EQ(filter_of(look).cube_error, "expected 8 entries, found 0");
    dir.write("look.cube", GOOD_CUBE); // repaired
    // The same Look object now succeeds, so the earlier failure was not stored and the file was
    // read anew.
    const auto first = look.lut_filter();
    ASSERT_TRUE(first);
    EXPECT_EQ(check_look(look), std::nullopt);

    dir.write("look.cube", "broken now");
    // Equal pointers mean the stored filter itself is returned; neither the broken text nor,
    // below, the removed file is noticed any more.
    EXPECT_EQ(look.lut_filter(), first);
    fs::remove(path);
    EXPECT_EQ(look.lut_filter(), first);
}

// Runs lut_filter on two threads at once.
std::array<FilterResult, 2> filters_on_two_threads(const Look &look)
{
    std::latch start(2);
    auto call = [&] {
        start.arrive_and_wait();
        return filter_of(look);
    };
    // std::launch::async is required: a deferred call would run inside a.get() and wait at the
    // latch for a second thread that never starts.
    auto a = std::async(std::launch::async, call);
    auto b = std::async(std::launch::async, call);
    return {a.get(), b.get()};
}

TEST(Catalog, FirstUseOnTwoThreadsBuildsOnce)
{
    TempDir dir;
    // A pipe delivers the text to one reader only: a second read would wait for a writer.
    const fs::path fifo = dir / "look.cube";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Look look("free", "Piped", fifo);

    std::atomic<bool> written = false;
    // The open blocks until a reader comes, so the writer needs its own thread; closing then gives
    // the reader its end of file.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            [[maybe_unused]] const auto n = ::write(fd, GOOD_CUBE.data(), GOOD_CUBE.size());
            ::close(fd);
        }
        written = true;
    });
    std::latch start(2);
    auto call = [&] {
        start.arrive_and_wait();
        return filter_of(look);
    };
    auto a = std::async(std::launch::async, call);
    auto b = std::async(std::launch::async, call);

    // A second read would block: give it an empty write side, so the test fails, not hangs.
    bool read_twice = false;
    // One deadline for both futures, so the wait is ten seconds in total. Once it has passed,
    // wait_until returns at once and the sleep below sets the pace of the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto *f : {&a, &b}) {
        while (f->wait_until(deadline) != std::future_status::ready) {
            read_twice = true;
            // With O_NONBLOCK the open fails at once when nobody is reading. If a reader is stuck,
            // opening and closing gives it an empty file, and its call returns.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const FilterResult ra = a.get(), rb = b.get();
    // Nobody read: let the writer finish into an open read side.
    const int drain = written ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // Joining is possible only now: a writer still stuck in its open is released by the read side
    // opened above.
    writer.join();
    if (drain >= 0)
        ::close(drain);

    EXPECT_FALSE(read_twice) << "the file was read twice";
    ASSERT_TRUE(ra.filter) << ra.cube_error << ra.other_error;
    // Both threads must hold the same object, so the one that came second received the first one's
    // filter instead of building an equal one.
    EXPECT_EQ(ra.filter, rb.filter);
}

TEST(Catalog, MalformedFileFailsForEachThread)
{
    TempDir dir;
    const Look look("free", "Bad",
                    dir.write("bad.cube", "LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0 1\n"));
    // Neither thread may come away with an empty result because the other one met the error first:
    // both must see the full message.
    for (const FilterResult &r : filters_on_two_threads(look))
        EXPECT_EQ(r.cube_error, "line 2: unsupported keyword LUT_3D_INPUT_RANGE");
}

} // namespace
