// The POSIX layer of the inspector's endpoints. Files are opened without following a link at
// the last step and are used only when they are the user's own regular files: in a shared
// temporary folder, a link or file that someone else planted would otherwise receive the token
// or stand in for the inspector.

#include <QtGlobal>

#ifndef Q_OS_WIN

#include <pmr_0/python_remoting_p.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pmr_0 {

namespace {

namespace fs = std::filesystem;

constexpr char NOT_OWN_FILE[] = "not a regular file of this user";
constexpr char READABLE_BY_OTHERS[] = "readable by other users";
constexpr char FOREIGN_PEER[] = "served by another user";
constexpr char PATH_TOO_LONG[] = "AF_UNIX path too long";
// Size of the stack buffer in read_file, not a limit: a 10000-byte file is gathered over several
// reads.
constexpr std::size_t READ_CHUNK = 4096;

using detail::NOT_AN_ENDPOINT;
using detail::throw_io_error;

// For errors on a socket already in use, where no path is at hand. The three codes that mean the
// peer has left get a type of their own, so a caller can tell a lost connection from other
// failures.
[[noreturn]] void fail(int code)
{
    if (code == ECONNRESET || code == ECONNABORTED || code == EPIPE)
        throw ConnectionGoneError(std::generic_category().message(code));
    throw IoError(std::generic_category().message(code));
}

// Unlike the overload without a path, this one makes no ConnectionGoneError, whatever the code is.
[[noreturn]] void fail(int code, const fs::path &path)
{
    throw_io_error(std::generic_category().message(code), path);
}

// A file descriptor, closed with its owner.
class Fd
{
public:
    // Takes over `fd`. A negative value is accepted, so the result of open can be wrapped first
    // and checked afterwards.
    explicit Fd(int fd)
        : _fd(fd)
    {}
    ~Fd()
    {
        // This close may overwrite errno, but callers pass errno to fail before the stack unwinds,
        // so the reported code is the original one.
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    // Leaves -1 behind, which makes the destructor do nothing; the caller must close the
    // descriptor itself.
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// For a path, `status` has to come from lstat: a link then shows up as a link and fails the test,
// where stat would describe its target.
bool own_regular_file(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

// The status of the open file `fd`, refused unless it is the user's own regular file.
struct stat own_file_status(int fd, const fs::path &path)
{
    struct stat status = {};
    // Asks about the open descriptor, not the path, so the file judged here is the one read later
    // even if the path is replaced in between.
    if (::fstat(fd, &status) != 0)
        fail(errno, path);
    if (!own_regular_file(status))
        throw_io_error(NOT_OWN_FILE, path);
    return status;
}

// `path` serves the error message only. SOCK_CLOEXEC sets the flag as the socket is made, leaving
// no moment in which a child process could inherit it.
Socket new_socket(int domain, const fs::path &path)
{
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(errno, path);
    return Socket(fd);
}

sockaddr_un unix_address(const fs::path &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string &native = path.native();
    // An equal size is refused too, because the terminating null needs a byte: with a 108-byte
    // sun_path the longest path has 107 bytes.
    if (native.size() >= sizeof address.sun_path)
        throw_io_error(PATH_TOO_LONG, path);
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
    return address;
}

const sockaddr *generic(const void *address)
{
    return static_cast<const sockaddr *>(address);
}

// Gives the user at the other end of a connected Unix-domain socket, as the kernel recorded it and
// not as the peer claims it.
uid_t peer_uid(int fd, const fs::path &path)
{
#ifdef SO_PEERCRED
    ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        fail(errno, path);
    return credentials.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0)
        fail(errno, path);
    return uid;
#endif
}

} // namespace

// --- Socket -----------------------------------------------------------------------------------

void Socket::close() noexcept
{
    if (*this)
        ::close(release());
}

Socket Socket::accept() const
{
    for (;;) {
        // An accepted socket does not take over the close-on-exec flag of the listening one, so it
        // is asked for again here.
        const int fd = ::accept4(_handle, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return Socket(fd);
        if (errno != EINTR)
            fail(errno);
    }
}

// Three outcomes: bytes, an empty string when the peer has ended its stream, and no value when
// nothing has arrived yet. `max_bytes` must be above zero, or an empty result could not be told
// from the end of the stream.
std::optional<std::string> Socket::receive(std::size_t max_bytes) const
{
    // Not a string of max_bytes: filling it first would cost more than most reads.
    const std::unique_ptr<char[]> buffer(new char[max_bytes]);
    for (;;) {
        // MSG_DONTWAIT keeps just this call from blocking; the mode of the socket itself stays as
        // it is.
        const ssize_t received = ::recv(_handle, buffer.get(), max_bytes, MSG_DONTWAIT);
        if (received >= 0)
            return std::string(buffer.get(), static_cast<std::size_t>(received));
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno != EINTR)
            fail(errno);
    }
}

// Sends first and looks at the deadline only when the socket takes no more, so data that fits at
// once goes out even after the deadline. When this throws, part of the data may already have been
// sent.
void Socket::send_all(std::string_view data, std::chrono::steady_clock::time_point deadline) const
{
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE that ends the process.
        const ssize_t sent = ::send(_handle, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail(errno);
        // Rounded up: 0.4 ms left becomes 1 ms and is still waited for, where truncation would
        // give 0 and time out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            fail(ETIMEDOUT);
        pollfd writable = {_handle, POLLOUT, 0};
        // The outcome of the wait is not examined: after a timeout, a signal or a hang-up the loop
        // sends again, and that send or the deadline check decides. The wait is capped because
        // poll takes an int; a longer one is done in rounds.
        if (::poll(&writable, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) <
                0 &&
            errno != EINTR)
            fail(errno);
    }
}

// Gives how many bytes were taken, possibly fewer than offered; the caller keeps the rest. Zero
// for non-empty data means that the socket is full for now, not that it failed.
std::size_t Socket::send_some(std::string_view data) const
{
    for (;;) {
        const ssize_t sent = ::send(_handle, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<std::size_t>(sent);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            fail(errno);
    }
}

void Socket::shutdown_sending() const
{
    // Ends only the sending direction: the peer reads end of input after the data already sent,
    // and receive still works here.
    if (::shutdown(_handle, SHUT_WR) != 0)
        fail(errno);
}

namespace detail {

bool unix_sockets_available()
{
    return true;
}

std::optional<fs::path> environment_value(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    // Copied into a path at once, since a later change of the environment may invalidate the
    // pointer. A variable that is set but empty gives an empty path, not a missing value.
    return fs::path(value);
}

// --- Files ------------------------------------------------------------------------------------

void remove_endpoint_leftover(const fs::path &path, RemotingTransport transport)
{
    struct stat status = {};
    // lstat, so that a link is judged as itself and refused under either transport, even when it
    // leads to a socket or an own file.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return;
        fail(errno, path);
    }
    const bool made_by_inspector =
        transport == RemotingTransport::UNIX ? S_ISSOCK(status.st_mode) : own_regular_file(status);
    if (!made_by_inspector)
        throw_io_error(NOT_AN_ENDPOINT, path);
    // ENOENT means that the file went away after the check, which is the result wanted anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail(errno, path);
}

void write_private_file(const fs::path &path, std::string_view bytes)
{
    // Made anew, never written in place: a file in place may be a hard link that another user
    // planted to a file of ours they can read, and the bytes would reach them through it. What
    // stands there is removed first when it is the user's own regular file (which leaves any
    // other name of it alone); a link, a FIFO or another user's file is refused and stays.
    struct stat status = {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!own_regular_file(status))
            throw_io_error(NOT_OWN_FILE, path);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail(errno, path);
    } else if (errno != ENOENT) {
        fail(errno, path);
    }
    // O_EXCL: whatever was planted there since is refused, not opened.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        fail(errno, path);
    // The mode given to open is reduced by the umask: with a umask of 0200 the file would get
    // 0400. This sets 0600 exactly.
    if (::fchmod(file.get(), 0600) != 0)
        fail(errno, path);
    // A write may take only part of the bytes, so the view shrinks until nothing is left. On
    // failure the new file stays, and removing it is up to the caller.
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closed by hand because some file systems report a failed write only here, and the destructor
    // would drop that error. The release comes first so that the descriptor is not closed twice.
    if (::close(file.release()) != 0)
        fail(errno, path);
}

std::optional<std::string> read_file(const fs::path &path, FileTrust trust)
{
    // O_NOFOLLOW makes open fail on a link at the last step. O_NONBLOCK keeps it from hanging on a
    // FIFO without a writer, which own_file_status then refuses.
    const int flags =
        O_RDONLY | O_CLOEXEC | (trust == FileTrust::ANY ? 0 : O_NOFOLLOW | O_NONBLOCK);
    Fd file(::open(path.c_str(), flags));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno, path);
    }
    if (trust != FileTrust::ANY) {
        const struct stat status = own_file_status(file.get(), path);
        // Mode 0640 has the group's read bit and is refused; 0600 has neither bit and passes.
        if (trust == FileTrust::PRIVATE && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
            throw_io_error(READABLE_BY_OTHERS, path);
    }
    std::string content;
    char chunk[READ_CHUNK];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, path);
        }
        // Only a read of zero bytes is the end; a short read is not. An empty file gives an empty
        // string, unlike a missing one.
        if (got == 0)
            return content;
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

