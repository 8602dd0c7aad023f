// The artefact store: manifests read to values or exact messages, hashing, verification with
// its once-per-state cache, model files, the root and the listing.

#include <pmr_0/pmr_0.h>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using pmr_0::Manifest;
using pmr_testing::TempDir;

// Hashes the whole string in one call. toHex() gives lower-case digits, the form in which the
// mismatch messages print a digest.
std::string sha256_hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Both arguments go in unquoted and unchecked, so a test can pass a path that leaves the entry or
// a malformed digest and have it reach the reader as it stands.
std::string manifest_text(const std::string &file, const std::string &sha256)
{
    return "name: tiny\nversion: 1\nfile: " + file + "\nsha256: " + sha256 +
           "\norigin: test\nlicense: MIT\n";
}

// Writes an entry with `bytes` as its file `file` and a manifest that gives `sha256` (by default
// the right one); returns the entry folder.
fs::path write_entry(const TempDir &dir, const std::string &folder, const std::string &file,
                     const std::string &bytes, std::optional<std::string> sha256 = std::nullopt)
{
    // Writing over an existing entry puts back both the bytes and a fitting digest, which the
    // cache test uses to start again from a good state.
    dir.write(folder + "/" + file, bytes);
    dir.write(folder + "/manifest.yaml", manifest_text(file, sha256.value_or(sha256_hex(bytes))));
    return dir / folder;
}

// Catches Error and what derives from it. An exception of another kind escapes and fails the test,
// and a call that throws nothing gives a text that matches no expected message.
template<class Error>
std::string message_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

// Keeps a file's size and modification time while its bytes change in place.
void replace_keeping_time(const fs::path &path, const std::string &bytes)
{
    const fs::file_time_type modified = fs::last_write_time(path);
    // Bytes of another length would change the size, and the cache could then notice the change by
    // that alone. The callers pass strings of 11 bytes, such as "first state" and "other bytes".
    ASSERT_EQ(fs::file_size(path), bytes.size());
    // The temporary stream is closed at the end of this statement. Were it still open, a later
    // flush would move the modification time again after the next line had set it back.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::last_write_time(path, modified);
}

// The same by writing another file and renaming it over the first.
void rename_keeping_time(const fs::path &path, const std::string &bytes)
{
    const fs::file_time_type modified = fs::last_write_time(path);
    const fs::path other = path.string() + ".new";
    std::ofstream(other, std::ios::binary) << bytes;
    // The time is set before the rename, so the path never shows the new bytes with a newer time.
    fs::last_write_time(other, modified);
    fs::rename(other, path);
}

