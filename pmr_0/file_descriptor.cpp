#include <pmr_0/file_descriptor.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pmr_0 {

DescriptorType descriptor_type(int fd, int &error) noexcept
{
#ifdef _WIN32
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

void set_blocking(int fd) noexcept
{
#ifndef _WIN32
    const int flags = ::fcntl(fd, F_GETFL);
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
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    fd = -1;
}

} // namespace pmr_0
