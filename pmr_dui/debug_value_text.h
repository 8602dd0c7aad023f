#pragma once

// The debugger's text of a value: its repr(), cut to a length and made no further than the cut
// needs.

#include <pmr_0/python_runtime.h>

#include <string>

namespace pmr_dui {

// The longest value text, in characters, that is shown whole.
inline constexpr int MAX_REPR_LENGTH = 200;

namespace detail {

// The text of a value's row: its repr(), or "<repr failed: " + the plain class name of the error
// + ">" when repr raises an ordinary error (an Exception); any other error (KeyboardInterrupt,
// SystemExit) passes on as the PythonError. A text longer than MAX_REPR_LENGTH characters (code
// points) is cut to that many and "..." is appended. A lone surrogate becomes U+FFFD. Needs the
// lock, and runs the value's own repr code in the calling thread.
//
// Some classes write their parts themselves, as their repr() would, and stop once the text is
// longer than the cut: str, bytes, bytearray, list, tuple, dict, set, frozenset, collections'
// deque, OrderedDict, defaultdict, Counter, UserList, UserDict and UserString, and array.array,
// with their subclasses that keep their repr. A long one costs no more than the cut needs, and
// the reprs of its later items never run. Everything else gives its own repr().
std::string value_text(const pmr_0::python_runtime::PyRef &value);

} // namespace detail

} // namespace pmr_dui