// While it lives, verify_entry() takes every file as written long ago.
struct FilesSettled
{
    // Moves the clock one hour ahead, so a file written a moment ago looks old enough for its
    // verified state to be remembered. The tests then need not wait for real time to pass.
    FilesSettled()
    {
        pmr_0::dists::detail::set_clock_for_tests(
            [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
    }
    ~FilesSettled() { pmr_0::dists::detail::set_clock_for_tests({}); }
};

TEST(Dists, ReadManifest)
{
    const Manifest base{"tiny", 1, "m.bin", "ab12", "test", "MIT"};
    const std::string body = "name: tiny\nversion: 1\nfile: m.bin\nsha256: ab12\norigin: test\n";
    struct Case
    {
        const char *name;
        std::string text;
        std::variant<Manifest, std::string> expected; // the values or the message after the path
    };
    // Copies the base manifest and changes one field, so a case states only what differs from the
    // plain one.
    auto with = [&](auto change) {
        Manifest m = base;
        change(m);
        return m;
    };
    // Besides LF and CR, the separators U+2028, U+2029, form feed and 0x1E also end a line. A line
    // that starts with white space continues the value before it, joined by one space, and blank
    // lines or comments in between do not end that value. A # opens a comment only in the first
    // column: indented, it becomes part of the value, or an error when no key came before. Joining
    // to an empty value leaves the space, hence " MIT". A key whose value stays empty is reported
    // as missing, together with the absent ones, in a fixed order.
    const Case cases[] = {
        {"plain", body + "license: MIT\n", base},
        {"CR LF",
         "name: tiny\r\nversion: 1\r\nfile: m.bin\r\nsha256: ab12\r\norigin: test\r\n"
         "license: MIT",
         base},
        {"U+2028 and CR as breaks",
         "name: tiny\u2028version: 1\rfile: m.bin\u2029sha256: ab12\x0c"
         "origin: test\x1elicense: MIT",
         base},
        {"colons, quotes and a later # stay in the value",
         body + "license: 'MIT' # see https://example.org:8080/x\n",
         with([](Manifest &m) { m.license = "'MIT' # see https://example.org:8080/x"; })},
        {"comments, blank lines, extra and empty keys",
         "# a store entry\n\n" + body + "   \t\n:no key\nextra: kept out\nlicense: MIT\n", base},
        {"a later key wins", body + "license: GPL\nlicense: MIT\n", base},
        {"continuation across blank and comment lines",
         body + "license: MIT\n\n# note\n   and more  \n\t# not a comment\n",
         with([](Manifest &m) { m.license = "MIT and more # not a comment"; })},
        {"continuation of an empty value", body + "license:\n  MIT\n",
         with([](Manifest &m) { m.license = " MIT"; })},
        {"ideographic space starts a continuation", body + "license: MIT\n\u3000x\u3000\n",
         with([](Manifest &m) { m.license = "MIT x"; })},
        {"upper-case digest lower-cased",
         "name: tiny\nversion: 1\nfile: m.bin\nsha256: AB12\n"
         "origin: test\nlicense: MIT\n",
         base},
        {"version 007",
         "name: tiny\nversion: 007\nfile: m.bin\nsha256: ab12\norigin: test\n"
         "license: MIT\n",
         with([](Manifest &m) { m.version = 7; })},
        {"largest version",
         "version: 18446744073709551615\nname: tiny\nfile: m.bin\n"
         "sha256: ab12\norigin: test\nlicense: MIT\n",
         with([](Manifest &m) { m.version = 18446744073709551615u; })},
        {"continuation first", "  name: tiny\n" + body, std::string(": continuation without key")},
        {"indented # first", "  # note\n" + body, std::string(": continuation without key")},
        {"line without key", body + "license MIT  \n",
         std::string(": line without key: license MIT  ")},
        {"an empty value is missing", body + "license:\n", std::string(": missing license")},
        {"missing keys in their order", "license: MIT\nversion: 1\nfile: m.bin\norigin: x\n",
         std::string(": missing name, sha256")},
        {"byte-order mark hides the first key", "\xEF\xBB\xBF" + body + "license: MIT\n",
         std::string(": missing name")},
        {"empty file", "", std::string(": missing name, version, file, sha256, origin, license")},
    };
    const TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so a reader that remembered a manifest by its path
        // would fail from the second case on.
        const fs::path path = dir.write("manifest.yaml", c.text);
        if (const auto *manifest = std::get_if<Manifest>(&c.expected)) {
            EXPECT_EQ(pmr_0::read_manifest(path), *manifest);
        } else {
            EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::read_manifest(path); }),
                      path.string() + std::get<std::string>(c.expected));
        }
    }
}

TEST(Dists, VersionIsNotANumber)
{
    const TempDir dir;
    // Only ASCII digits count: a sign, a point, an exponent, a prefix or a trailing comment is
    // refused, and so are the Arabic-Indic one and the superscript two, which Unicode also classes
    // as digits. 18446744073709551616 is 2^64, one more than the largest version accepted above.
    for (const char *version : {"1 # first", "1.0", "+1", "-1", "v1", "1e3", "0x1",
                                "18446744073709551616", "\u0661", "\u00b2"}) {
        SCOPED_TRACE(version);
        // The other five keys are present, so the version is the only thing left to complain
        // about.
        const fs::path path =
            dir.write("manifest.yaml", "name: n\nversion: " + std::string(version) +
                                           "\nfile: f\nsha256: s\norigin: "
                                           "o\nlicense: l\n");
        EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::read_manifest(path); }),
                  path.string() + ": version is not a number");
    }
}

