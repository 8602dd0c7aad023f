#pragma once

// Identity of the program's own widget classes: each of them names the source file that
// defines its methods, so that a report on a widget can point a developer at the code.

#include <filesystem>
#include <optional>
#include <typeinfo>

namespace pmr_dui::detail {

// Records `file` (the __FILE__ of the .cpp holding the methods) as the source of the widget
// class `type`; the first record of a class stays. Any thread; returns true.
bool register_widget_source(const std::type_info &type, const char *file);

// The file recorded for exactly the class `type`; none for a class that recorded nothing.
std::optional<std::filesystem::path> registered_widget_source(const std::type_info &type);

} // namespace pmr_dui::detail

#define PMR_DUI_WIDGET_SOURCE_CONCAT2(a, b) a##b
#define PMR_DUI_WIDGET_SOURCE_CONCAT(a, b) PMR_DUI_WIDGET_SOURCE_CONCAT2(a, b)
// PMR_DUI_WIDGET_SOURCE(Class); in the .cpp that defines Class's methods records that file as
// the class's source when the program starts.
#define PMR_DUI_WIDGET_SOURCE(Class)                                                         \
    [[maybe_unused]] static const bool PMR_DUI_WIDGET_SOURCE_CONCAT(pmr_dui_widget_source_,  \
                                                                    __LINE__) =               \
        ::pmr_dui::detail::register_widget_source(typeid(Class), __FILE__)
