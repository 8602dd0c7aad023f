/*
 * Writes a file so that its final name only ever receives finished content. The bytes go to a
 * hidden temporary file in the target's folder, are flushed to the disk, and a rename then puts
 * them in place. The order is construct, write() as often as needed, optionally hold_replaced()
 * and flush(), then commit(); an object destroyed without a commit deletes its temporary files. A
 * separate sweep deletes temporary files that earlier runs left behind. System error codes become
 * NoSpaceError when room is lacking and IoError otherwise, and a shared atomic counter lets tests
 * simulate a full disk.
 */
#include <pmr_app_tintara/pending_file.h>

#include <pmr_0/errors.h>
#include <pmr_0/utf8_paths.h>

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pmr_app_tintara {

namespace {

using pmr_0::IoError;

std::string display(const std::filesystem::path &path)
{
    return pmr_0::utf8_of(path);
}

std::string os_error(int code, const std::filesystem::path &path)
{
    return std::generic_category().message(code) + ": '" + display(path) + "'";
}

// A used-up disk quota counts as lack of room too, on platforms that define EDQUOT.
bool no_room(int code)
{
#ifdef EDQUOT
    if (code == EDQUOT)
        return true;
#endif
    return code == ENOSPC;
}

// The error of a file that cannot be written: NoSpaceError for lack of room.
[[noreturn]] void throw_write_error(int code, const std::filesystem::path &path)
{
    if (no_room(code))
        throw NoSpaceError(os_error(code, path));
    throw IoError(os_error(code, path));
}

// Temporary files are named TEMP_PREFIX, digits, TEMP_SUFFIX, hidden in the target's folder.
constexpr char TEMP_PREFIX[] = ".export-";
constexpr char TEMP_SUFFIX[] = ".part";

bool is_temp_name(std::string_view name)
{
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX))
        return false;
    // The prefix ends in "-" and the suffix starts with ".", so the two cannot overlap and the
    // length cannot underflow: ".export-42.part" has 15 characters, less 8 and 5 leaves the 2 of
    // "42".
    const std::string_view digits = name.substr(
        sizeof TEMP_PREFIX - 1, name.size() - (sizeof TEMP_PREFIX - 1) - (sizeof TEMP_SUFFIX - 1));
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

void remove_stale_temporary_files(const std::filesystem::path &folder)
{
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // A folder that cannot be opened, or an error while stepping through it, ends the sweep
    // silently.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code ignored; // a file that vanishes or cannot be examined stays
        // is_regular_file() follows links, so a link to a regular file needs the separate
        // is_symlink() test to be left alone.
        if (!is_temp_name(pmr_0::utf8_of(it->path().filename())) || !it->is_regular_file(ignored) ||
            it->is_symlink(ignored))
            continue;
        const auto written = it->last_write_time(ignored);
        // The age limit spares the fresh temporary files of exports that may still be running.
        if (!ignored && now - written > STALE_TEMPORARY_AGE)
            std::filesystem::remove(it->path(), ignored);
    }
}

namespace {

// The room of set_disk_room_for_tests(); negative: no limit.
std::atomic<long long> disk_room_for_tests = -1;

// Takes `bytes` of the room a test set; false when there is not that much left.
bool take_room(std::size_t bytes)
{
    long long room = disk_room_for_tests.load();
    while (room >= 0) {
        if (room < (long long)bytes)
            return false;
        // A failed exchange reloads `room`, so the limit is checked again against the current
        // value. With room 100, two concurrent writes of 60 cannot both pass: one leaves 40 and
        // the other is refused.
        if (disk_room_for_tests.compare_exchange_weak(room, room - (long long)bytes))
            return true;
    }
    return true;
}

void give_back_room(std::uint64_t bytes)
{
    long long room = disk_room_for_tests.load();
    while (room >= 0 && !disk_room_for_tests.compare_exchange_weak(room, room + (long long)bytes)) {
    }
}

// A new temporary name in `folder`: TEMP_PREFIX, digits, TEMP_SUFFIX. Not derived from a
// target's name: one near the file system's limit must not make the temporary name too long.
std::filesystem::path temp_name(const std::filesystem::path &folder, std::random_device &random)
{
    const std::string tag = std::string(TEMP_PREFIX) + std::to_string(random()) +
                            std::to_string(random()) + std::string(TEMP_SUFFIX);
    return folder / pmr_0::path_from_utf8(tag);
}

std::filesystem::path folder_of(const std::filesystem::path &target)
{
    // A bare name such as "a.jpg" has no parent path and means the current folder. Temporary files
    // must share the target's folder so that rename and hard link stay within one file system.
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

} // namespace

PendingFile::PendingFile(std::filesystem::path target)
    : _target(std::move(target))
{
    const std::filesystem::path folder = folder_of(_target);
    std::random_device random;
    // Exclusive creation never opens an existing file. Only a name collision is worth another try
    // with new digits; other errors end the loop, with errno kept for the throw below.
    for (int attempt = 0; attempt < 16 && _fd < 0; ++attempt) {
        _path = temp_name(folder, random);
#ifdef Q_OS_WIN
        _fd =
            _wopen(_path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
        if (_fd < 0 && errno != EEXIST)
            break;
    }
    if (_fd < 0)
        throw_write_error(errno, _target);
}

// The source is left with no descriptor and marked committed, so its destructor neither deletes
// the file nor gives back room that now belongs to this object.
PendingFile::PendingFile(PendingFile &&other) noexcept
    : _target(std::move(other._target))
    , _path(std::move(other._path))
    , _replaced(std::move(other._replaced))
    , _fd(std::exchange(other._fd, -1))
    , _written(other._written)
    , _written_back(other._written_back)
    , _flushed(other._flushed)
    , _committed(std::exchange(other._committed, true))
{}

PendingFile::~PendingFile()
{
    // Closing comes first because Windows does not delete a file that is still open.
    close_fd();
    if (!_committed) {
        give_back_room(_written);
        std::error_code ignored;
        std::filesystem::remove(_path, ignored);
        if (!_replaced.empty())
            std::filesystem::remove(_replaced, ignored);
    }
}

// Gives the file now at the target a second name, so that its data outlives the rename in
// commit(). This is best effort: if the target is missing, is a symbolic link, or cannot be
// hard-linked, nothing is held and commit() returns an empty path.
void PendingFile::hold_replaced()
{
    std::error_code error;
    if (!_replaced.empty() ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(_target, error)))
        return;
    const std::filesystem::path folder = folder_of(_target);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path name = temp_name(folder, random);
        std::filesystem::create_hard_link(_target, name, error);
        if (!error) {
            _replaced = name;
            return;
        }
        if (error != std::errc::file_exists)
            return;
    }
}

