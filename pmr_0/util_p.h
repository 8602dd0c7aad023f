#pragma once

// The module pmr_0.util of the built-in Python package (pmr_0/python_package.h).

#include <pmr_0/python_runtime.h>
#include <pmr_0/util_py.h> // UTIL_PYTHON_SOURCE, from util.py

#include <string_view>

namespace pmr_0::detail {

// Its Python source (util.py) is UTIL_PYTHON_SOURCE: the debugging helpers, with the frame
// indices that count their own frames, and _REAL_SOURCE_FILES, the real source path of each
// recorded file name.

// The names its body needs: _LOGGER, the Python logger on the module's category "pmr_0.util".
python_runtime::ModuleNames util_python_names();

} // namespace pmr_0::detail
