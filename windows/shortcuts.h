#pragma once

#include "platform/platform.h"

// Start Menu and desktop shortcuts to the installed program (with --hide).
// The results are those of the last step attempted; negative is a failure.
platform::Result createStartMenuShortcut();
platform::Result createDesktopShortcut();
void removeStartMenuShortcut();
void removeDesktopShortcut();
