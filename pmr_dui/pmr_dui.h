#pragma once

// The desktop toolkit's package surface: every public name of the listed modules is reachable
// as pmr_dui::<name> through this one header. brand_fonts, chart, color_scheme, icon_font and
// syntax_colouring are not part of it.

#include <pmr_dui/about_dialog.h>
#include <pmr_dui/arm_confirm.h>
#include <pmr_dui/brand_icon.h>
#include <pmr_dui/brand_text.h>
#include <pmr_dui/check_groups_popup.h>
#include <pmr_dui/constants.h>
#include <pmr_dui/debug_session.h>
#include <pmr_dui/developer_tools.h>
#include <pmr_dui/dialogs.h>
#include <pmr_dui/elide.h>
#include <pmr_dui/elided_combo.h>
#include <pmr_dui/extension_window.h>
#include <pmr_dui/interface_zoom.h>
#include <pmr_dui/mdi_area.h>
#include <pmr_dui/multi_main_window_dock_widget_manager.h>
#include <pmr_dui/number_delegate.h>
#include <pmr_dui/percent_axis.h>
#include <pmr_dui/popup.h>
#include <pmr_dui/python_remoting_qt.h>
#include <pmr_dui/screenshot.h>
#include <pmr_dui/sort_table_item.h>
#include <pmr_dui/spin_box_delegate.h>
#include <pmr_dui/splitter_layout_store.h>
#include <pmr_dui/splitter_sizing.h>
#include <pmr_dui/style.h>
#include <pmr_dui/theme.h>
#include <pmr_dui/threading.h>
#include <pmr_dui/tree_combo.h>
#include <pmr_dui/util.h>
#include <pmr_dui/view_registry.h>
#include <pmr_dui/visible_window.h>
#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_style_kesto.h>
#include <pmr_dui/w_debugger.h>
#include <pmr_dui/w_python_remoting.h>
#include <pmr_dui/widget_identify.h>

#include <QLoggingCategory>

namespace pmr_dui {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}