TEST(Dists, ManifestErrorKinds)
{
    const TempDir dir;
    const fs::path missing = dir / "manifest.yaml";
    try {
        pmr_0::read_manifest(missing);
        FAIL() << "read";
    } catch (const pmr_0::DistsError &e) {
        EXPECT_EQ(e.what(), missing.string());
        // The object is caught as a DistsError and cast sideways: the error belongs to the store's
        // errors and to the file errors at once, so a caller may catch either.
        const auto *kind = dynamic_cast<const pmr_0::FileNotFoundError *>(&e);
        ASSERT_NE(kind, nullptr) << "a file-not-found error too";
        EXPECT_NE(dynamic_cast<const pmr_0::ManifestMissing *>(&e), nullptr);
        // rethrow_if_nested() does nothing when no cause is attached, so this fails unless the
        // original file error was kept inside the new one.
        EXPECT_THROW(std::rethrow_if_nested(*kind), pmr_0::FileNotFoundError) << "the cause";
    }
    EXPECT_THROW(pmr_0::read_manifest(missing), pmr_0::FileNotFoundError);
    // With several bases, a handler for std::exception matches only if that base is reached
    // unambiguously. A second copy of it in the hierarchy would let the error slip past such a
    // handler.
    EXPECT_THROW(pmr_0::read_manifest(missing), std::exception);

    // A line without a colon makes the manifest invalid, which is both a value error and a store
    // error.
    const fs::path invalid = dir.write("manifest.yaml", "oops\n");
    EXPECT_THROW(pmr_0::read_manifest(invalid), pmr_0::ValueError);
    EXPECT_THROW(pmr_0::read_manifest(invalid), pmr_0::DistsError);

    // Bytes that are no UTF-8 are the reader's error, no store error; it names the manifest, as
    // the system's errors do.
    const fs::path latin1 = dir.write("manifest.yaml", "name: caf\xe9\n");
    try {
        pmr_0::read_manifest(latin1);
        FAIL() << "read";
    } catch (const pmr_0::ValueError &e) {
        EXPECT_EQ(dynamic_cast<const pmr_0::DistsError *>(&e), nullptr) << e.what();
        // The position counts from zero: "name: caf" fills bytes 0 to 8, so the stray byte is
        // number 9.
        EXPECT_EQ(e.what(), latin1.string() + ": invalid UTF-8 at byte 9");
    }
    // The file has to go first, because the folder created next takes its name.
    fs::remove(latin1);
    fs::create_directory(latin1);
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::read_manifest(latin1); }),
              "Is a directory: '" + latin1.string() + "'");
}

