#pragma once

// The client version last announced by the update server; written to the
// uninstall registration.
inline double applicationVersion = 1.21;
