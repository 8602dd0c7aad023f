#pragma once

// Checks and care of an open file descriptor, the same on every system: what it refers to, its
// state, reads at an offset, its blocking mode, and its closing. Any thread.

#include <cstddef>
#include <cstdint>

namespace pmr_0 {

// What an open descriptor refers to, by fstat().
enum class DescriptorType {
    REGULAR,   // a regular file
    DIRECTORY, // a folder
    OTHER,     // a FIFO, a device, a socket, ...
    UNKNOWN,   // fstat() failed: the system's error is in `error`
};
DescriptorType descriptor_type(int fd, int &error) noexcept;

// What fstat() tells of an open file that a write to it changes. That is which file it is (device
// and inode; on Windows, where there are none, 0), its size, and its modification and change times
// (on Windows, the creation time), in nanoseconds where the system keeps them so. It is also its
// count of names (links), whose change also sets the change time.
struct DescriptorState
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t links = 0;
    bool operator==(const DescriptorState &) const = default;
};
// False when fstat() failed: the system's error is in `error`.
bool descriptor_state(int fd, DescriptorState &state, int &error) noexcept;

// Reads up to `size` bytes at `offset` of the file, fewer at its end: the count, or -1 with the
// system's error in errno. The descriptor's own position stays where it was, also for the other
// descriptors that share it (on Windows, where there is no such read, as long as no other
// thread reads or moves them meanwhile).
long long read_at(int fd, std::uint64_t offset, void *into, std::size_t size) noexcept;

// Reads of `fd` wait for data again: clears O_NONBLOCK, with which a file was opened so that
// opening it could not block. Nothing on Windows, which has no such flag.
void set_blocking(int fd) noexcept;

// Closes `fd` when it is open (not negative) and sets it to -1.
void close_descriptor(int &fd) noexcept;

} // namespace pmr_0
