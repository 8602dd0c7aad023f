"""The debugger's line tracer: a bdb.Bdb that the debug session drives.

Host: pmr_dui/debug_session.cpp, which runs this as the module pmr_dui.debug_session and puts
in three names before the body runs:
- _hook(tracer) makes `tracer` the calling thread's tracer through a C++ trampoline;
  _hook(None) removes it;
- _watch(tracer) removes the thread's trace function until the thread calls code that must run
  traced (_runs_traced);
- _line_stops(tracer, stops) hands the trampoline the lines at which a line event may stop
  (_line_filter).
"""

import bdb
import sys
from bdb import BdbQuit
from inspect import CO_ASYNC_GENERATOR, CO_COROUTINE, CO_GENERATOR

# Put in by the host.
_hook = globals()['_hook']
_watch = globals()['_watch']
_line_stops = globals()['_line_stops']

_RESUMABLE = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR


def _take_pending():
    pass


class _Bdb(bdb.Bdb):
    def __init__(self, owner):
        super().__init__()
        self._owner = owner
        # Drops what the base class copied in from bdb's shared registry of breakpoints.
        self.breaks = {}
        # What a reset sets first, so that set_quit also ends a run that was never followed
        # (and the line filter has a stepping state to read before the first reset).
        self.botframe = None
        self.stopframe = None
        self.stoplineno = 0
        self._file = None
        # File name of a code -> whether it is _file. The test runs at every event, so it is
        # answered here rather than by the owner.
        self._debuggee = {}
        # Code -> the lines of its own instructions: a frame can reach a breakpoint only when
        # one of them has one.
        self._code_lines = {}
        # The run is to end: the quit signal that ends it was asked for.
        self._stopping = False
        # Code -> True: a call of it is not followed, as the request and the table stand; the
        # thread's trace function then answers it without running Python (also near the
        # recursion limit, where running the tracer would fail and end tracing). Emptied at
        # every change of either.
        self._unfollowed = {}
        # The class name of an error that ended tracing in the thread, until following begins
        # again; None without one.
        self._tracing_error = None
        # What the thread's trace function is installed with, made by the host: sys.gettrace()
        # gives it, and it traces as trace_dispatch does.
        self._trace_object = None

    def _follow_file(self, file):
        self._file = file
        self._debuggee = {}
        self._table_changed()

    def _set_stopinfo(self, stopframe, returnframe, stoplineno=0):
        super()._set_stopinfo(stopframe, returnframe, stoplineno)
        self._unfollowed = {}
        self._line_filter()

    def _table_changed(self):
        self._unfollowed = {}
        self._line_filter()

    def _line_filter(self):
        # What the thread's trace function tests at each line event, in place of the stepping
        # state and the table: None while a step may stop at any frame's line; else the frame
        # whose lines a step waits for (or None) and the lines with a breakpoint. Any other
        # frame's line that is not one of them cannot stop. Handed over at every change of
        # either.
        if self.stopframe is None:
            _line_stops(self, None)
        else:
            _line_stops(self, (self.stopframe if self.stoplineno != -1 else None,
                               self.breaks.get(self._file) or ()))

    def _is_debuggee(self, frame):
        return self._is_debuggee_code(frame.f_code)

    def _is_debuggee_code(self, code):
        name = code.co_filename
        known = self._debuggee.get(name)
        if known is None:
            known = self._debuggee[name] = self.canonic(name) == self._file
        return known

    def _reaches(self, code):
        # Whether a frame of code can reach a breakpoint: the code is the debuggee's and one of
        # its own lines has one.
        lines = self.breaks.get(self._file)
        if not lines or not self._is_debuggee_code(code):
            return False
        own = self._code_lines.get(code)
        if own is None:
            own = self._code_lines[code] = frozenset(
                line for _, _, line in code.co_lines() if line is not None)
        return not own.isdisjoint(lines)

    def _runs_traced(self, code):
        # Asked, while the run goes on untraced (_watch), for each code that is about to run:
        # whether its frame runs with the thread's trace function. That is code that can reach
        # a breakpoint, and, while there is one, the debuggee's resumable code. A yield from or
        # await then hears of the end of the frame it delegates to, and a request that waits in
        # that frame stops there: the interpreter signals that StopIteration to the trace
        # function only when the thread had one as the yield from or await began.
        if self._reaches(code):
            return True
        return (bool(code.co_flags & _RESUMABLE) and bool(self.breaks.get(self._file))
                and self._is_debuggee_code(code))

    def break_anywhere(self, frame):
        return self._reaches(frame.f_code)

    def break_here(self, frame):
        lines = self.breaks.get(self._file)
        return bool(lines) and frame.f_lineno in lines and self._is_debuggee(frame)

    def stop_here(self, frame):
        # The base class's stepping rule (no module is skipped), for debuggee frames only.
        if not self._is_debuggee(frame):
            return False
        if frame is self.stopframe:
            return self.stoplineno != -1 and frame.f_lineno >= self.stoplineno
        return not self.stopframe

    def user_line(self, frame):
        self._owner._on_line(frame)

    def set_next(self, frame):
        super().set_next(frame)
        self._follow_consumer(frame)

    def set_return(self, frame):
        super().set_return(frame)
        self._follow_consumer(frame)

    def _follow_consumer(self, frame):
        # A request that waits in a resumable frame ends where that frame ends: in the frame
        # that consumed or awaited it, which hears of the end through the StopIteration (or
        # GeneratorExit) that the interpreter signals there. So that frame is followed, at the
        # request and at each resumption, as the frame running it may change.
        if frame is not self.stopframe or not frame.f_code.co_flags & _RESUMABLE:
            return
        caller = frame.f_back
        if caller is not None and caller is not self.botframe and caller.f_trace is None \
                and self._is_debuggee(caller):
            caller.f_trace = self.trace_dispatch

    def dispatch_call(self, frame, arg):
        # The base class's, without its user_call (a no-op here), and with the consumer of a
        # resumable frame that a request waits in followed as that frame resumes.
        if self.botframe is None:
            self.botframe = frame.f_back
            return self.trace_dispatch
        if frame is self.stopframe:
            self._follow_consumer(frame)
        if not (self.stop_here(frame) or self.break_anywhere(frame)):
            # With a stop frame, the answer for any other frame depends on its code alone.
            if self.stopframe is not None and frame is not self.stopframe:
                self._unfollowed[frame.f_code] = True
            return None
        return self.trace_dispatch

    def dispatch_exception(self, frame, arg):
        # As the base class's, except that a stop is a line stop, and that only the exceptions
        # that end a resumable frame, StopIteration and GeneratorExit, stop; other exceptions
        # never stop a step. They stop at the current line of the debuggee frame that meets
        # them, in two cases:
        # - where the stepping rule stops, unless it is the StopIteration that a generator's own
        #   yield from meets;
        # - in the frame that consumed or awaited the resumable frame that a request waits in.
        if arg[0] not in (StopIteration, GeneratorExit) or not self._is_debuggee(frame):
            return self.trace_dispatch
        stop = self.stopframe
        if self.stop_here(frame):
            stops = not (frame.f_code.co_flags & _RESUMABLE and arg[0] is StopIteration
                         and arg[2] is None)
        else:
            stops = (stop is not None and frame is not stop
                     and stop.f_code.co_flags & _RESUMABLE)
        if stops:
            frame.f_trace_lines = True
            self.user_line(frame)
            if self.quitting:
                raise BdbQuit
        return self.trace_dispatch

    def dispatch_line(self, frame):
        if self.stop_here(frame) or self.break_here(frame):
            self.user_line(frame)
            if self.quitting:
                raise BdbQuit
        # A frame that the request no longer follows stays so.
        return self.trace_dispatch if frame.f_trace is not None else None

    def runcall(self, function, *args):
        self.reset()
        _hook(self)
        try:
            return function(*args)
        except BdbQuit:
            if not self._stopping:
                raise
            return None
        finally:
            self.quitting = True
            _hook(None)

    def run_deferred(self, function, begin_trace):
        try:
            return function(begin_trace)
        except BdbQuit:
            if not self._stopping:
                raise
            return None

    def set_continue(self):
        # The base class's, except that the frames whose code holds no breakpoint are no longer
        # followed line by line, and that the thread keeps its trace function only while a
        # followed frame runs.
        self._set_stopinfo(self.botframe, None, -1)
        caller = frame = sys._getframe().f_back
        while frame is not None and frame is not self.botframe:
            if not self.break_anywhere(frame):
                del frame.f_trace
                frame.f_trace_lines = False
            frame = frame.f_back
        self._settle(caller)

    def _settle(self, frame):
        # While the run continues with no followed frame from frame out to the bottom frame,
        # the trace function is removed: with breakpoints, a call of code that can reach one
        # installs it again; without, the rest of the run gives no events at all.
        if self.quitting or self.stoplineno != -1 or self.stopframe is not self.botframe:
            return
        while frame is not None and frame is not self.botframe:
            if frame.f_trace is not None:
                return
            frame = frame.f_back
        _watch(self)

    def set_trace(self, frame):
        self._tracing_error = None
        self.reset()
        while frame:
            frame.f_trace = self.trace_dispatch
            frame.f_trace_lines = True
            self.botframe = frame
            frame = frame.f_back
        self.set_step()
        _hook(self)

    def set_quit(self):
        self._unfollowed = {}
        self._stopping = True
        self.stopframe = self.botframe
        self.returnframe = None
        self.quitting = True
        self._line_filter()
        _hook(None)

    def _follow(self, frame, all_frames):
        # Follows, from frame out to the bottom frame, every frame that can reach a
        # breakpoint, or with all_frames every frame; then hands calls to the tracer again.
        self._follow_frames(frame, all_frames)
        self._tracing_error = None
        _hook(self)

    def _follow_frames(self, frame, all_frames):
        while frame is not None and frame is not self.botframe:
            if frame.f_trace is None and (all_frames or self.break_anywhere(frame)):
                frame.f_trace = self.trace_dispatch
                frame.f_trace_lines = True
            frame = frame.f_back

    def _rearm(self, frame, event):
        # The first event after breakpoints came while the run went on: the frames on the
        # stack that can reach one are followed from here on, and so is this event.
        if self.quitting:
            _hook(None)
            return
        self._follow(frame, False)
        if event == 'call':
            if frame.f_trace is None and self.stop_here(frame):
                frame.f_trace = self.trace_dispatch
                frame.f_trace_lines = True
        elif event == 'line' and frame.f_trace is not None:
            self.dispatch_line(frame)
        self._settle(frame.f_back if event == 'return' else frame)

    def dispatch_return(self, frame, arg):
        # The base class's handling, deciding once, without its user_return (a no-op here) and
        # with the caller followed after a step goes on past the return. The return events of a
        # resumable frame that a request waits in change nothing: that is suspending or ending.
        if (self.stop_here(frame) or frame is self.returnframe) and not (
                self.stopframe and frame.f_code.co_flags & _RESUMABLE):
            if self.stopframe is frame and self.stoplineno != -1:
                self._set_stopinfo(None, None)
            if self.stoplineno != -1:
                caller = frame.f_back
                if caller is not None and caller is not self.botframe and not caller.f_trace:
                    caller.f_trace = self.trace_dispatch
                    caller.f_trace_lines = True
        self._settle(frame.f_back)
        return self.trace_dispatch


def _threads():
    # The threads that run Python code of their own now, as their objects: an identifier may be
    # taken again by a new thread once its thread has ended.
    import threading
    return set(threading.enumerate())


def _threads_left(before):
    # How many threads that were not running at `before` (a _threads()) are running now,
    # besides the calling one; threads of other code that merely entered Python do not count.
    import threading
    current = threading.get_ident()  # current_thread() would register a dummy for it
    return sum(1 for each in threading.enumerate()
               if each not in before and each.ident != current and each.is_alive()
               and not isinstance(each, threading._DummyThread))