TEST(Dists, Sha256Of)
{
    const TempDir dir;
    // The digests of the empty input and of "abc" are written out, so these two checks do not lean
    // on sha256_hex().
    EXPECT_EQ(pmr_0::sha256_of(dir.write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(pmr_0::sha256_of(dir.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::size_t chunk = pmr_0::dists::CHUNK_BYTES;
    // The sizes lie around the border of a chunk: one byte short, exactly full, one byte over, and
    // three full chunks with a rest of 7. A last partial read that is lost or counted as full
    // shows up here.
    for (const std::size_t size : {chunk - 1, chunk, chunk + 1, 3 * chunk + 7}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The bytes depend on their position, starting with 0x00 and 0xBB, so a chunk that is
        // skipped, repeated or swapped changes the digest. Equal bytes would hide a swap.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        EXPECT_EQ(pmr_0::sha256_of(dir.write("data", bytes)), sha256_hex(bytes));
    }
    EXPECT_THROW(pmr_0::sha256_of(dir / "none"), pmr_0::FileNotFoundError);
    EXPECT_THROW(pmr_0::sha256_of(dir.path()), pmr_0::IoError) << "a folder";
}

TEST(Dists, VerifyEntryHashesEachSettledStateOnce)
{
    const TempDir dir;
    const fs::path entry = write_entry(dir, "models/tiny/1", "weights.bin", "first state");
    const fs::path target = entry / "weights.bin";
    const std::string wrong = std::string(64, '0');
    // Changes the manifest alone and leaves the file's state as it was. A call that still passes
    // afterwards cannot have compared the digest.
    const auto wrong_digest = [&] {
        dir.write("models/tiny/1/manifest.yaml", manifest_text("weights.bin", wrong));
    };
    // The message carries the digest of the bytes really read, which proves that the file was
    // hashed in that call.
    const auto mismatch = [&](const std::string &bytes) {
        return target.string() + ": sha256 " + sha256_hex(bytes) + " but manifest says " + wrong;
    };

    // A file written just now is hashed on every call: the edited digest is compared.
    EXPECT_EQ(pmr_0::verify_entry(entry), target);
    wrong_digest();
    EXPECT_EQ(message_of<pmr_0::Sha256Mismatch>([&] { pmr_0::verify_entry(entry); }),
              mismatch("first state"));

    // Holds to the end of the test, so each state written below counts as settled at once.
    const FilesSettled settled;
    write_entry(dir, "models/tiny/1", "weights.bin", "first state");
    // This call hashes the file and remembers its state as matching, which the next step relies
    // on.
    EXPECT_EQ(pmr_0::verify_entry(entry), target);
    // A settled state is not hashed again: an edited digest is not compared.
    wrong_digest();
    EXPECT_EQ(pmr_0::verify_entry(entry), target);

    // Other bytes of the same size and modification time, in place or by a rename, are hashed.
    replace_keeping_time(target, "other bytes");
    // The manifest still holds the wrong digest, so a pass would mean that the remembered state
    // was used. Size and modification time are unchanged and therefore cannot be all that
    // identifies a state.
    EXPECT_EQ(message_of<pmr_0::Sha256Mismatch>([&] { pmr_0::verify_entry(entry); }),
              mismatch("other bytes"));
    // Restores good bytes and digest and verifies them, so a remembered pass exists again before
    // the rename is tried.
    write_entry(dir, "models/tiny/1", "weights.bin", "first state");
    EXPECT_EQ(pmr_0::verify_entry(entry), target);
    wrong_digest();
    rename_keeping_time(target, "third bytes");
    EXPECT_EQ(message_of<pmr_0::Sha256Mismatch>([&] { pmr_0::verify_entry(entry); }),
              mismatch("third bytes"));

    // The manifest is read on every call.
    dir.write("models/tiny/1/manifest.yaml", "broken\n");
    // The remembered state covers only the entry file: a manifest that is broken or gone fails the
    // call regardless.
    EXPECT_THROW(pmr_0::verify_entry(entry), pmr_0::ManifestInvalid);
    fs::remove(entry / "manifest.yaml");
    EXPECT_THROW(pmr_0::verify_entry(entry), pmr_0::ManifestMissing);
}

// A writer alternates good and bad bytes of one size while verifiers run: a call that ran
// entirely over bad bytes never passes.
TEST(Dists, RewritesRacingVerificationPassNoBadBytes)
{
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &, const std::string &)> rewrite;
    };
    const Case cases[] = {
        {"in place",
         [](const fs::path &path, const std::string &bytes) {
             // Truncates first, so a verifier may meet an empty or half-written file. Such calls
             // overlap an odd count and are left out of the tally.
             std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"by rename",
         [](const fs::path &path, const std::string &bytes) {
             // The path switches from one complete file to the other in one step, so here the
             // danger is not a partial read but a check and a hash that look at different files.
             const fs::path other = path.string() + ".new";
             std::ofstream(other, std::ios::binary) << bytes;
             fs::rename(other, path);
         }},
    };
    // Both contents have 64 KiB, so the size never gives the change away.
    const std::string good(64 * 1024, 'g');
    const std::string bad(64 * 1024, 'b');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        // The manifest keeps the digest of the good bytes throughout, so a pass is right only over
        // those.
        const fs::path entry = write_entry(dir, "e", "m.bin", good);
        // Odd while a rewrite runs; `bad_now` tells what the file holds at an even count.
        std::atomic<unsigned> generation{0};
        std::atomic<bool> bad_now{false};
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(750);
            for (bool next_bad = true; std::chrono::steady_clock::now() < end;
                 next_bad = !next_bad) {
                // The count turns odd before the first byte changes and even only after bad_now is
                // set. The sequence is 0 good, 1 rewriting, 2 bad, 3 rewriting, 4 good. Setting
                // bad_now after the second step would let a verifier pair an even count with the
                // flag of the previous content.
                ++generation;
                c.rewrite(entry / "m.bin", next_bad ? bad : good);
                bad_now = next_bad;
                ++generation;
                // The pause gives verifiers time to run a whole call over one content. Without it
                // few calls, if any, would qualify for the tally.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            done = true;
        });
        std::atomic<int> over_bad{0};
        std::atomic<int> passed_over_bad{0};
        std::vector<std::thread> verifiers;
        for (int i = 0; i < 4; ++i) {
            verifiers.emplace_back([&] {
                while (!done) {
                    // The count is read before the flag. If it is even here and the same after the
                    // call, no rewrite began or ended in between, so the flag describes what the
                    // file held all along.
                    const unsigned before = generation;
                    const bool was_bad = bad_now;
                    bool passed = false;
                    try {
                        pmr_0::verify_entry(entry);
                        passed = true;
                    } catch (const std::exception &) {
                    }
                    // Calls that overlapped a rewrite prove nothing either way, and calls over
                    // good bytes may pass, so both are left out.
                    if (before % 2 == 0 && generation == before && was_bad) {
                        ++over_bad;
                        passed_over_bad += passed;
                    }
                }
            });
        }
        // The writer sets done as its last act. Once it has been joined, each verifier leaves its
        // loop after the call it is in.
        writer.join();
        for (std::thread &verifier : verifiers)
            verifier.join();
        // Without this check the test would also succeed when no call had met the bad bytes
        // undisturbed.
        EXPECT_GT(over_bad, 0) << "no call ran over bad bytes alone";
        EXPECT_EQ(passed_over_bad, 0) << "of " << over_bad;
    }
}

TEST(Dists, VerifyEntryDigests)
{
    const TempDir dir;
    const std::string bytes = "model bytes";
    const std::string digest = sha256_hex(bytes);
    std::string upper = digest;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // The manifest reader lower-cases the digest, so upper-case digits compare equal to the
    // computed ones.
    EXPECT_NO_THROW(pmr_0::verify_entry(write_entry(dir, "upper", "m.bin", bytes, upper)));
    EXPECT_EQ(pmr_0::verify_entry(write_entry(dir, "sub", "data/m.bin", bytes)),
              dir / "sub" / "data/m.bin");
    // The result is the entry folder joined with the name as written. The dot parts stay, since
    // paths compare element by element.
    EXPECT_EQ(pmr_0::verify_entry(write_entry(dir, "dot", "./data/./m.bin", bytes)),
              dir / "dot" / "./data/./m.bin");

    // Three near misses: a prefix before the right digest, a blank in its middle, and its first
    // digit cut off. None is repaired, and the message repeats the value as the manifest gives it.
    for (const std::string &wrong :
         {"sha256:" + digest, digest.substr(0, 32) + " " + digest.substr(32), digest.substr(1)}) {
        SCOPED_TRACE(wrong);
        const fs::path entry = write_entry(dir, "wrong", "m.bin", bytes, wrong);
        // The second call has to fail in the same way, so a failed check is not remembered as a
        // verified state.
        for (int call = 0; call < 2; ++call)
            EXPECT_EQ(message_of<pmr_0::Sha256Mismatch>([&] { pmr_0::verify_entry(entry); }),
                      (entry / "m.bin").string() + ": sha256 " + digest + " but manifest says " +
                          wrong);
    }
}

TEST(Dists, VerifyEntryFailures)
{
    const TempDir dir;
    // Both missing: the manifest is read first.
    EXPECT_EQ(message_of<pmr_0::ManifestMissing>([&] { pmr_0::verify_entry(dir / "none"); }),
              (dir / "none" / "manifest.yaml").string());

    dir.write("gone/manifest.yaml", manifest_text("m.bin", sha256_hex("")));
    try {
        pmr_0::verify_entry(dir / "gone");
        FAIL() << "verified";
    } catch (const pmr_0::EntryFileMissing &e) {
        // The message is only the path of the file the manifest names, and the system's error
        // travels along as the nested cause.
        EXPECT_EQ(e.what(), (dir / "gone" / "m.bin").string());
        EXPECT_THROW(std::rethrow_if_nested(e), pmr_0::FileNotFoundError);
    }
    EXPECT_THROW(pmr_0::verify_entry(dir / "gone"), pmr_0::FileNotFoundError);

    // A file outside the entry folder is refused even when its digest matches.
    const std::string secret = "not a model";
    // The manifests below carry this file's right digest, so only its place can be the reason for
    // the refusal.
    const fs::path outside = dir.write("secret.txt", secret);
    // An absolute name replaces the entry folder when the two are joined, and the others climb out
    // with "..". The last one first enters a folder that does not exist, so the check cannot count
    // on each part being there.
    for (const std::string &file :
         {outside.string(), std::string("../secret.txt"), std::string("sub/../../secret.txt")}) {
        SCOPED_TRACE(file);
        dir.write("escape/manifest.yaml", manifest_text(file, sha256_hex(secret)));
        EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::verify_entry(dir / "escape"); }),
                  (dir / "escape" / "manifest.yaml").string() + ": file outside entry folder");
    }

    // A folder is no entry file, and a name that ends as a folder's names none, even where the
    // file before its end matches.
    dir.write("folder/data/x", "");
    // Without a separator at its end the name "data" passes the check on names and fails only when
    // the folder is read, hence the different error.
    dir.write("folder/manifest.yaml", manifest_text("data", sha256_hex("")));
    EXPECT_EQ(message_of<pmr_0::IoError>([&] { pmr_0::verify_entry(dir / "folder"); }),
              "Is a directory: '" + (dir / "folder" / "data").string() + "'");
    dir.write("slash/m.bin", secret);
    // m.bin exists and its digest matches, so a reader that normalised the first three names would
    // accept them. The last two name the entry folder itself.
    for (const char *file : {"m.bin/", "m.bin/.", "m.bin//", ".", "./"}) {
        SCOPED_TRACE(file);
        dir.write("slash/manifest.yaml", manifest_text(file, sha256_hex(secret)));
        EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::verify_entry(dir / "slash"); }),
                  (dir / "slash" / "manifest.yaml").string() +
                      ": file name ends in a folder separator or dot");
    }

    // A NUL in the name is refused, not cut at.
    dir.write("nul/m.bin", secret);
    // The length is given because a string built from the bare literal would end at the NUL. The
    // 10 bytes are "m.bin", the NUL and ".txt". Cut at the NUL, the name would lead to a file that
    // exists and matches.
    dir.write("nul/manifest.yaml",
              manifest_text(std::string("m.bin\0.txt", 10), sha256_hex(secret)));
    EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::verify_entry(dir / "nul"); }),
              (dir / "nul" / "manifest.yaml").string() + ": file name with a NUL character");
}

