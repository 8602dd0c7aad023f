#pragma once

// The one way our modules define their loggers: a Qt logging category that shows warnings and
// above unless configured, as an unconfigured logger does. Information and debug records stay
// off until QT_LOGGING_RULES, a qtlogging.ini or QLoggingCategory::setFilterRules turns them on
// ("pmr_dui.theme.info=true"); such rules take precedence over this default level.

#include <QLoggingCategory>

#define PMR_LOGGING_CATEGORY(name, category) Q_LOGGING_CATEGORY(name, category, QtWarningMsg)
