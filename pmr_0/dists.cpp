#include <pmr_0/dists.h>

#include <pmr_0/os_error.h>
#include <pmr_0/packages.h>
#include <pmr_0/text_lines.h>
#include <pmr_0/utf8_file.h>
#include <pmr_0/utf8_paths.h>

#include <QString>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#ifdef _WIN32
#include <chrono>
#else
#include <sys/stat.h>
#endif

namespace pmr_0 {
namespace {

namespace fs = std::filesystem;
using namespace dists;

// The operating system the program is built for, as platform_default_root() takes it.
#ifdef _WIN32
constexpr char OS_NAME[] = "nt";
#else
constexpr char OS_NAME[] = "posix";
#endif

constexpr char CONTINUATION_WITHOUT_KEY[] = ": continuation without key";
constexpr char LINE_WITHOUT_KEY[] = ": line without key: ";
constexpr char MISSING[] = ": missing ";
constexpr char VERSION_NOT_A_NUMBER[] = ": version is not a number";
constexpr char FILE_OUTSIDE_ENTRY[] = ": file outside entry folder";
constexpr char SHA256_IS[] = ": sha256 ";
constexpr char MANIFEST_SAYS[] = " but manifest says ";
constexpr char NO_SHA256[] = "SHA-256 is not available";

// --- reading ---

// The whole number of a value of ASCII digits that fits 64 bits.
std::optional<std::uint64_t> version_of(std::string_view text)
{
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string lower_case(const std::string &text)
{
    return QString::fromUtf8(text).toLower().toStdString();
}

// --- hashing ---

struct DigestDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};

std::string hex_of(const unsigned char *bytes, unsigned int count)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(std::size_t(count) * 2, '0');
    for (unsigned int i = 0; i < count; ++i) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// --- verification ---

// A state of an entry file: its path as text, size in bytes, modification time in nanoseconds.
using FileState = std::tuple<std::string, std::uintmax_t, std::int64_t>;

// The state of `target`; EntryFileMissing when it does not exist.
FileState file_state(const fs::path &target)
{
    std::error_code error;
#ifdef _WIN32
    const std::uintmax_t size = fs::file_size(target, error);
    const fs::file_time_type modified =
        error ? fs::file_time_type() : fs::last_write_time(target, error);
    const std::int64_t modified_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
#else
    struct stat status = {};
    if (::stat(target.c_str(), &status) != 0)
        error = std::error_code(errno, std::generic_category());
    const std::uintmax_t size = std::uintmax_t(status.st_size);
    const std::int64_t modified_ns =
        std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
#endif
    if (error) {
        try {
            throw_os_error(error, target);
        } catch (const FileNotFoundError &) {
            std::throw_with_nested(EntryFileMissing(native_utf8_of(target)));
        }
    }
    return {utf8_of(target), size, modified_ns};
}

// Whether a manifest's `file` leaves the entry folder: an absolute path (or one with a root of
// its own) or one with a ".." step.
bool leaves_entry_folder(const fs::path &file)
{
    return file.has_root_path() ||
           std::any_of(file.begin(), file.end(), [](const fs::path &step) { return step == ".."; });
}

// The file states of the process that passed verification (each names its file, so it stands
// for the file too). Each lookup and each insertion holds the lock for that step only, never
// while a file is hashed.
class VerifiedStates
{
public:
    bool contains(const FileState &state)
    {
        const std::lock_guard lock(_mutex);
        return _states.count(state) != 0;
    }
    void insert(const FileState &state)
    {
        const std::lock_guard lock(_mutex);
        _states.insert(state);
    }

private:
    std::mutex _mutex;
    std::set<FileState> _states;
};

VerifiedStates &verified()
{
    static VerifiedStates states;
    return states;
}

// --- listing ---

bool path_less(const fs::path &a, const fs::path &b)
{
#ifdef _WIN32
    const auto lower = [](const fs::path &step) {
        return QString::fromStdWString(step.native()).toLower();
    };
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [&](const fs::path &x, const fs::path &y) { return lower(x) < lower(y); });
#else
    return a < b;
#endif
}

std::vector<fs::path> find_manifests(const fs::path &root)
{
    std::vector<fs::path> found;
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const fs::path &path = it->path();
            if (path.filename() == MANIFEST_NAME)
                found.push_back(path);
            std::error_code type_error;
            if (it->symlink_status(type_error).type() == fs::file_type::directory)
                folders.push_back(path);
        }
    }
    std::sort(found.begin(), found.end(), path_less);
    return found;
}

} // namespace

std::string platform_default_root(std::string_view os_name)
{
    return os_name == "nt" ? ROOT_WINDOWS : ROOT_LINUX;
}