TEST(Dists, VerifyEntryRefusesLinksOutOfItsFolder)
{
    const TempDir dir;
    const std::string secret = "not a model";
    const fs::path outside = dir.write("outside/secret.bin", secret);
    struct Case
    {
        const char *name;
        std::string file;
        std::function<void(const fs::path &entry)> make;
        bool inside;
    };
    // What counts is where a path ends up after its links are followed, not whether it contains
    // links. The targets all hold the same bytes and the digest fits them, so only the place
    // decides the outcome.
    const Case cases[] = {
        {"a link to a file outside", "m.bin",
         [&](const fs::path &entry) { fs::create_symlink(outside, entry / "m.bin"); }, false},
        {"a relative link out", "m.bin",
         [&](const fs::path &entry) {
             // A relative target is read from the folder that holds the link, so this one leads
             // from the entry to its sibling "outside".
             fs::create_symlink("../outside/secret.bin", entry / "m.bin");
         },
         false},
        {"a folder link out", "sub/secret.bin",
         [&](const fs::path &entry) {
             // Here the last part is an ordinary file and the link is the folder above it, so
             // looking at the last part alone would not reveal the way out.
             fs::create_directory_symlink(outside.parent_path(), entry / "sub");
         },
         false},
        {"a link to the entry folder itself", "here/m.bin",
         [&](const fs::path &entry) {
             dir.write(entry.filename().string() + "/m.bin", secret);
             // The link leads back to the entry folder, so here/m.bin is the m.bin written just
             // before.
             fs::create_directory_symlink(entry, entry / "here");
         },
         true},
        {"a link within the folder", "m.bin",
         [&](const fs::path &entry) {
             dir.write(entry.filename().string() + "/blobs/1", secret);
             fs::create_symlink("blobs/1", entry / "m.bin");
         },
         true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases get entry0 to entry4 by their position. The check after the loop uses entry4,
        // the link within the folder, so inserting or moving a case means changing that name too.
        const fs::path entry = dir / ("entry" + std::to_string(n++));
        // Writing the manifest also creates the entry folder, in which make() then places its
        // links.
        dir.write(entry.filename().string() + "/manifest.yaml",
                  manifest_text(c.file, sha256_hex(secret)));
        c.make(entry);
        if (c.inside) {
            // The path comes back as the manifest names it, not as the target of the link.
            EXPECT_EQ(pmr_0::verify_entry(entry), entry / c.file);
        } else {
            EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::verify_entry(entry); }),
                      (entry / "manifest.yaml").string() + ": file outside entry folder");
        }
    }
    // Through a linked entry folder, its real place counts.
    fs::create_directory_symlink(dir / "entry4", dir / "linked");
    EXPECT_EQ(pmr_0::verify_entry(dir / "linked"), dir / "linked" / "m.bin");
}

