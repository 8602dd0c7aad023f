#include <pmr_0/dists.h>

#include <pmr_0/file_descriptor.h>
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pmr_0 {
namespace {

namespace fs = std::filesystem;
using namespace dists;

// The operating system the program is built for, as platform_default_root() takes it.
#ifdef Q_OS_WIN
constexpr char OS_NAME[] = "nt";
#else
constexpr char OS_NAME[] = "posix";
#endif

constexpr char CONTINUATION_WITHOUT_KEY[] = ": continuation without key";
constexpr char LINE_WITHOUT_KEY[] = ": line without key: ";
constexpr char MISSING[] = ": missing ";
constexpr char VERSION_NOT_A_NUMBER[] = ": version is not a number";
constexpr char FILE_OUTSIDE_ENTRY[] = ": file outside entry folder";
constexpr char FILE_WITH_NUL[] = ": file name with a NUL character";
constexpr char FILE_NAMES_A_FOLDER[] = ": file name ends in a folder separator or dot";
constexpr char INVALID_UTF8_AT[] = ": invalid UTF-8 at byte ";
constexpr char NOT_A_REGULAR_FILE[] = "not a regular file: '";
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

// --- files ---

// A file open for reading, refused with IoError unless it is a regular file: a FIFO would block
// a reader for ever and a device such as /dev/zero would be read without end. The type is
// checked on the opened descriptor, so what is read is what was checked; the open itself does
// not block.
class RegularFile
{
public:
    // The file at `path`, links followed. Throws the system's error on `path`, or on `shown`
    // when given.
    explicit RegularFile(const fs::path &path, const std::optional<fs::path> &shown = {})
        : _shown(shown.value_or(path))
    {
#ifdef Q_OS_WIN
        _fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
        do {
            _fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (_fd < 0 && errno == EINTR);
#endif
        if (_fd < 0)
            throw_os_error(errno, _shown);
        _check_regular();
    }
    // Takes over the open descriptor `fd`; errors name `shown`.
    RegularFile(int fd, fs::path shown)
        : _shown(std::move(shown))
        , _fd(fd)
    {
        _check_regular();
    }
    ~RegularFile()
    {
        _close();
    }
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    int fd() const noexcept
    {
        return _fd;
    }
    const fs::path &shown() const noexcept
    {
        return _shown;
    }

    // Up to `size` bytes into `buffer`; 0 at the end. Throws the system's error.
    std::size_t read(unsigned char *buffer, std::size_t size) const
    {
        for (;;) {
#ifdef Q_OS_WIN
            const int n = ::_read(_fd, buffer, unsigned(std::min<std::size_t>(size, 1u << 30)));
#else
            const ssize_t n = ::read(_fd, buffer, size);
#endif
            if (n >= 0)
                return std::size_t(n);
            if (errno != EINTR)
                throw_os_error(errno, _shown);
        }
    }

private:
    void _check_regular()
    {
        int error = 0;
        const DescriptorType type = descriptor_type(_fd, error);
        if (type != DescriptorType::REGULAR) {
            _close();
            if (type == DescriptorType::UNKNOWN)
                throw_os_error(error, _shown);
            if (type == DescriptorType::DIRECTORY)
                throw_os_error(EISDIR, _shown);
            throw IoError(NOT_A_REGULAR_FILE + utf8_of(_shown) + "'");
        }
        // Reads of a regular file wait for the disk either way; the flag was for the open.
        set_blocking(_fd);
    }

    void _close() noexcept
    {
        close_descriptor(_fd);
    }

    fs::path _shown;
    int _fd = -1;
};

// --- hashing ---

struct DigestDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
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

std::string sha256_of_file(const RegularFile &file)
{
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeError(NO_SHA256);
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_BYTES);
    while (const std::size_t n = file.read(chunk.get(), CHUNK_BYTES))
        EVP_DigestUpdate(context.get(), chunk.get(), n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_of(digest, length);
}

// --- verification ---

// A state of an entry file: its path as text, then the file system's device and file number,
// its size in bytes and its modification and change times in nanoseconds. A file replaced by
// another (a rename over it) has another file number or change time even where the size and the
// modification time agree, and so does a file rewritten in place whose modification time was
// put back.
using FileState =
    std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

FileState state_of(const RegularFile &file, const std::string &path_text)
{
#ifdef Q_OS_WIN
    struct _stat64 info;
    const bool stated = ::_fstat64(file.fd(), &info) == 0;
    constexpr std::int64_t NS = 1000000000;
    const auto times = [&] {
        return std::pair(std::int64_t(info.st_mtime) * NS, std::int64_t(info.st_ctime) * NS);
    };
#else
    struct stat info;
    const bool stated = ::fstat(file.fd(), &info) == 0;
    const auto times = [&] {
        const auto ns = [](const struct timespec &t) {
            return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        };
        return std::pair(ns(info.st_mtim), ns(info.st_ctim));
    };
#endif
    if (!stated)
        throw_os_error(errno, file.shown());
    const auto [modified_ns, changed_ns] = times();
    return {path_text,
            std::uint64_t(info.st_dev),
            std::uint64_t(info.st_ino),
            info.st_size,
            modified_ns,
            changed_ns};
}

// A state is kept only when its file was last written clearly before its hash began: a write
// that is still going on, or that the file system stamps with the same coarse time as a write
// before it, leaves a state that may name other bytes than the ones hashed. The margin covers
// coarse time stamps (two seconds on some file systems).
constexpr std::int64_t SETTLED_NS = 2000000000;

bool settled(const FileState &state, std::int64_t hash_started_ns)
{
    return std::get<4>(state) < hash_started_ns - SETTLED_NS &&
           std::get<5>(state) < hash_started_ns - SETTLED_NS;
}

struct ClockSlot
{
    std::mutex mutex;
    std::function<std::chrono::system_clock::time_point()> clock;
};

ClockSlot &clock_slot()
{
    static ClockSlot slot;
    return slot;
}

// The wall clock in nanoseconds since the epoch, as file times count.
std::int64_t now_ns()
{
    std::chrono::system_clock::time_point now;
    {
        ClockSlot &slot = clock_slot();
        const std::lock_guard lock(slot.mutex);
        now = slot.clock ? slot.clock() : std::chrono::system_clock::now();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Whether a manifest's `file` leaves the entry folder by its text: an absolute path (or one with
// a root of its own) or one with a ".." step.
bool leaves_entry_folder(const fs::path &file)
{
    return file.has_root_path() ||
           std::any_of(file.begin(), file.end(), [](const fs::path &step) { return step == ".."; });
}

// Whether `path` lies below `folder`, both real paths.
bool is_below(const fs::path &path, const fs::path &folder)
{
    const auto [in_folder, in_path] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return in_folder == folder.end() && in_path != path.end();
}

[[noreturn]] void throw_entry_error(const std::error_code &error, const fs::path &target)
{
    try {
        throw_os_error(error, target);
    } catch (const FileNotFoundError &) {
        std::throw_with_nested(EntryFileMissing(native_utf8_of(target)));
    }
}

#ifndef Q_OS_WIN
// The descriptor of the file `relative` below the folder `folder`, opened for reading without
// blocking, each step taken without following a link, so that nothing on the way leads out of
// `folder`; -1 with errno set when that fails (ELOOP or ENOTDIR where a step is a link).
int open_below(const fs::path &folder, const fs::path &relative)
{
    std::vector<fs::path> steps;
    std::copy_if(relative.begin(), relative.end(), std::back_inserter(steps),
                 [](const fs::path &step) { return !step.empty() && step != "."; });
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto step = steps.begin(); dir >= 0 && step != steps.end();) {
        const fs::path &name = *step;
        const bool last = ++step == steps.end();
        const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next;
        do {
            next = ::openat(dir, name.c_str(), flags);
        } while (next < 0 && errno == EINTR);
        const int error = errno;
        ::close(dir);
        errno = error;
        dir = next;
    }
    return dir;
}
#endif

// The entry file `target` (`file` in `entry_dir`), opened where its real path lies: below the
// real path of the entry folder, else ManifestInvalid "<manifest>: file outside entry folder".
// EntryFileMissing when it does not exist.
RegularFile open_entry_file(const fs::path &entry_dir, const fs::path &file, const fs::path &target,
                            const std::string &manifest_where)
{
#ifndef Q_OS_WIN
    // Without a link on the way, the file lies below the entry folder as it is named.
    if (const int fd = open_below(entry_dir, file); fd >= 0)
        return RegularFile(fd, target);
    if (errno != ELOOP && errno != ENOTDIR)
        throw_entry_error(std::error_code(errno, std::generic_category()), target);
#endif
    std::error_code error;
    const fs::path real_target = fs::canonical(target, error);
    if (error)
        throw_entry_error(error, target);
    const fs::path real_folder = fs::canonical(entry_dir, error);
    if (error)
        throw_os_error(error, entry_dir);
    if (!is_below(real_target, real_folder))
        throw ManifestInvalid(manifest_where + FILE_OUTSIDE_ENTRY);
#ifdef Q_OS_WIN
    return RegularFile(real_target, target);
#else
    const int fd = open_below(real_folder, real_target.lexically_relative(real_folder));
    if (fd < 0)
        throw_os_error(errno, target);
    return RegularFile(fd, target);
#endif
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
#ifdef Q_OS_WIN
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

void dists::detail::set_clock_for_tests(
    std::function<std::chrono::system_clock::time_point()> clock)
{
    ClockSlot &slot = clock_slot();
    const std::lock_guard lock(slot.mutex);
    slot.clock = std::move(clock);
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
        const RegularFile file(path);
        unsigned char chunk[1 << 16];
        while (const std::size_t n = file.read(chunk, sizeof chunk))
            text.append(reinterpret_cast<const char *>(chunk), n);
    } catch (const FileNotFoundError &) {
        std::throw_with_nested(ManifestMissing(where));
    }
    if (const std::size_t at = invalid_utf8_at(text); at != std::string_view::npos)
        throw ValueError(where + INVALID_UTF8_AT + std::to_string(at));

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
    return sha256_of_file(RegularFile(path));
}

fs::path verify_entry(const fs::path &entry_dir)
{
    const fs::path manifest_path = entry_dir / MANIFEST_NAME;
    const Manifest manifest = read_manifest(manifest_path);
    const std::string where = native_utf8_of(manifest_path);
    if (manifest.file.find('\0') != std::string::npos)
        throw ManifestInvalid(where + FILE_WITH_NUL);
    const fs::path file = path_from_utf8(manifest.file);
    if (leaves_entry_folder(file))
        throw ManifestInvalid(where + FILE_OUTSIDE_ENTRY);
    // Such a name would be opened as the file before it, and the path handed back could not be.
    if (file.filename().empty() || file.filename() == ".")
        throw ManifestInvalid(where + FILE_NAMES_A_FOLDER);
    const fs::path target = entry_dir / file;
    const RegularFile opened = open_entry_file(entry_dir, file, target, where);
    // The state of the very file that is hashed, before and after: a state is kept only when the
    // file did not change meanwhile.
    const std::string path_text = utf8_of(target);
    const FileState before = state_of(opened, path_text);
    if (verified().contains(before))
        return target;
    const std::int64_t hash_started_ns = now_ns();
    const std::string digest = sha256_of_file(opened);
    const FileState after = state_of(opened, path_text);
    if (digest != manifest.sha256)
        throw Sha256Mismatch(native_utf8_of(target) + SHA256_IS + digest + MANIFEST_SAYS +
                             manifest.sha256);
    if (before == after && settled(before, hash_started_ns))
        verified().insert(before);
    return target;
}

fs::path model_file(const std::string &name, std::uint64_t version,
                    const std::optional<fs::path> &root)
{
    const fs::path base = root ? *root : dists_root();
    return verify_entry(base / MODELS_DIR_NAME / path_from_utf8(name) / std::to_string(version));
}

} // namespace pmr_0
