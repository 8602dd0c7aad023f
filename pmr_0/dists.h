#pragma once

// The artefact store: versioned artefacts (models and artefacts of other kinds) in a folder
// tree outside the program, `<root>/<kind>/.../<version>/`. Each entry folder holds the entry
// file and a manifest "manifest.yaml" of flat "key: value" lines that names the file and gives
// its SHA-256, name, version, origin and licence. verify_entry() hashes each settled state of an
// entry file once per process. Every operation may be called from any thread; nothing is logged.

#include <pmr_0/errors.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmr_0 {

// The environment variable that sets the store's root.
inline constexpr char ENV_DISTS_ROOT[] = "PELMORA_DISTS";

namespace dists {

// The store's folder on the network share (a deployment setting): on Windows its UNC path, on
// other systems the same folder through the share's mount point.
inline constexpr char ROOT_WINDOWS[] = R"(\\pelmora-files\dists)";
inline constexpr char ROOT_LINUX[] = "/mnt/pelmora-files/dists";

// The store folder beside the program.
inline constexpr char BUNDLED_DIR_NAME[] = "dists";
inline constexpr char MANIFEST_NAME[] = "manifest.yaml";
// The folder of the kind models below the root.
inline constexpr char MODELS_DIR_NAME[] = "models";
// What every manifest gives with a value that is not empty, in the order a missing-keys message
// names them.
inline constexpr std::array<std::string_view, 6> REQUIRED_KEYS = {"name",   "version", "file",
                                                                  "sha256", "origin",  "license"};
// The read size when hashing.
inline constexpr std::size_t CHUNK_BYTES = 1048576;

} // namespace dists

// The base of every store failure. Each concrete error is also one standard error kind, so a
// handler of that kind (or of std::exception) catches it as well; where the system's error led to
// it, that error is nested as the cause (std::rethrow_if_nested).
class DistsError
{
public:
    virtual ~DistsError() = default;
    virtual const char *what() const noexcept = 0;

protected:
    DistsError() = default;
    DistsError(const DistsError &) = default;
    DistsError &operator=(const DistsError &) = default;
};

namespace dists::detail {
template<class Kind>
class DistsErrorOf
    : public Kind
    , public DistsError
{
public:
    explicit DistsErrorOf(std::string message)
        : Kind(std::move(message))
    {}
    const char *what() const noexcept override { return Kind::what(); }
};
} // namespace dists::detail

// The manifest file does not exist; the message is its path.
class ManifestMissing : public dists::detail::DistsErrorOf<FileNotFoundError>
{
public:
    using DistsErrorOf::DistsErrorOf;
};

// The manifest breaks the format or lacks required values: its path, ": " and what is wrong.
class ManifestInvalid : public dists::detail::DistsErrorOf<ValueError>
{
public:
    using DistsErrorOf::DistsErrorOf;
};

// The entry file the manifest names does not exist; the message is its path.
class EntryFileMissing : public dists::detail::DistsErrorOf<FileNotFoundError>
{
public:
    using DistsErrorOf::DistsErrorOf;
};

// The entry file's SHA-256 differs from the manifest's: "<file>: sha256 <computed> but manifest
// says <expected>".
class Sha256Mismatch : public dists::detail::DistsErrorOf<Error>
{
public:
    using DistsErrorOf::DistsErrorOf;
};

// One manifest's values. `sha256` is lower-cased, its form unchecked; `file` is relative to the
// entry folder.
struct Manifest
{
    std::string name;
    std::uint64_t version;
    std::string file;
    std::string sha256;
    std::string origin;
    std::string license;

    bool operator==(const Manifest &) const = default;
};

// dists::ROOT_WINDOWS for the operating system name "nt", else dists::ROOT_LINUX.
std::string platform_default_root(std::string_view os_name);

// The store's root, worked out anew on each call: PELMORA_DISTS when set and not empty, taken as
// it is; else the folder "dists" beside the program when it exists; else the platform default
// of the system the program is built for, whether it exists or not.
std::filesystem::path dists_root();

namespace dists {

// Every "manifest.yaml" at any depth below a root, in sorted order (component by component; on
// Windows ignoring case). The walk and the sorting happen when the first element is asked for.
// A missing root lists nothing, folders that cannot be read are skipped, and links to folders
// are not followed. Used by one thread.
class ManifestPaths
{
public:
    using const_iterator = std::vector<std::filesystem::path>::const_iterator;

    explicit ManifestPaths(std::filesystem::path root);

    const_iterator begin();
    const_iterator end();

private:
    const std::vector<std::filesystem::path> &_paths();

    std::filesystem::path _root;
    std::optional<std::vector<std::filesystem::path>> _found;
};

} // namespace dists

dists::ManifestPaths manifest_paths(std::filesystem::path root);

// Reads and checks the manifest at `path`. Throws ManifestMissing or ManifestInvalid; a file
// that cannot be read otherwise gives the system's IoError on the path (a FIFO, a device or
// anything else that is no regular file: "not a regular file: '<path>'"), one that is no strict
// UTF-8 ValueError "<path>: invalid UTF-8 at byte <n>".
Manifest read_manifest(const std::filesystem::path &path);

// The SHA-256 of the bytes of a regular file as 64 lower-case hexadecimal digits, read in chunks
// of dists::CHUNK_BYTES. Throws FileNotFoundError or IoError when the file cannot be read or is
// no regular file.
std::string sha256_of(const std::filesystem::path &path);

// Checks the entry in `entry_dir` against its manifest (read on every call) and returns the entry
// file's path. The file's state is taken from the opened file before and after hashing (device,
// file number, size, modification and change time); a state that passed is not hashed again when
// both readings agreed and the file had been written clearly before the hash began. Throws
// ManifestMissing, ManifestInvalid, EntryFileMissing or Sha256Mismatch. ManifestInvalid says
// "<manifest>: file outside entry folder" for a `file` whose real path, links followed, does not
// lie below the entry folder's. It says "<manifest>: file name with a NUL character" for one with a
// NUL character. It says "<manifest>: file name ends in a folder separator or dot" for one that
// ends in a separator or a "." step, which names no file. An entry file that is no regular file,
// and the system's errors of reading or hashing, give IoError on the path.
std::filesystem::path verify_entry(const std::filesystem::path &entry_dir);

// verify_entry() of `<root>/models/<name>/<version>/`, with dists_root() when no root is given.
std::filesystem::path model_file(const std::string &name, std::uint64_t version = 1,
                                 const std::optional<std::filesystem::path> &root = std::nullopt);

namespace dists::detail {
// The root for the value of PELMORA_DISTS (null when unset) and the program's folder.
std::filesystem::path root_for(const char *env_value, const std::filesystem::path &program_dir);
// The wall clock that verify_entry() compares file times with: the system clock unless a test
// put another in its place (an empty function restores it). For tests only.
void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);
} // namespace dists::detail

} // namespace pmr_0
