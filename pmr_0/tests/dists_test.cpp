// The artefact store: manifests read to values or exact messages, hashing, verification with
// its once-per-state cache, model files, the root and the listing.

#include <pmr_0/pmr_0.h>

#include "testing/temp_dir.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace {

using pmr_0::Manifest;
using pmr_testing::TempDir;

std::string sha256_hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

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
    dir.write(folder + "/" + file, bytes);
    dir.write(folder + "/manifest.yaml", manifest_text(file, sha256.value_or(sha256_hex(bytes))));
    return dir / folder;
}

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

// Keeps a file's size and modification time while its bytes change: the state verify_entry
// knows stays the same.
void replace_keeping_state(const fs::path &path, const std::string &bytes)
{
    const fs::file_time_type modified = fs::last_write_time(path);
    ASSERT_EQ(fs::file_size(path), bytes.size());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::last_write_time(path, modified);
}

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
    auto with = [&](auto change) {
        Manifest m = base;
        change(m);
        return m;
    };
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
    for (const char *version : {"1 # first", "1.0", "+1", "-1", "v1", "1e3", "0x1",
                                "18446744073709551616", "\u0661", "\u00b2"}) {
        SCOPED_TRACE(version);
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
        const auto *kind = dynamic_cast<const pmr_0::FileNotFoundError *>(&e);
        ASSERT_NE(kind, nullptr) << "a file-not-found error too";
        EXPECT_NE(dynamic_cast<const pmr_0::ManifestMissing *>(&e), nullptr);
        EXPECT_THROW(std::rethrow_if_nested(*kind), pmr_0::FileNotFoundError) << "the cause";
    }
    EXPECT_THROW(pmr_0::read_manifest(missing), pmr_0::FileNotFoundError);
    EXPECT_THROW(pmr_0::read_manifest(missing), std::exception);

    const fs::path invalid = dir.write("manifest.yaml", "oops\n");
    EXPECT_THROW(pmr_0::read_manifest(invalid), pmr_0::ValueError);
    EXPECT_THROW(pmr_0::read_manifest(invalid), pmr_0::DistsError);

    // Bytes that are no UTF-8 are the reader's error, no store error.
    const fs::path latin1 = dir.write("manifest.yaml", "name: caf\xe9\n");
    try {
        pmr_0::read_manifest(latin1);
        FAIL() << "read";
    } catch (const pmr_0::ValueError &e) {
        EXPECT_EQ(dynamic_cast<const pmr_0::DistsError *>(&e), nullptr) << e.what();
    }
}

