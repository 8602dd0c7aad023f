"""The few calls made into the colouring library: its languages and styles, its lexers and
the styles this system defines, and a faster way of running its regular-expression lexers.

Host: pmr_dui/syntax_colouring.cpp, which runs this as the module pmr_dui._syntax_colouring and
puts in one name before the body runs: LIBRARY, the module name of the colouring library (a
name that no import finds while tests hide the library).
"""

import importlib
import re

try:
    from re import _constants as _sre, _parser as _sre_parse
except ImportError:  # the interpreter names them otherwise: the lexers run their own loop
    _sre = _sre_parse = None

LIBRARY = globals()['LIBRARY']  # put in by the host

_lexer = importlib.import_module(LIBRARY + '.lexer')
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


# A regular-expression lexer tries the rules of its current state in order at each place of the
# text, and takes the first that matches there. tokens() runs the same loop but passes over a
# rule whose match cannot begin with the character at that place, without running its
# expression. What a rule's match can begin with is read off the expression as the regular
# expression module parses it, for the 128 ASCII characters; where it cannot be read, or the
# match can be empty, the rule is tried everywhere, and a character past ASCII tries every rule.
# The tokens are the lexer's own, in less than half the time.

_ASCII = frozenset(range(128))
_CATEGORIES = {} if _sre is None else {
    _sre.CATEGORY_DIGIT: frozenset(c for c in _ASCII if chr(c).isdecimal()),
    _sre.CATEGORY_SPACE: frozenset(c for c in _ASCII if chr(c).isspace()),
    _sre.CATEGORY_WORD: frozenset(c for c in _ASCII if chr(c).isalnum() or chr(c) == '_'),
}


def _cased(chars, ignore_case):
    if not ignore_case:
        return frozenset(chars)
    both = set(chars)
    for c in chars:
        both.update(ord(x) for x in (chr(c).lower(), chr(c).upper()) if ord(x) < 128)
    return frozenset(both)


def _first_in_set(items, ignore_case):
    # Ignoring case, a character past ASCII can match an ASCII one (the Kelvin sign a "k").
    chars = set()
    for op, av in items:
        if op is _sre.LITERAL and (av < 128 or not ignore_case):
            chars.update((av,) if av < 128 else ())
        elif op is _sre.RANGE and (av[1] < 128 or not ignore_case):
            chars.update(range(av[0], min(av[1], 127) + 1))
        elif op is _sre.CATEGORY and av in _CATEGORIES:
            chars |= _CATEGORIES[av]
        else:
            return _ASCII
    return _cased(chars, ignore_case)


def _first(items, ignore_case):
    """The ASCII characters a match of a parsed expression can begin with, and whether the
    match can be empty."""
    chars = set()
    for op, av in items:
        if op is _sre.LITERAL:
            if av >= 128:
                return (_ASCII, True) if ignore_case else (frozenset(chars), False)
            return chars | _cased((av,), ignore_case), False
        if op is _sre.IN:
            return chars | _first_in_set(av, ignore_case), False
        if op in (_sre.AT, _sre.ASSERT, _sre.ASSERT_NOT):  # match nothing
            continue
        if op is _sre.BRANCH:
            firsts = [_first(alternative, ignore_case) for alternative in av[1]]
            empty = any(first[1] for first in firsts)
            chars.update(*(first[0] for first in firsts))
        elif op is _sre.SUBPATTERN:
            _, on, off, pattern = av
            chars_in, empty = _first(
                pattern, (ignore_case or on & re.IGNORECASE) and not off & re.IGNORECASE)
            chars |= chars_in
        elif op is _sre.ATOMIC_GROUP:
            chars_in, empty = _first(av, ignore_case)
            chars |= chars_in
        elif op in (_sre.MAX_REPEAT, _sre.MIN_REPEAT, _sre.POSSESSIVE_REPEAT):
            least, most, pattern = av
            if most == 0:
                continue
            chars_in, empty = _first(pattern, ignore_case)
            chars |= chars_in
            empty = empty or least == 0
        else:
            return _ASCII, True
        if not empty:
            return chars, False
    return chars, True


def _first_characters(rexmatch):
    pattern = getattr(rexmatch, '__self__', None)
    if (not isinstance(pattern, re.Pattern) or getattr(rexmatch, '__name__', '') != 'match'
            or not isinstance(pattern.pattern, str)):
        return _ASCII
    try:
        chars, empty = _first(_sre_parse.parse(pattern.pattern, pattern.flags),
                              bool(pattern.flags & re.IGNORECASE))
    except Exception:  # an expression the parse does not read as expected
        return _ASCII
    return _ASCII if empty else chars


class _RulesByCharacter(dict):
    """By state, for each ASCII character the state's rules whose match can begin with it, in
    their order; made on a state's first use."""

    def __init__(self, tokendefs):
        super().__init__()
        self.tokendefs = tokendefs

    def __missing__(self, state):
        rules = self.tokendefs[state]
        firsts = [_first_characters(rule[0]) for rule in rules]
        shared = {}
        table = []
        for c in range(128):
            chosen = tuple(rule for rule, first in zip(rules, firsts) if c in first)
            table.append(shared.setdefault(chosen, chosen))
        self[state] = table
        return table


_rules_by_character = {}  # by lexer class, whose rules they are


def tokens(lexer):
    """A function giving the lexer's tokens of a text as a list of (index, kind, text): those of
    its get_tokens_unprocessed."""
    regex_lexer = _lexer.RegexLexer
    if _sre is None or type(lexer).get_tokens_unprocessed is not regex_lexer.get_tokens_unprocessed:
        return lambda text: list(lexer.get_tokens_unprocessed(text))
    tokendefs = lexer._tokens
    by_character = _rules_by_character.setdefault(type(lexer), _RulesByCharacter(tokendefs))
    token_type = type(_token.Token)
    whitespace, error = _token.Whitespace, _token.Error

    # The library's loop (RegexLexer.get_tokens_unprocessed) with the rules chosen by character.
    def lex(text):
        found = []
        pos, end = 0, len(text)
        statestack = ['root']
        statetokens, by_first = tokendefs['root'], by_character['root']
        while 1:
            c = ord(text[pos]) if pos < end else 128
            for rexmatch, action, new_state in by_first[c] if c < 128 else statetokens:
                m = rexmatch(text, pos)
                if m:
                    if action is not None:
                        if type(action) is token_type:
                            found.append((pos, action, m.group()))
                        else:
                            found.extend(action(lexer, m))
                    pos = m.end()
                    if new_state is not None:
                        if isinstance(new_state, tuple):
                            for state in new_state:
                                if state == '#pop':
                                    if len(statestack) > 1:
                                        statestack.pop()
                                elif state == '#push':
                                    statestack.append(statestack[-1])
                                else:
                                    statestack.append(state)
                        elif isinstance(new_state, int):
                            if abs(new_state) >= len(statestack):
                                del statestack[1:]
                            else:
                                del statestack[new_state:]
                        elif new_state == '#push':
                            statestack.append(statestack[-1])
                        else:
                            raise ValueError('wrong state def: %r' % (new_state,))
                        statetokens = tokendefs[statestack[-1]]
                        by_first = by_character[statestack[-1]]
                    break
            else:
                if pos >= end:
                    break
                if text[pos] == '\n':
                    statestack = ['root']
                    statetokens, by_first = tokendefs['root'], by_character['root']
                    found.append((pos, whitespace, '\n'))
                    pos += 1
                    continue
                found.append((pos, error, text[pos]))
                pos += 1
        return found

    return lex
