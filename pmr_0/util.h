#pragma once

// Debugging helpers for code of the embedded interpreter: what keeps an object alive (to find
// leaks), the functions on the interpreter's stack and note texts that carry the caller's
// location. The stack is the calling thread's; a function is described by its name, its real source
// file and its line. The helpers run in the built-in Python module pmr_0.util (see
// pmr_0/python_package.h), where interpreter code calls them with frame indices that count the
// helpers' own frames; the functions below are their entry points for C++ code.
//
// Here index 0 is the innermost interpreter frame of the calling thread: the interpreter code
// that called into C++. A thread without one has an empty stack: no frame at any index.
// Everything below takes the interpreter's lock (a caller may hold it already) and throws
// PythonError when the interpreter fails.

#include <pmr_0/python_runtime.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmr_0 {

// One frame: the name of the code it runs, the real path of that code's source file (absolute,
// links resolved; "(None-file)" when it has none, worked out once per file name and process) and
// the line it runs now (for a calling frame, the line of its call in progress). Texts are UTF-8,
// lone surrogates of the interpreter's texts written as escapes.
struct FrameDescription
{
    std::string name;
    std::string file;
    long line = 0;

    bool operator==(const FrameDescription &) const = default;
};

// A new list of the objects that refer to `obj`, as the garbage collector's referrer query gives
// them, without execution frames. Only the containers that the collector tracks are seen.
python_runtime::PyRef referrers_list(const python_runtime::PyRef &obj);

// Logs on "pmr_0.util" at warning level, one message per line, whether `obj` has exactly one
// referrer ("can be disposed easily") or not ("NOT disposable", with its reference count and
// each referrer's type and text).
void referrers_log(const python_runtime::PyRef &obj);

// The frame at index `n_frames_up`, or none when the stack is not that deep.
std::optional<FrameDescription> function_information(int n_frames_up = 0);
// Its name, or its description as `function "<name>", <file>, line <line>`. Without a frame at
// that index both throw PythonError (AssertionError without a message).
std::string function_name(int n_frames_up = 0);
std::string function_information_string(int n_frames_up = 0);

// The frames from index `i_frame_beg` outward, innermost first: to the outermost frame when
// `n_frames_up` is none or 0, else up to index `n_frames_up` (at least the first one).
std::vector<FrameDescription> stack_information(int i_frame_beg = 0,
                                                std::optional<int> n_frames_up = std::nullopt);

// A note: "<label> in <name>: <message>", the name being that of the frame at `i_frame_beg`,
// followed by a line "  <file>:<line>" per frame from the outermost down to that one; the frames
// run from index `i_frame_beg` to index `n_frames_up` - 1 (at least one; all for 0), so the
// defaults give one line, for the caller. Without a frame at `i_frame_beg`, "<label>: <message>"
// alone. Only builds the text.
std::string NOTE(std::string_view message = "", std::string_view label = "NOTE",
                 int i_frame_beg = 0, int n_frames_up = 1);
// NOTE with the label "TODO" from the frame at index 0, up to index `n_frames_up` - 2 (at least
// that one).
std::string TODO(std::string_view message = "Implementation missing", int n_frames_up = 1);

} // namespace pmr_0
