// Built as a user of pmr_0 without the Python include path (see pmr_0/CMakeLists.txt): it fails
// when a public header includes Python.h or the include path leaks to users of pmr_0.

#include <pmr_0/pmr_0.h>
#include <pmr_0/python_runtime.h>

// After the includes: GCC 12 ignores a later failing #include of a header that __has_include
// did not find.
#if __has_include(<Python.h>)
#error "Python.h is reachable from a user of pmr_0: python3-embed must be linked PRIVATE"
#endif

namespace {

[[maybe_unused]] void use_runtime()
{
    pmr_0::python_runtime::GilLock lock;
    const pmr_0::python_runtime::PyRef text = pmr_0::python_runtime::str_from_utf8("x");
    [[maybe_unused]] const bool same = pmr_0::python_runtime::utf8_of(text.get()) == "x";
}

} // namespace
