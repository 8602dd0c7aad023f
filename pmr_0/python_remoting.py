"""The remote inspector's request handler, its steps in the interpreter.

Host: pmr_0/python_remoting.cpp, which runs this as the module pmr_0._python_remoting and puts
in one name before the body runs: EVENT_PREVIEW_MAX_LEN, the longest preview of a request's
code or result in an event.
"""

import hmac
import io
import json
import sys
import traceback
import warnings

EVENT_PREVIEW_MAX_LEN = globals()['EVENT_PREVIEW_MAX_LEN']  # put in by the host


def preview(text):
    line = ' '.join(text.split())
    if len(line) > EVENT_PREVIEW_MAX_LEN:
        line = line[:EVENT_PREVIEW_MAX_LEN] + '...'
    return line


def event_text(text):
    # Previews leave the interpreter as UTF-8; a lone surrogate shows as its escape.
    return preview(text).encode('utf-8', 'backslashreplace')


def _error_line(error):
    try:
        message = str(error)
    except Exception:
        message = '<exception str() failed>'
    return type(error).__name__ + ': ' + message


def _render(value):
    try:
        return repr(value)
    except Exception:
        pass
    try:
        return str(value)
    except Exception:
        return '<unrepr-able>'


def _event(is_eval, code, result, exception):
    return (is_eval, event_text(code if isinstance(code, str) else str(code)),
            None if result is None else event_text(result),
            None if exception is None else event_text(exception))


def _token_passes(request, secret):
    token = request.get('secret')
    # A token with a lone surrogate has no UTF-8 form and so never matches.
    return isinstance(token, str) and hmac.compare_digest(
        token.encode('utf-8', 'surrogatepass'), secret)


def handle_request(namespace, request, secret, want_event):
    if secret is not None and not _token_passes(request, secret):
        return {'error': 'unauthorized'}, None
    if 'eval' in request:
        return run_request(namespace, True, request['eval'], want_event)
    if 'exec' in request:
        return run_request(namespace, False, request['exec'], want_event)
    return {'error': "expected 'eval' or 'exec' key"}, None


# Code objects of recent sources by (mode, source), so that code sent again is not compiled
# again. Kept only for sources whose compiling wrote nothing (showed no warning), and dropped
# when the warning filters change, so that a request behaves as if its code were compiled anew.
class _Compiled:
    MAX_ENTRIES = 256
    MAX_SOURCE_LEN = 4096
    codes = {}
    filters = None  # (id, len) of the warning filters that the kept codes were compiled under


def _kept_code(key):
    filters = id(warnings.filters), len(warnings.filters)
    if filters != _Compiled.filters:
        _Compiled.codes.clear()
        _Compiled.filters = filters
    return _Compiled.codes.get(key)


def _keep_code(key, code):
    if len(_Compiled.codes) >= _Compiled.MAX_ENTRIES:
        _Compiled.codes.clear()
    _Compiled.codes[key] = code


# The answer (a dict of str) and the event of a request that passed the token check.
def run_request(namespace, is_eval, code, want_event):
    out, err = io.StringIO(), io.StringIO()
    try:
        saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = out, err
        try:
            if is_eval:
                source, mode = code.strip(' \t') if isinstance(code, str) else code, 'eval'
            else:
                source, mode = code, 'exec'
            key = None
            if type(source) is str and len(source) <= _Compiled.MAX_SOURCE_LEN:
                key = mode, source
                compiled = _kept_code(key)
            if key is None or compiled is None:
                compiled = compile(source, '<string>', mode, dont_inherit=True)
                if key is not None and not err.tell():
                    _keep_code(key, compiled)
            if is_eval:
                value = eval(compiled, namespace)
            else:
                exec(compiled, namespace)
        finally:
            sys.stdout, sys.stderr = saved
    except Exception as error:
        answer = {'exception': traceback.format_exc(), 'stdout': out.getvalue(),
                  'stderr': err.getvalue()}
        return answer, _event(is_eval, code, None, _error_line(error)) if want_event else None
    if not is_eval:
        answer = {'stdout': out.getvalue(), 'stderr': err.getvalue()}
        return answer, _event(False, code, None, None) if want_event else None
    result = _render(value)
    answer = {'result': result, 'stdout': out.getvalue(), 'stderr': err.getvalue()}
    return answer, _event(True, code, result, None) if want_event else None


# The answer (a dict of str, or None for JSON that is not an object) and the event of a line.
def handle_line(namespace, line, secret, want_event):
    try:
        request = json.loads(line)
    except (ValueError, RecursionError) as error:
        # Nesting too deep for the reader is invalid JSON to it as well.
        return {'error': 'invalid JSON: ' + str(error)}, None
    if not isinstance(request, dict):
        return None, None
    return handle_request(namespace, request, secret, want_event)


# Whether a line is a JSON object whose token passes, as handle_line would check it.
def holds_token(line, secret):
    try:
        request = json.loads(line)
    except (ValueError, RecursionError):
        return False
    return isinstance(request, dict) and _token_passes(request, secret)
