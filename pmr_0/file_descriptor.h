#pragma once

// Checks and care of an open file descriptor, the same on every system: what it refers to, its
// blocking mode, and its closing. Any thread.

namespace pmr_0 {

// What an open descriptor refers to, by fstat().
enum class DescriptorType {
    REGULAR,   // a regular file
    DIRECTORY, // a folder
    OTHER,     // a FIFO, a device, a socket, ...
    UNKNOWN,   // fstat() failed: the system's error is in `error`
};
DescriptorType descriptor_type(int fd, int &error) noexcept;

// Reads of `fd` wait for data again: clears O_NONBLOCK, with which a file was opened so that
// opening it could not block. Nothing on Windows, which has no such flag.
void set_blocking(int fd) noexcept;

// Closes `fd` when it is open (not negative) and sets it to -1.
void close_descriptor(int &fd) noexcept;

} // namespace pmr_0
