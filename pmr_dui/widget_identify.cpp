#include <pmr_dui/widget_identify.h>

#include <map>
#include <mutex>
#include <typeindex>

namespace pmr_dui::detail {

namespace {

struct SourceRegistry
{
    std::mutex mutex;
    std::map<std::type_index, std::filesystem::path> files;
};

// Filled during static initialisation, so it is made on first use and kept to the end.
SourceRegistry &source_registry()
{
    static auto *registry = new SourceRegistry;
    return *registry;
}

} // namespace

bool register_widget_source(const std::type_info &type, const char *file)
{
    SourceRegistry &registry = source_registry();
    std::lock_guard lock(registry.mutex);
    registry.files.emplace(std::type_index(type), std::filesystem::path(file));
    return true;
}

std::optional<std::filesystem::path> registered_widget_source(const std::type_info &type)
{
    SourceRegistry &registry = source_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.files.find(std::type_index(type));
    if (it == registry.files.end())
        return std::nullopt;
    return it->second;
}

} // namespace pmr_dui::detail