// FIFOs and devices as entry files and manifests in the folder argv[0], each refused without
// blocking. Prints the messages, one a line.
PMR_CHILD(dists_special_files)
{
    const fs::path dir = argv[0];
    // An IoError prints its bare message, the form the parent expects. Any other exception gets a
    // prefix, so the parent's comparison fails and shows what was thrown.
    const auto report = [](const std::function<void()> &call) {
        try {
            call();
            std::printf("(no error)\n");
        } catch (const pmr_0::IoError &e) {
            std::printf("%s\n", e.what());
        } catch (const std::exception &e) {
            std::printf("other error: %s\n", e.what());
        }
    };
    // The parent compares the whole output, so these calls and its list of messages have to stay
    // in the same order.
    report([&] { pmr_0::verify_entry(dir / "fifo"); });
    report([&] { pmr_0::sha256_of(dir / "fifo/m.bin"); });
    report([&] { pmr_0::verify_entry(dir / "fifo_manifest"); });
    report([&] { pmr_0::read_manifest(dir / "zero_manifest/manifest.yaml"); });
    report([&] { pmr_0::sha256_of("/dev/zero"); });
    return 0;
}

TEST(Dists, SpecialFilesAreRefusedWithoutBlocking)
{
    const TempDir dir;
    dir.write("fifo/manifest.yaml", manifest_text("m.bin", sha256_hex("")));
    // The FIFO never gets a writer, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo((dir / "fifo/m.bin").c_str(), 0600), 0);
    fs::create_directory(dir / "fifo_manifest");
    ASSERT_EQ(::mkfifo((dir / "fifo_manifest/manifest.yaml").c_str(), 0600), 0);
    fs::create_directory(dir / "zero_manifest");
    // /dev/zero never reaches an end, so a reader that followed this link without checking the
    // file's type would go on without limit.
    fs::create_symlink("/dev/zero", dir / "zero_manifest/manifest.yaml");

    // The limit of 20000 ends a child that hangs, so a blocked open shows up as a failed test and
    // not as a stalled run.
    const pmr_testing::ChildResult r =
        pmr_testing::run_child("dists_special_files", {dir.path().string()}, {}, 20000);
    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto refused = [](const fs::path &path) {
        return "not a regular file: '" + path.string() + "'\n";
    };
    // The FIFO's line comes twice, once from verify_entry() and once from sha256_of(). For the
    // linked manifest the message names the link, not the device behind it.
    EXPECT_EQ(r.out, refused(dir / "fifo/m.bin") + refused(dir / "fifo/m.bin") +
                         refused(dir / "fifo_manifest/manifest.yaml") +
                         refused(dir / "zero_manifest/manifest.yaml") + refused("/dev/zero"));
}

