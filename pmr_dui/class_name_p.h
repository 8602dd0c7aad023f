#pragma once

// The plain name of a C++ class, for texts that name a class to a developer.

#include <pmr_0/errors.h>

#include <QString>

#include <string>
#include <typeinfo>

namespace pmr_dui::detail {

// The unqualified name of the class `type`: demangled, without its namespaces or enclosing
// classes ("MainWindow" for pmr_app_tintara::MainWindow); template arguments stay whole.
inline QString class_name_of(const std::type_info &type)
{
    std::string name = pmr_0::demangled_name(type.name());
#if !defined(__GNUG__)
    // MSVC names start with "class " or "struct ".
    for (const char *prefix : {"class ", "struct "})
        if (name.rfind(prefix, 0) == 0)
            name.erase(0, std::char_traits<char>::length(prefix));
#endif
    // The last "::" outside template arguments and parentheses ("(anonymous namespace)::").
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(')
            ++depth;
        else if (c == '>' || c == ')')
            --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':')
            start = i + 2;
    }
    return QString::fromStdString(name.substr(start));
}

} // namespace pmr_dui::detail