// --- Sockets ----------------------------------------------------------------------------------

Socket listen_unix(const fs::path &path)
{
    // Built before the socket, so a path that is too long fails with nothing opened. A socket file
    // already at `path` makes bind fail and has to be removed beforehand.
    const sockaddr_un address = unix_address(path);
    Socket socket = new_socket(AF_UNIX, path);
    // The order matters: bind creates the file, chmod narrows its mode, and only listen lets
    // clients connect, so none gets in under the wider mode. The chain stops at the first failure,
    // whose errno is the one reported.
    if (::bind(socket.native_handle(), generic(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(socket.native_handle(), SOMAXCONN) != 0)
        fail(errno, path);
    return socket;
}

Socket listen_tcp(TcpAddress &bound, const fs::path &endpoint_path)
{
    Socket socket = new_socket(AF_INET, endpoint_path);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = 0; // the system chooses a free port
    ::inet_pton(AF_INET, LOOPBACK_HOST, &address.sin_addr);
    socklen_t size = sizeof address;
    // getsockname has to follow bind: it overwrites `address` with the port that the system chose.
    if (::bind(socket.native_handle(), generic(&address), sizeof address) != 0 ||
        ::getsockname(socket.native_handle(), reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        ::listen(socket.native_handle(), SOMAXCONN) != 0)
        fail(errno, endpoint_path);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    // The port is stored in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) on a
    // little-endian machine without ntohs. `bound` is left untouched when an earlier step throws.
    bound = TcpAddress{host, ntohs(address.sin_port)};
    return socket;
}

Socket connect_unix(const fs::path &path)
{
    const sockaddr_un address = unix_address(path);
    Socket socket = new_socket(AF_UNIX, path);
    if (::connect(socket.native_handle(), generic(&address), sizeof address) != 0)
        fail(errno, path);
    // Checked before the socket is handed out, so nothing has been sent when another user's server
    // is refused.
    if (peer_uid(socket.native_handle(), path) != ::geteuid())
        throw_io_error(FOREIGN_PEER, path);
    return socket;
}

Socket connect_tcp(const TcpAddress &address, const fs::path &endpoint_path)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status =
        ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    // getaddrinfo returns codes of its own, not errno values, hence gai_strerror in place of fail.
    if (status != 0)
        throw_io_error(::gai_strerror(status), endpoint_path);
    // Frees the result list on every way out, including the throws below.
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> owned(found, ::freeaddrinfo);
    Socket socket = new_socket(AF_INET, endpoint_path);
    // Only the first address found is tried.
    if (::connect(socket.native_handle(), found->ai_addr, found->ai_addrlen) != 0)
        fail(errno, endpoint_path);
    return socket;
}

void keep_from_child_processes(Socket::native_handle_type handle)
{
    // The current flags are read first so that setting one keeps the others; if that read fails,
    // nothing is written.
    const int flags = ::fcntl(handle, F_GETFD);
    if (flags >= 0)
        ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace detail

} // namespace pmr_0

#endif // Q_OS_WIN
