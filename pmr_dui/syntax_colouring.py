"""The few calls made into the colouring library: its languages and styles, its lexers and
the styles this system defines.

Host: pmr_dui/syntax_colouring.cpp, which runs this as the module pmr_dui._syntax_colouring and
puts in one name before the body runs: LIBRARY, the module name of the colouring library (a
name that no import finds while tests hide the library).
"""

import importlib

LIBRARY = globals()['LIBRARY']  # put in by the host

_lexers = importlib.import_module(LIBRARY + '.lexers')
_styles = importlib.import_module(LIBRARY + '.styles')
_style = importlib.import_module(LIBRARY + '.style')
_token = importlib.import_module(LIBRARY + '.token')
_util = importlib.import_module(LIBRARY + '.util')


def language_names():
    return [entry[0] for entry in _lexers.get_all_lexers()]


def style_names():
    return list(_styles.get_all_styles())


def lexer(name):
    cls = _lexers.find_lexer_class(name)
    return None if cls is None else cls()


def style(name):
    try:
        return _styles.get_style_by_name(name)
    except _util.ClassNotFound:
        return None


def _kind_of(path):
    parts = path.split('.')
    node = _token.Token
    for part in parts[1:] if parts[0] == 'Token' else parts:
        node = getattr(node, part)
    return node


def make_style(name, background_color, default_style, rules):
    namespace = {'background_color': background_color, 'default_style': default_style,
                 'styles': {_kind_of(path): text for path, text in rules}}
    return type(_style.Style)(name, (_style.Style,), namespace)


def token_format(style, kind):
    # A kind that a lexer makes itself takes the entry of its nearest enclosing kind that the
    # style lists; the root kind is always listed.
    while not style.styles_token(kind) and kind.parent is not None:
        kind = kind.parent
    entry = style.style_for_token(kind)
    return (entry['color'] or '', entry['bgcolor'] or '', bool(entry['bold']),
            bool(entry['italic']), bool(entry['underline']))