fs::path dists::detail::root_for(const char *env_value, const fs::path &program_dir)
{
    if (env_value != nullptr && *env_value != '\0')
        return env_value;
    fs::path bundled = program_dir / BUNDLED_DIR_NAME;
    std::error_code error;
    if (fs::is_directory(bundled, error))
        return bundled;
    return path_from_utf8(platform_default_root(OS_NAME));
}

fs::path dists_root()
{
    return dists::detail::root_for(std::getenv(ENV_DISTS_ROOT), executable_dir());
}

dists::ManifestPaths::ManifestPaths(fs::path root)
    : _root(std::move(root))
{}

dists::ManifestPaths::const_iterator dists::ManifestPaths::begin()
{
    return _paths().begin();
}

dists::ManifestPaths::const_iterator dists::ManifestPaths::end()
{
    return _paths().end();
}

const std::vector<fs::path> &dists::ManifestPaths::_paths()
{
    if (!_found)
        _found = find_manifests(_root);
    return *_found;
}

dists::ManifestPaths manifest_paths(fs::path root)
{
    return dists::ManifestPaths(std::move(root));
}

Manifest read_manifest(const fs::path &path)
{
    const std::string where = native_utf8_of(path);
    std::string text;
    try {
        text = read_utf8(path);
    } catch (const FileNotFoundError &) {
        std::throw_with_nested(ManifestMissing(where));
    }

    std::map<std::string, std::string, std::less<>> values;
    std::string *current = nullptr; // the value of the most recent key line
    for (const std::string_view line : split_lines(text)) {
        if (strip_white_space(line).empty() || line.front() == '#')
            continue;
        if (starts_with_white_space(line)) {
            if (current == nullptr)
                throw ManifestInvalid(where + CONTINUATION_WITHOUT_KEY);
            (*current += ' ') += strip_white_space(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            throw ManifestInvalid(where + LINE_WITHOUT_KEY + std::string(line));
        current = &values[std::string(strip_white_space(line.substr(0, colon)))];
        *current = strip_white_space(line.substr(colon + 1));
    }

    const auto value_of = [&](std::string_view key) -> const std::string & {
        static const std::string NONE;
        const auto found = values.find(key);
        return found == values.end() ? NONE : found->second;
    };
    std::string missing;
    for (const std::string_view key : REQUIRED_KEYS) {
        if (value_of(key).empty())
            (missing += missing.empty() ? "" : ", ") += key;
    }
    if (!missing.empty())
        throw ManifestInvalid(where + MISSING + missing);
    const std::optional<std::uint64_t> version = version_of(value_of("version"));
    if (!version)
        throw ManifestInvalid(where + VERSION_NOT_A_NUMBER);
    return {value_of("name"),   *version,
            value_of("file"),   lower_case(value_of("sha256")),
            value_of("origin"), value_of("license")};
}

std::string sha256_of(const fs::path &path)
{
#ifdef _WIN32
    std::unique_ptr<std::FILE, FileCloser> file(::_wfopen(path.c_str(), L"rb"));
#else
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
#endif
    if (!file)
        throw_os_error(errno, path);
    // Chunks go straight from the file into the buffer.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeError(NO_SHA256);
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_BYTES);
    for (;;) {
        const std::size_t n = std::fread(chunk.get(), 1, CHUNK_BYTES, file.get());
        if (n == 0) {
            if (std::ferror(file.get()))
                throw_os_error(errno ? errno : EIO, path);
            break;
        }
        EVP_DigestUpdate(context.get(), chunk.get(), n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_of(digest, length);
}

fs::path verify_entry(const fs::path &entry_dir)
{
    const fs::path manifest_path = entry_dir / MANIFEST_NAME;
    const Manifest manifest = read_manifest(manifest_path);
    const fs::path file = path_from_utf8(manifest.file);
    if (leaves_entry_folder(file))
        throw ManifestInvalid(native_utf8_of(manifest_path) + FILE_OUTSIDE_ENTRY);
    const fs::path target = entry_dir / file;
    const FileState state = file_state(target);
    if (verified().contains(state))
        return target;
    const std::string digest = sha256_of(target);
    if (digest != manifest.sha256)
        throw Sha256Mismatch(native_utf8_of(target) + SHA256_IS + digest + MANIFEST_SAYS +
                             manifest.sha256);
    verified().insert(state);
    return target;
}

fs::path model_file(const std::string &name, std::uint64_t version,
                    const std::optional<fs::path> &root)
{
    const fs::path base = root ? *root : dists_root();
    return verify_entry(base / MODELS_DIR_NAME / path_from_utf8(name) / std::to_string(version));
}

} // namespace pmr_0
