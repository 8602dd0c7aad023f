// The Windows layer of the inspector's endpoints: Winsock with TCP only (the transport is always
// TCP here), and the endpoint and token files through the Win32 file calls. Files are opened
// without following a reparse point (a link) at the last step; Windows has no file modes, so the
// files are merely left writable, in the user's own temporary folder.

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <pmr_0/python_remoting_p.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

namespace pmr_0 {

namespace {

namespace fs = std::filesystem;

constexpr char NOT_OWN_FILE[] = "not a regular file";
constexpr DWORD READ_CHUNK = 4096;

using detail::NOT_AN_ENDPOINT;
using detail::throw_io_error;

[[noreturn]] void fail(DWORD code)
{
    if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN)
        throw ConnectionGoneError(std::system_category().message(static_cast<int>(code)));
    throw IoError(std::system_category().message(static_cast<int>(code)));
}

[[noreturn]] void fail(DWORD code, const fs::path &path)
{
    throw_io_error(std::system_category().message(static_cast<int>(code)), path);
}

void start_winsock()
{
    static std::once_flag once;
    static int status = 0;
    std::call_once(once, [] {
        WSADATA data;
        status = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (status != 0)
        fail(static_cast<DWORD>(status));
}

Socket new_socket(const fs::path &path)
{
    start_winsock();
    // Overlapped, as socket() makes them: an asio loop serves a listening socket through an I/O
    // completion port, which takes overlapped sockets only. Blocking calls work on it as well.
    const SOCKET handle = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET)
        fail(static_cast<DWORD>(::WSAGetLastError()), path);
    return Socket(handle);
}

struct HandleCloser
{
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Opens `path` without following a reparse point; null when it does not exist and `creation`
// is OPEN_EXISTING. Refuses a reparse point and anything but a file.
OwnedHandle open_file(const fs::path &path, DWORD access, DWORD creation, bool follow_links)
{
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  creation, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (creation == OPEN_EXISTING && error == ERROR_FILE_NOT_FOUND)
            return nullptr;
        fail(error, path);
    }
    OwnedHandle owned(handle);
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info))
        fail(::GetLastError(), path);
    const DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!follow_links && (info.dwFileAttributes & not_a_file) != 0)
        throw_io_error(NOT_OWN_FILE, path);
    return owned;
}

} // namespace

// --- Socket -----------------------------------------------------------------------------------

void Socket::close() noexcept
{
    if (*this)
        ::closesocket(static_cast<SOCKET>(release()));
}

Socket Socket::accept() const
{
    const SOCKET handle = ::accept(static_cast<SOCKET>(_handle), nullptr, nullptr);
    if (handle == INVALID_SOCKET)
        fail(static_cast<DWORD>(::WSAGetLastError()));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    return Socket(handle);
}

std::optional<std::string> Socket::receive(std::size_t max_bytes) const
{
    // No per-call flag for a receive that does not wait: ask first whether one would.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(_handle), &readable);
    timeval now = {0, 0};
    const int ready = ::select(0, &readable, nullptr, nullptr, &now);
    if (ready == SOCKET_ERROR)
        fail(static_cast<DWORD>(::WSAGetLastError()));
    if (ready == 0)
        return std::nullopt;
    const std::unique_ptr<char[]> buffer(new char[max_bytes]);
    const int received = ::recv(static_cast<SOCKET>(_handle), buffer.get(),
                                static_cast<int>(std::min<std::size_t>(max_bytes, INT_MAX)), 0);
    if (received == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return std::nullopt;
        fail(static_cast<DWORD>(error));
    }
    return std::string(buffer.get(), static_cast<std::size_t>(received));
}

