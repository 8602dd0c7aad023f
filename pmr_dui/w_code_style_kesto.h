#pragma once

// A dark colour style for the code editor: a near-black background, light grey text and colours of
// its own for comments, keywords, names, strings, numbers, operators and punctuation. The names are
// those of functions, classes, variables and builtins. A definition only: the syntax-colouring
// library never lists it among its style names; a highlighter takes it as
// Highlighter::with_style<StyleKesto>.

#include <pmr_dui/syntax_colouring.h>

#include <QLoggingCategory>

namespace pmr_dui {

namespace w_code_style_kesto {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}

class StyleKesto : public syntax_colouring::Style
{
public:
    static constexpr char background_color[] = "#1e1e1e";
    static constexpr char default_style[] = "#d4d4d4";
    // Kinds without an entry take their nearest enclosing kind's: a plain name, and every kind
    // under none of these, shows as the root kind does.
    // clang-format off
    static constexpr syntax_colouring::StyleRule styles[] = {
        {"Token", default_style},
        {"Comment", "italic #6a9955"},
        {"Keyword", "bold #569cd6"},
        {"Name.Function", "bold #dcdcaa"},
        {"Name.Class", "bold #4ec9b0"},
        {"Name.Variable", "#9cdcfe"},
        {"Name.Builtin", "#c586c0"},
        {"String", "#ce9178"},
        {"Number", "#b5cea8"},
        {"Operator", "#d4d4d4"},
        {"Punctuation", "#d4d4d4"},
    };
    // clang-format on
};

} // namespace pmr_dui