TEST(Dists, ModelFile)
{
    const TempDir dir;
    // Versions 1 and 10 lie side by side, so a lookup that matched only the start of a folder name
    // could return the wrong one.
    const fs::path first = write_entry(dir, "models/tiny/1", "m.bin", "v1");
    const fs::path tenth = write_entry(dir, "models/tiny/10", "m.bin", "v10");
    EXPECT_EQ(pmr_0::model_file("tiny", 1, dir.path()), first / "m.bin");
    EXPECT_EQ(pmr_0::model_file("tiny", 10, dir.path()), tenth / "m.bin");
    EXPECT_THROW(pmr_0::model_file("tiny", 2, dir.path()), pmr_0::ManifestMissing);

    // Only a name: version 1 below dists_root().
    ASSERT_EQ(::setenv(pmr_0::ENV_DISTS_ROOT, dir.path().c_str(), 1), 0);
    EXPECT_EQ(pmr_0::model_file("tiny"), first / "m.bin");
    ::unsetenv(pmr_0::ENV_DISTS_ROOT);
}

TEST(Dists, Root)
{
    // Only the exact text "nt" selects the Windows root. Anything else, even "NT", gets the Linux
    // one.
    EXPECT_EQ(pmr_0::platform_default_root("nt"), pmr_0::dists::ROOT_WINDOWS);
    EXPECT_EQ(pmr_0::platform_default_root("posix"), pmr_0::dists::ROOT_LINUX);
    EXPECT_EQ(pmr_0::platform_default_root("NT"), pmr_0::dists::ROOT_LINUX);

    const TempDir with_bundle;
    fs::create_directory(with_bundle / "dists");
    const TempDir without;
    using pmr_0::dists::detail::root_for;
    // A given root wins over the bundle and is not checked for existence, so a mistyped store is
    // not silently replaced by another one.
    EXPECT_EQ(root_for("/no/such/store", with_bundle.path()), "/no/such/store");
    EXPECT_EQ(root_for(" rel/store ", with_bundle.path()), " rel/store ") << "taken unchanged";
    EXPECT_EQ(root_for("", with_bundle.path()), with_bundle / "dists") << "empty counts as unset";
    EXPECT_EQ(root_for(nullptr, with_bundle.path()), with_bundle / "dists");
    // With neither a given root nor a bundled "dists" folder, the platform's default remains.
    EXPECT_EQ(root_for(nullptr, without.path()), pmr_0::dists::ROOT_LINUX);
    with_bundle.write("file_bundle/dists", "a file, no folder");
    // The bundle counts only if "dists" is a folder. A plain file of that name is passed over.
    EXPECT_EQ(root_for(nullptr, with_bundle / "file_bundle"), pmr_0::dists::ROOT_LINUX);

    ASSERT_EQ(::setenv(pmr_0::ENV_DISTS_ROOT, "/no/such/store", 1), 0);
    EXPECT_EQ(pmr_0::dists_root(), "/no/such/store");
    ::unsetenv(pmr_0::ENV_DISTS_ROOT);
}

