#pragma once

// The platform layer of the inspector's endpoints (python_remoting_posix.cpp on POSIX systems,
// python_remoting_win.cpp on Windows). Every function throws IoError with the system's message
// and the path it concerns.

#include <pmr_0/python_remoting.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pmr_0::detail {

inline constexpr char NOT_AN_ENDPOINT[] = "not an inspector endpoint, left in place";

// Throws IoError "<reason>: '<path>'".
[[noreturn]] void throw_io_error(const std::string &reason, const std::filesystem::path &path);

bool unix_sockets_available();

// The raw value of the environment variable `name`, as a path; no value when it is unset.
std::optional<std::filesystem::path> environment_value(const std::string &name);

// Removes the file at `path` when it is what an inspector of `transport` makes there (a socket
// for UNIX, the user's own regular file for TCP); a missing file is no error, anything else is
// refused and stays.
void remove_endpoint_leftover(const std::filesystem::path &path, RemotingTransport transport);

// Writes `bytes` into a new file at `path`, readable and writable by the owner only. An existing
// file is removed first when it is the user's own regular file (a hard link to it loses only
// this name) and refused otherwise; no link is followed. On Windows a file with a second name is
// refused instead.
void write_private_file(const std::filesystem::path &path, std::string_view bytes);

enum class FileTrust {
    ANY,     // whatever the path leads to
    OWN,     // the user's own regular file, not reached through a link
    PRIVATE, // OWN, and neither group nor others may read it
};

// The whole content of the file at `path`; no value when it does not exist.
std::optional<std::string> read_file(const std::filesystem::path &path, FileTrust trust);

// A listening Unix-domain socket bound at `path`, mode 0600.
Socket listen_unix(const std::filesystem::path &path);
// A listening IPv4 socket bound to LOOPBACK_HOST on a free port; `bound` receives the address.
Socket listen_tcp(TcpAddress &bound, const std::filesystem::path &endpoint_path);

// A socket connected to the Unix-domain socket at `path`, refused when another user serves it.
Socket connect_unix(const std::filesystem::path &path);
// A socket connected to `address` over IPv4.
Socket connect_tcp(const TcpAddress &address, const std::filesystem::path &endpoint_path);

// Keeps the accepted socket `handle`, made by another facility than Socket::accept, from being
// inherited by child processes. Best effort: a failure leaves the socket as it is.
void keep_from_child_processes(Socket::native_handle_type handle);

} // namespace pmr_0::detail
