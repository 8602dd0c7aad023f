#pragma once

// The desktop toolkit's package surface: every public name of the listed modules is reachable
// as pmr_dui::<name> through this one header. brand_fonts, color_scheme and syntax_colouring
// are not part of it.

#include <pmr_dui/about_dialog.h>
#include <pmr_dui/arm_confirm.h>
#include <pmr_dui/brand_icon.h>
#include <pmr_dui/brand_text.h>
#include <pmr_dui/constants.h>
#include <pmr_dui/developer_tools.h>
#include <pmr_dui/dialogs.h>
#include <pmr_dui/interface_zoom.h>
#include <pmr_dui/screenshot.h>
#include <pmr_dui/style.h>
#include <pmr_dui/theme.h>
#include <pmr_dui/threading.h>
#include <pmr_dui/util.h>
#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_style_kesto.h>

#include <QLoggingCategory>

namespace pmr_dui {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}
