#pragma once

// The standard error kinds. Every failure of the libraries is one of these (or derives from one);
// what() is the exact message text that callers show.

#include <exception>
#include <string>
#include <utility>

namespace pmr_0 {

class Error : public std::exception
{
public:
    explicit Error(std::string message)
        : _message(std::move(message))
    {}
    const char *what() const noexcept override { return _message.c_str(); }
    const std::string &message() const noexcept { return _message; }

private:
    std::string _message;
};

// File system and operating system failures.
class IoError : public Error
{
public:
    using Error::Error;
};

// A file or folder that does not exist.
class FileNotFoundError : public IoError
{
public:
    using IoError::IoError;
};

// Invalid content or argument.
class ValueError : public Error
{
public:
    using Error::Error;
};

// A key that is not in a map.
class KeyError : public Error
{
public:
    using Error::Error;
};

// An index outside a sequence.
class IndexError : public Error
{
public:
    using Error::Error;
};

class RuntimeError : public Error
{
public:
    using Error::Error;
};

// The exception being handled, described inside its catch block: its kind (the demangled type
// name), its message (what() of a std::exception, else empty) and a report of both, as
// "<kind>: <message>", with the calling thread's stack below it (innermost frame first; on
// systems without glibc the first line alone). Outside a catch block all three are empty.
struct CaughtError
{
    std::string kind;
    std::string message;
    std::string report;
};
CaughtError describe_caught_error();

// The readable form of a name the compiler mangled: a type's as std::type_info::name() gives it,
// or a function's symbol; the name itself where it is not mangled or cannot be demangled.
std::string demangled_name(const char *name);

} // namespace pmr_0
