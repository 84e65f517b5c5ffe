/*
 * Defines the category that qCDebug(diagnostics) lines are logged under.
 */
#include "common/diagnostics.h"

Q_LOGGING_CATEGORY(diagnostics, "talvix")