TEST(Dists, Sha256Of)
{
    const TempDir dir;
    EXPECT_EQ(pmr_0::sha256_of(dir.write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(pmr_0::sha256_of(dir.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::size_t chunk = pmr_0::dists::CHUNK_BYTES;
    for (const std::size_t size : {chunk - 1, chunk, chunk + 1, 3 * chunk + 7}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        EXPECT_EQ(pmr_0::sha256_of(dir.write("data", bytes)), sha256_hex(bytes));
    }
    EXPECT_THROW(pmr_0::sha256_of(dir / "none"), pmr_0::FileNotFoundError);
    EXPECT_THROW(pmr_0::sha256_of(dir.path()), pmr_0::IoError) << "a folder";
}

TEST(Dists, VerifyEntryHashesEachStateOnce)
{
    const TempDir dir;
    const fs::path entry = write_entry(dir, "models/tiny/1", "weights.bin", "first state");
    const fs::path target = entry / "weights.bin";
    EXPECT_EQ(pmr_0::verify_entry(entry), target);

    // Same size and time, other bytes: taken from the cache, not hashed.
    replace_keeping_state(target, "other bytes");
    EXPECT_EQ(pmr_0::verify_entry(entry), target);

    // An edited digest is not compared again for a known state.
    dir.write("models/tiny/1/manifest.yaml", manifest_text("weights.bin", std::string(64, '0')));
    EXPECT_EQ(pmr_0::verify_entry(entry), target);

    // A rewritten file is hashed again.
    dir.write("models/tiny/1/weights.bin", "a new size");
    EXPECT_EQ(message_of<pmr_0::Sha256Mismatch>([&] { pmr_0::verify_entry(entry); }),
              target.string() + ": sha256 " + sha256_hex("a new size") + " but manifest says " +
                  std::string(64, '0'));

    // The manifest is read on every call.
    dir.write("models/tiny/1/manifest.yaml", "broken\n");
    EXPECT_THROW(pmr_0::verify_entry(entry), pmr_0::ManifestInvalid);
    fs::remove(entry / "manifest.yaml");
    EXPECT_THROW(pmr_0::verify_entry(entry), pmr_0::ManifestMissing);
}

TEST(Dists, VerifyEntryDigests)
{
    const TempDir dir;
    const std::string bytes = "model bytes";
    const std::string digest = sha256_hex(bytes);
    std::string upper = digest;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NO_THROW(pmr_0::verify_entry(write_entry(dir, "upper", "m.bin", bytes, upper)));
    EXPECT_EQ(pmr_0::verify_entry(write_entry(dir, "sub", "data/m.bin", bytes)),
              dir / "sub" / "data/m.bin");

    for (const std::string &wrong :
         {"sha256:" + digest, digest.substr(0, 32) + " " + digest.substr(32), digest.substr(1)}) {
        SCOPED_TRACE(wrong);
        const fs::path entry = write_entry(dir, "wrong", "m.bin", bytes, wrong);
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
        EXPECT_EQ(e.what(), (dir / "gone" / "m.bin").string());
        EXPECT_THROW(std::rethrow_if_nested(e), pmr_0::FileNotFoundError);
    }
    EXPECT_THROW(pmr_0::verify_entry(dir / "gone"), pmr_0::FileNotFoundError);

    // A file outside the entry folder is refused even when its digest matches.
    const std::string secret = "not a model";
    const fs::path outside = dir.write("secret.txt", secret);
    for (const std::string &file :
         {outside.string(), std::string("../secret.txt"), std::string("sub/../../secret.txt")}) {
        SCOPED_TRACE(file);
        dir.write("escape/manifest.yaml", manifest_text(file, sha256_hex(secret)));
        EXPECT_EQ(message_of<pmr_0::ManifestInvalid>([&] { pmr_0::verify_entry(dir / "escape"); }),
                  (dir / "escape" / "manifest.yaml").string() + ": file outside entry folder");
    }
}

TEST(Dists, ModelFile)
{
    const TempDir dir;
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
    EXPECT_EQ(pmr_0::platform_default_root("nt"), pmr_0::dists::ROOT_WINDOWS);
    EXPECT_EQ(pmr_0::platform_default_root("posix"), pmr_0::dists::ROOT_LINUX);
    EXPECT_EQ(pmr_0::platform_default_root("NT"), pmr_0::dists::ROOT_LINUX);

    const TempDir with_bundle;
    fs::create_directory(with_bundle / "dists");
    const TempDir without;
    using pmr_0::dists::detail::root_for;
    EXPECT_EQ(root_for("/no/such/store", with_bundle.path()), "/no/such/store");
    EXPECT_EQ(root_for(" rel/store ", with_bundle.path()), " rel/store ") << "taken unchanged";
    EXPECT_EQ(root_for("", with_bundle.path()), with_bundle / "dists") << "empty counts as unset";
    EXPECT_EQ(root_for(nullptr, with_bundle.path()), with_bundle / "dists");
    EXPECT_EQ(root_for(nullptr, without.path()), pmr_0::dists::ROOT_LINUX);
    with_bundle.write("file_bundle/dists", "a file, no folder");
    EXPECT_EQ(root_for(nullptr, with_bundle / "file_bundle"), pmr_0::dists::ROOT_LINUX);

    ASSERT_EQ(::setenv(pmr_0::ENV_DISTS_ROOT, "/no/such/store", 1), 0);
    EXPECT_EQ(pmr_0::dists_root(), "/no/such/store");
    ::unsetenv(pmr_0::ENV_DISTS_ROOT);
}

TEST(Dists, ManifestPaths)
{
    const TempDir dir;
    EXPECT_EQ(std::vector<fs::path>(pmr_0::manifest_paths(dir / "none").begin(),
                                    pmr_0::manifest_paths(dir / "none").end()),
              std::vector<fs::path>{});

    const fs::path root = dir / "store";
    fs::create_directory(root);
    // Nothing is walked before the first element is asked for.
    auto listing = pmr_0::manifest_paths(root);
    for (const char *path :
         {"models/m/2/manifest.yaml", "models/m/10/manifest.yaml", "a-b/manifest.yaml",
          "a/b/manifest.yaml", "manifest.yaml", "models/m/2/notes.txt", "other/manifest.yaml.bak"})
        dir.write("store/" + std::string(path), "");
    fs::create_directory_symlink(root / "models", root / "linked");
    const std::vector<fs::path> found(listing.begin(), listing.end());
    EXPECT_EQ(found,
              (std::vector<fs::path>{root / "a/b/manifest.yaml", root / "a-b/manifest.yaml",
                                     root / "manifest.yaml", root / "models/m/10/manifest.yaml",
                                     root / "models/m/2/manifest.yaml"}));
}

} // namespace
