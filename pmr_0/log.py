"""Thread stacks and call tracing for interpreter code, on the logging facility.

The body of the built-in module pmr_0.log (host: pmr_0/log.cpp, loaded by
pmr_0/python_package.cpp). The host puts in one name before the body runs:
_LOGGER, the logger "pmr_0.log".
"""

import contextvars
import functools
import inspect
import sys
import threading
import time
import traceback

from pmr_0 import DEBUG

__all__ = ['log_thread_stacks', 'LogWrapCall']

_LOGGER = globals()['_LOGGER']  # put in by the host

# One entry per traced call running in the context, outermost first; a list once set is never
# changed, a traced call sets a longer one and puts the previous one back.
_call_depth = contextvars.ContextVar('_call_depth', default=[])
_depth_get, _depth_set, _depth_reset = _call_depth.get, _call_depth.set, _call_depth.reset


def _stack_text(frame):
    return ''.join(traceback.format_stack(frame))


def _thread_stacks():
    names = {thread.ident: thread.name for thread in threading.enumerate()}
    return [(ident, names.get(ident), _stack_text(frame))
            for ident, frame in sys._current_frames().items()]


def log_thread_stacks():
    """Writes the stack of every thread to _LOGGER at debug level, one message per item."""
    if not _LOGGER.isEnabledFor(DEBUG):
        return
    debug = _LOGGER.debug
    debug('')
    debug('Thread stacks:')
    debug('')
    for ident, frame in sys._current_frames().items():
        debug('')
        debug(str(ident))
        debug('')
        debug(_stack_text(frame))
    debug('')


def _qualified_name(function):
    try:
        return function.__qualname__
    except AttributeError:
        return function.__func__.__qualname__


class LogWrapCall:
    """Traces the calls of the functions it wraps: a call line with the arguments and a return
    line with the result, on `logger` at `level`, as a tree of the traced calls of each thread
    or task. exc_args (positions, or '*') and exc_kwargs (names, or '*') mask arguments as '_',
    exc_return the result."""

    def __init__(self, logger, level, show_time=True, show_thread=True, exc_args=None,
                 exc_kwargs=None, exc_return=False):
        self._logger = logger
        self._level = level
        self._time_show = show_time
        self._thread_show = show_thread
        self._exc_args = [] if exc_args is None else exc_args
        self._exc_kwargs = [] if exc_kwargs is None else exc_kwargs
        self._exc_return = exc_return

    def __call__(self, function):
        # The wrappers check before calling _log_beg and _log_end, which check again: a call
        # of a disabled logger costs the two checks and the depth alone.
        enabled = self._logger.isEnabledFor
        level = self._level
        if inspect.iscoroutinefunction(function):
            @functools.wraps(function)
            async def wrapper(*args, **kwargs):
                token = _depth_set([*_depth_get(), True])
                try:
                    start = (self._log_beg(function, *args, **kwargs) if enabled(level)
                             else None)
                    result = await function(*args, **kwargs)
                    if enabled(level):
                        self._log_end(function, result, start)
                    return result
                finally:
                    _depth_reset(token)
        else:
            @functools.wraps(function)
            def wrapper(*args, **kwargs):
                token = _depth_set([*_depth_get(), True])
                try:
                    start = (self._log_beg(function, *args, **kwargs) if enabled(level)
                             else None)
                    result = function(*args, **kwargs)
                    if enabled(level):
                        self._log_end(function, result, start)
                    return result
                finally:
                    _depth_reset(token)
        return wrapper

    def _log_beg(self, function, /, *args, **kwargs):
        if not self._logger.isEnabledFor(self._level):
            return None
        start = time.perf_counter() if self._time_show else None
        self._logger.log(self._level, self._indent() + self._log_call(function, *args, **kwargs))
        return start

    def _log_end(self, function, result, start):
        if not self._logger.isEnabledFor(self._level):
            return
        end = time.perf_counter() if self._time_show else None
        self._logger.log(self._level, self._indent() + self._log_ret(function, result, start, end))

    def _indent(self):
        return '\u2502   ' * (len(_call_depth.get()) - 1) + '\u2514\u2500 '

    def _log_call(self, function, /, *args, **kwargs):
        name = _qualified_name(function)
        positional = list(args)
        if getattr(function, '__name__', None) == '__init__' and positional:
            del positional[0]
        if self._exc_args == '*':
            texts = ['_'] * len(positional)
        else:
            texts = ['_' if i in self._exc_args else str(value)
                     for i, value in enumerate(positional)]
        if self._exc_kwargs == '*':
            texts += [key + ' = _' for key in kwargs]
        else:
            texts += [key + ' = ' + ('_' if key in self._exc_kwargs else str(value))
                      for key, value in kwargs.items()]
        line = name + '(' + ', '.join(texts) + ')'
        if self._thread_show and len(_call_depth.get()) == 1:
            line += ' ' + self._thr_info()
        return line

    def _thr_info(self):
        return '~~~ Thread: ' + threading.current_thread().name + ' ~~~'

    def _log_ret(self, function, result, start, end):
        text = '_' if self._exc_return else str(result)
        line = _qualified_name(function) + ' returned: ' + text
        if self._time_show and start is not None and end is not None:
            line += f', after {end - start:.3f} s'
        return line
