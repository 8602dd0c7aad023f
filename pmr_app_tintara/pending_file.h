#pragma once

// A file written under a temporary name beside its target and put in its place only once it is
// complete, so that the target is either the whole new file or left as it was. Also the removal
// of such files that an ended process left behind. Needs no image library. Any thread.

#include <pmr_0/errors.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>

namespace pmr_app_tintara {

// A file that cannot be written for lack of room on its disk (or in its owner's quota).
class NoSpaceError : public pmr_0::IoError
{
public:
    using IoError::IoError;
};

// A file written under a temporary name (".export-", digits, ".part") in its target's folder
// and renamed over the target by commit(), so that the target is either the whole new file or
// left as it was. Removed when destroyed without a commit. One owner at a time; any thread.
class PendingFile
{
public:
    // Creates the temporary file. Throws pmr_0::IoError when it cannot be created.
    explicit PendingFile(std::filesystem::path target);
    PendingFile(PendingFile &&other) noexcept;
    PendingFile &operator=(PendingFile &&) = delete;
    ~PendingFile();

    const std::filesystem::path &target() const { return _target; }

    // Appends `bytes`. Throws pmr_0::IoError naming the target when they cannot be written,
    // NoSpaceError for lack of room.
    void write(std::span<const std::uint8_t> bytes);

    // Waits until what was written is on the disk. Throws pmr_0::IoError (NoSpaceError).
    void flush();

    // Before commit(): gives the file that the target names now, if any, a second, temporary
    // name beside it, so that commit() replaces the target without dropping that file there
    // and then (which frees its space, on ext4 some 10 ms for a 10 MB photo), and hands that
    // name to the caller to remove when it suits. Without a commit, this object removes it.
    // Where the name cannot be made (no such file, no hard links), commit() replaces the
    // target as it would have.
    void hold_replaced();

    // Renames the file over the target, flushed first (unless flush() was called): were the
    // rename to reach the disk before the data, a power loss could leave an empty file where
    // the old one was. Throws pmr_0::IoError; the temporary file then goes with this object.
    // Returns the name hold_replaced() gave the file replaced, which the caller removes (empty:
    // none).
    std::filesystem::path commit();

private:
    int close_fd();

    std::filesystem::path _target;
    std::filesystem::path _path;
    std::filesystem::path _replaced; // hold_replaced()'s name
    int _fd = -1;
    std::uint64_t _written = 0;      // bytes written so far
    std::uint64_t _written_back = 0; // of which the disk's writeback was started
    bool _flushed = false;
    bool _committed = false;
};

namespace detail {
// For tests: the bytes that the PendingFiles of this process may still write between them, as on
// a small disk (the bytes of a file removed without a commit are given back); beyond them a
// write fails as for lack of room. Negative: no limit (the default).
void set_disk_room_for_tests(long long bytes);
} // namespace detail

// A temporary file of save_image() whose last write is older than this was left by a process
// that ended while writing it: a save writes its file from start to end within seconds, and the
// margin also covers a file server whose clock differs from this machine's.
inline constexpr std::chrono::hours STALE_TEMPORARY_AGE{24};

// Removes from `folder` the temporary files of save_image() that are older than
// STALE_TEMPORARY_AGE: regular files named as it names them, nothing else. Failures are
// ignored; files that cannot be removed stay.
void remove_stale_temporary_files(const std::filesystem::path &folder);

} // namespace pmr_app_tintara