TEST(Dists, ManifestPaths)
{
    const TempDir dir;
    // A root that does not exist gives an empty listing, not an error.
    auto none = pmr_0::manifest_paths(dir / "none");
    EXPECT_EQ(none.begin(), none.end());

    const fs::path root = dir / "store";
    fs::create_directory(root);
    // Nothing is walked before the first element is asked for.
    auto listing = pmr_0::manifest_paths(root);
    // These files are written after manifest_paths() was called, so they can be found only if the
    // walk starts at begin(). The last two have names that are close to manifest.yaml but not
    // equal, and must not be listed.
    for (const char *path :
         {"models/m/2/manifest.yaml", "models/m/10/manifest.yaml", "a-b/manifest.yaml",
          "a/b/manifest.yaml", "manifest.yaml", "models/m/2/notes.txt", "other/manifest.yaml.bak"})
        dir.write("store/" + std::string(path), "");
    // The link offers a second way to the two model manifests. Following it would add them again
    // below "linked".
    fs::create_directory_symlink(root / "models", root / "linked");
    const std::vector<fs::path> found(listing.begin(), listing.end());
    // The order compares paths part by part: "a" comes before "a-b", although as plain text "a-b/"
    // would precede "a/b", because '-' sorts before '/'. Version folders compare as text, so 10
    // comes before 2.
    EXPECT_EQ(found,
              (std::vector<fs::path>{root / "a/b/manifest.yaml", root / "a-b/manifest.yaml",
                                     root / "manifest.yaml", root / "models/m/10/manifest.yaml",
                                     root / "models/m/2/manifest.yaml"}));
}

} // namespace
