#include <pmr_dui/developer_tools.h>

namespace pmr_dui {

DeveloperTools attach_developer_tools(QWidget *window, const QString &app_name)
{
    Q_UNUSED(window);
    Q_UNUSED(app_name);
    return {};
}

} // namespace pmr_dui
