/*
 * Describes the exception being handled by throwing it again inside a local try block, whose typed
 * handlers read its message and dynamic type. The type name goes through the demangler, and so
 * does each symbol of the stack listing that is appended under glibc. It reads the current
 * exception, so describe_caught_error() has to run while a handler is active.
 */
#include <pmr_0/errors.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace pmr_0 {
namespace {

constexpr int MAX_FRAMES = 64;
constexpr char STACK_HEADER[] = "Stack of the catching thread, innermost first:";
constexpr char UNKNOWN_KIND[] = "unknown exception";

#if defined(__GLIBC__)
// backtrace_symbols gives "file(symbol+offset) [address]"; the symbol is shown demangled.
std::string frame_line(const std::string &symbolized)
{
    // "./app(_Z3foov+0x1a) [0x55]" has open 5 and plus 13, so the name is "_Z3foov" and the line
    // becomes "./app(foo()+0x1a) [0x55]". A frame without a symbol, "(+0x1a)", is returned
    // unchanged.
    const auto open = symbolized.find('(');
    const auto plus = symbolized.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return symbolized;
    const std::string name = symbolized.substr(open + 1, plus - open - 1);
    return symbolized.substr(0, open + 1) + demangled_name(name.c_str()) + symbolized.substr(plus);
}

// Inlining would remove a frame, and the loop's start at 2 would then skip a caller.
[[gnu::noinline]] std::string stack_of_this_thread()
{
    void *frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);
    // The strings live in the same malloc block as the pointer array, so one free releases both. A
    // null result leaves the heading alone.
    const std::unique_ptr<char *, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                                &std::free);
    std::string stack = STACK_HEADER;
    // Frame 0 is this function and frame 1 describe_caught_error: the stack starts at its caller.
    for (int i = 2; symbols && i < count; ++i)
        stack += "\n  " + frame_line(symbols.get()[i]);
    return stack;
}
#endif

} // namespace

std::string demangled_name(const char *name)
{
#if defined(__GLIBCXX__)
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && plain)
        return plain.get();
#endif
    return name;
}

CaughtError describe_caught_error()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return {};
    CaughtError error;
    const std::type_info *type = nullptr;
    try {
        std::rethrow_exception(current);
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        throw; // thread cancellation passes on, as in the caller's own handlers
    }
#endif
    catch (const std::exception &failure) {
        error.message = failure.what();
        // typeid of a polymorphic reference gives the thrown type, not std::exception.
        type = &typeid(failure);
    } catch (...) {
#if defined(__GLIBCXX__)
        // Reaches types outside std::exception: a thrown int gives the kind "int" and an empty
        // message.
        type = abi::__cxa_current_exception_type();
#endif
    }
    error.kind = type ? demangled_name(type->name()) : UNKNOWN_KIND;
    error.report = error.kind + ": " + error.message;
#if defined(__GLIBC__)
    error.report += "\n" + stack_of_this_thread();
#endif
    return error;
}

} // namespace pmr_0
