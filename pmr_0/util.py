"""Debugging helpers: the referrers of an object, and the functions, source files and lines
of the call stack. Frame indices count outward from the helper that reads the stack (0).

The body of the built-in module pmr_0.util (host: pmr_0/util.cpp, loaded by
pmr_0/python_package.cpp). The host puts in one name before the body runs:
_LOGGER, the logger "pmr_0.util".
"""

import gc
import inspect
import os
import sys
import types

__all__ = ['referrers_list', 'referrers_log', 'function_information', 'function_name',
           'function_information_string', 'stack_information', 'NOTE', 'TODO']

_LOGGER = globals()['_LOGGER']  # put in by the host

# The real source path of each file name recorded in a code object, or '(None-file)'; it only
# grows, so each file name touches the file system once per process.
_REAL_SOURCE_FILES = {}


def referrers_list(obj):
    """The objects that refer to obj, execution frames left out."""
    return [r for r in gc.get_referrers(obj) if not isinstance(r, types.FrameType)]


def referrers_log(obj):
    """Logs at warning level, one message per line, what keeps obj alive."""
    referrers = referrers_list(obj)
    warning = _LOGGER.warning
    if len(referrers) == 1:
        warning('')
        warning('  ' + str(obj) + ' is only referenced by globals / locals and can be disposed '
                'easily.')
        warning('')
        return
    warning('')
    warning('  ' + str(obj) + ' is referenced ' + str(sys.getrefcount(obj))
            + ' times and NOT disposable! references:')
    warning('')
    for referrer in referrers:
        warning('')
        warning('   ' + str(type(referrer)) + ' ' + str(referrer))
    warning('')


def _real_source_file(code):
    name = code.co_filename
    real = _REAL_SOURCE_FILES.get(name)
    if real is not None:
        return real
    source = inspect.getsourcefile(code)
    real = os.path.realpath(source) if source else '(None-file)'
    _REAL_SOURCE_FILES[name] = real
    return real


def function_information(n_frames_up=0):
    """(name, real source file, line) of the frame n_frames_up above the caller (0), or None."""
    try:
        frame = sys._getframe(n_frames_up + 1)
    except ValueError:
        return None
    code = frame.f_code
    return (code.co_name, _real_source_file(code), frame.f_lineno)


def function_name(n_frames_up=0):
    information = function_information(n_frames_up + 1)
    if information is None:
        raise AssertionError
    return information[0]


def function_information_string(n_frames_up=0):
    information = function_information(n_frames_up + 1)
    if information is None:
        raise AssertionError
    return 'function "%s", %s, line %d' % information


def stack_information(i_frame_beg=0, n_frames_up=None):
    """The frame descriptions from index i_frame_beg (0: this function) outward, innermost
    first, up to the outermost frame or until an index above a non-zero n_frames_up."""
    descriptions = []
    k = i_frame_beg
    while True:
        information = function_information(k)
        if information is None:
            return descriptions
        descriptions.append(information)
        if n_frames_up and k > n_frames_up:
            return descriptions
        k += 1


def NOTE(message='', label='NOTE', i_frame_beg=2, n_frames_up=1):
    """A note with the locations of the frames from i_frame_beg (2: the caller) outward."""
    descriptions = stack_information(i_frame_beg, n_frames_up)
    if not descriptions:
        return str(label) + ': ' + str(message)
    text = str(label) + ' in ' + descriptions[0][0] + ': ' + str(message)
    for _, file, line in reversed(descriptions):
        text += '\n  ' + file + ':' + str(line)
    return text


def TODO(message='Implementation missing', n_frames_up=1):
    return NOTE(message, 'TODO', 3, n_frames_up)