void PendingFile::flush()
{
#ifdef Q_OS_WIN
    const bool flushed = ::_commit(_fd) == 0;
#else
    const bool flushed = ::fsync(_fd) == 0;
#endif
    if (!flushed)
        throw_write_error(errno, _target);
    _flushed = true;
}

// Returns the name that still holds the replaced file, or an empty path; from here on the caller
// has to delete it. If a step throws, _committed stays false and the destructor cleans up.
std::filesystem::path PendingFile::commit()
{
    if (!_flushed)
        flush();
    if (close_fd() != 0)
        throw_write_error(errno, _target);
    std::error_code error;
    std::filesystem::rename(_path, _target, error);
    if (error)
        throw IoError(error.message() + ": '" + display(_target) + "'");
    _committed = true;
    return std::exchange(_replaced, {});
}

int PendingFile::close_fd()
{
    if (_fd < 0)
        return 0;
#ifdef Q_OS_WIN
    const int result = _close(_fd);
#else
    const int result = ::close(_fd);
#endif
    // Cleared even when closing failed, since the descriptor must not be closed twice: its number
    // may already belong to another file.
    _fd = -1;
    return result;
}

#ifdef __linux__
// Bytes written to a PendingFile between two starts of the disk's writeback.
constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t(1) << 20;
#endif

void PendingFile::write(std::span<const std::uint8_t> bytes)
{
    // The room for the whole span is taken up front, so a refused write leaves the file untouched.
    if (!take_room(bytes.size()))
        throw_write_error(ENOSPC, _target);
    while (!bytes.empty()) {
#ifdef Q_OS_WIN
        // The count parameter here is an unsigned int, so larger spans go out in pieces of at most
        // 1 GiB.
        const auto written =
            _write(_fd, bytes.data(), unsigned(std::min<std::size_t>(bytes.size(), 1u << 30)));
#else
        const auto written = ::write(_fd, bytes.data(), bytes.size());
#endif
        if (written < 0 && errno == EINTR)
            continue;
        // A result of zero is treated as an I/O error, as otherwise the loop could spin forever.
        if (written <= 0) {
            const int code = written < 0 ? errno : EIO;
            // Only the unwritten rest is returned here; the part already written is counted in
            // _written and returned by the destructor.
            give_back_room(bytes.size());
            throw_write_error(code, _target);
        }
        bytes = bytes.subspan(std::size_t(written));
        _written += std::uint64_t(written);
    }
#ifdef __linux__
    // The disk starts writing what came a MiB at a time, so that flush() waits only for the rest.
    // Its errors are those that flush() reports.
    if (_written - _written_back >= WRITEBACK_BYTES) {
        (void)::sync_file_range(_fd, off64_t(_written_back), off64_t(_written - _written_back),
                                SYNC_FILE_RANGE_WRITE);
        // The next range starts where this one ended. With writes of 600 KiB, the second one
        // starts bytes 0 to 1200 KiB and the fourth starts 1200 to 2400 KiB.
        _written_back = _written;
    }
#endif
}

void detail::set_disk_room_for_tests(long long bytes)
{
    disk_room_for_tests = bytes;
}

} // namespace pmr_app_tintara
