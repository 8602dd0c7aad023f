/*
 * Puts the POSIX and Windows descriptor calls behind one set of functions that are noexcept and
 * report failure through their results. The two fstat() queries copy errno into the caller's
 * variable at once and leave it untouched on success, while read_at() leaves the error in errno.
 * Nothing is kept between calls, and the caller owns the descriptor until close_descriptor() ends
 * it.
 */
#include <pmr_0/file_descriptor.h>

#include <QtGlobal>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pmr_0 {

DescriptorType descriptor_type(int fd, int &error) noexcept
{
#ifdef Q_OS_WIN
    struct _stat64 info;
    if (::_fstat64(fd, &info) != 0) {
        error = errno;
        return DescriptorType::UNKNOWN;
    }
    const auto type = info.st_mode & _S_IFMT;
    if (type == _S_IFREG)
        return DescriptorType::REGULAR;
    return type == _S_IFDIR ? DescriptorType::DIRECTORY : DescriptorType::OTHER;
#else
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        error = errno;
        return DescriptorType::UNKNOWN;
    }
    if (S_ISREG(info.st_mode))
        return DescriptorType::REGULAR;
    return S_ISDIR(info.st_mode) ? DescriptorType::DIRECTORY : DescriptorType::OTHER;
#endif
}

bool descriptor_state(int fd, DescriptorState &state, int &error) noexcept
{
#ifdef Q_OS_WIN
    struct _stat64 info;
    if (::_fstat64(fd, &info) != 0) {
        error = errno;
        return false;
    }
    // These times are whole seconds, so two changes within one second can give equal times.
    state = {std::uint64_t(info.st_dev),
             std::uint64_t(info.st_ino),
             std::int64_t(info.st_size),
             std::int64_t(info.st_mtime) * 1'000'000'000,
             std::int64_t(info.st_ctime) * 1'000'000'000,
             std::uint64_t(info.st_nlink)};
#else
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        error = errno;
        return false;
    }
    // Widening before multiplying keeps the product in 64 bits: 2 s and 500 ns give 2000000500.
    const auto ns = [](const struct timespec &time) {
        return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    state = {std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::int64_t(info.st_size),
             ns(info.st_mtim),           ns(info.st_ctim),           std::uint64_t(info.st_nlink)};
#endif
    return true;
}

long long read_at(int fd, std::uint64_t offset, void *into, std::size_t size) noexcept
{
#ifdef Q_OS_WIN
    // The read moves the shared position, so it is noted here and put back afterwards.
    const long long before = ::_lseeki64(fd, 0, SEEK_CUR);
    if (before < 0 || ::_lseeki64(fd, (long long)offset, SEEK_SET) < 0)
        return -1;
    // The count is capped at 1 GiB because the result is an int, so a larger request comes back
    // short before the file's end.
    const int got = ::_read(fd, into, unsigned(size < (1u << 30) ? size : (1u << 30)));
    // Seeking back may overwrite the errno of a failed read.
    const int saved = errno;
    ::_lseeki64(fd, before, SEEK_SET);
    errno = saved;
    return got;
#else
    // A signal that interrupts the read before any data arrives only repeats it.
    for (;;) {
        const ssize_t got = ::pread(fd, into, size, off_t(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
#endif
}

void set_blocking(int fd) noexcept
{
#ifndef Q_OS_WIN
    const int flags = ::fcntl(fd, F_GETFL);
    // The other status flags are written back as they were.
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#else
    (void)fd;
#endif
}

void close_descriptor(int &fd) noexcept
{
    if (fd < 0)
        return;
#ifdef Q_OS_WIN
    ::_close(fd);
#else
    ::close(fd);
#endif
    // The system may reuse the number, so a second call must not close it again.
    fd = -1;
}

} // namespace pmr_0