void Socket::send_all(std::string_view data, std::chrono::steady_clock::time_point deadline) const
{
    // Non-blocking from here on (socket notifiers make it so anyway); a full buffer then waits
    // in select() for at most the time that is left. Windows raises no signal for a peer that
    // has gone.
    u_long non_blocking = 1;
    if (::ioctlsocket(static_cast<SOCKET>(_handle), FIONBIO, &non_blocking) != 0)
        fail(static_cast<DWORD>(::WSAGetLastError()));
    while (!data.empty()) {
        const int sent = ::send(static_cast<SOCKET>(_handle), data.data(),
                                static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
        if (sent != SOCKET_ERROR) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            fail(static_cast<DWORD>(error));
        const auto left = std::chrono::ceil<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            fail(static_cast<DWORD>(WSAETIMEDOUT));
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(static_cast<SOCKET>(_handle), &writable);
        timeval wait = {static_cast<long>(left.count() / 1000000),
                        static_cast<long>(left.count() % 1000000)};
        if (::select(0, nullptr, &writable, nullptr, &wait) == SOCKET_ERROR)
            fail(static_cast<DWORD>(::WSAGetLastError()));
    }
}

std::size_t Socket::send_some(std::string_view data) const
{
    u_long non_blocking = 1;
    if (::ioctlsocket(static_cast<SOCKET>(_handle), FIONBIO, &non_blocking) != 0)
        fail(static_cast<DWORD>(::WSAGetLastError()));
    const int sent = ::send(static_cast<SOCKET>(_handle), data.data(),
                            static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
    if (sent != SOCKET_ERROR)
        return static_cast<std::size_t>(sent);
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK)
        fail(static_cast<DWORD>(error));
    return 0;
}

void Socket::shutdown_sending() const
{
    if (::shutdown(static_cast<SOCKET>(_handle), SD_SEND) != 0)
        fail(static_cast<DWORD>(::WSAGetLastError()));
}

namespace detail {

bool unix_sockets_available()
{
    return false;
}

std::optional<fs::path> environment_value(const std::string &name)
{
    const std::wstring wide_name(name.begin(), name.end()); // variable names are ASCII
    const wchar_t *value = ::_wgetenv(wide_name.c_str());
    if (!value)
        return std::nullopt;
    return fs::path(value);
}

// --- Files ------------------------------------------------------------------------------------

void remove_endpoint_leftover(const fs::path &path, RemotingTransport transport)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return;
        fail(error, path);
    }
    const DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (transport != RemotingTransport::TCP || (attributes & not_a_file) != 0)
        throw_io_error(NOT_AN_ENDPOINT, path);
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        fail(::GetLastError(), path);
}

void write_private_file(const fs::path &path, std::string_view bytes)
{
    const OwnedHandle file = open_file(path, GENERIC_WRITE, OPEN_ALWAYS, false);
    // A file with a second name is refused before it is emptied: that name may be someone
    // else's way to read what is written here.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.get(), &info))
        fail(::GetLastError(), path);
    if (info.nNumberOfLinks > 1)
        throw_io_error(NOT_OWN_FILE, path);
    if (!::SetEndOfFile(file.get())) // OPEN_ALWAYS starts at the beginning
        fail(::GetLastError(), path);
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        if (!::WriteFile(file.get(), bytes.data(), size, &written, nullptr))
            fail(::GetLastError(), path);
        bytes.remove_prefix(written);
    }
}

std::optional<std::string> read_file(const fs::path &path, FileTrust trust)
{
    const OwnedHandle file = open_file(path, GENERIC_READ, OPEN_EXISTING, trust == FileTrust::ANY);
    if (!file)
        return std::nullopt;
    std::string content;
    char chunk[READ_CHUNK];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, READ_CHUNK, &got, nullptr))
            fail(::GetLastError(), path);
        if (got == 0)
            return content;
        content.append(chunk, got);
    }
}

// --- Sockets ----------------------------------------------------------------------------------

// Never reached: the transport check refuses UNIX first.
Socket listen_unix(const fs::path &)
{
    detail::require_transport(RemotingTransport::UNIX, false);
    return Socket();
}

Socket listen_tcp(TcpAddress &bound, const fs::path &endpoint_path)
{
    Socket socket = new_socket(endpoint_path);
    const SOCKET handle = static_cast<SOCKET>(socket.native_handle());
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = 0; // the system chooses a free port
    ::inet_pton(AF_INET, LOOPBACK_HOST, &address.sin_addr);
    int size = sizeof address;
    if (::bind(handle, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(handle, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        ::listen(handle, SOMAXCONN) != 0)
        fail(static_cast<DWORD>(::WSAGetLastError()), endpoint_path);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    bound = TcpAddress{host, ntohs(address.sin_port)};
    return socket;
}

Socket connect_unix(const fs::path &)
{
    detail::require_transport(RemotingTransport::UNIX, false);
    return Socket();
}

Socket connect_tcp(const TcpAddress &address, const fs::path &endpoint_path)
{
    start_winsock();
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status =
        ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    if (status != 0)
        fail(static_cast<DWORD>(status), endpoint_path);
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> owned(found, ::freeaddrinfo);
    Socket socket = new_socket(endpoint_path);
    if (::connect(static_cast<SOCKET>(socket.native_handle()), found->ai_addr,
                  static_cast<int>(found->ai_addrlen)) != 0)
        fail(static_cast<DWORD>(::WSAGetLastError()), endpoint_path);
    return socket;
}

void keep_from_child_processes(Socket::native_handle_type handle)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

} // namespace detail

} // namespace pmr_0

#endif // Q_OS_WIN
