#pragma once

#include <QLoggingCategory>

// The program's own diagnostics, beside the fixed log lines (fixedtexts.h),
// which go to the plain debug stream. Lines of this category carry its name
// ("talvix: ..."), so a reader of the log tells the two apart.
Q_DECLARE_LOGGING_CATEGORY(diagnostics)
