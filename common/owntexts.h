#pragma once

// The program's own texts for the player: what the fixed ones (fixedtexts.h)
// cannot say. docs/behaviour.md lists when each appears and why.
namespace own {

namespace status {
// A listed file that cannot be checked or installed on this disk (a folder
// in its place, a folder that cannot be made, a failed write).
inline constexpr char cannotInstall[] = "Cannot install %1 ...";
// %1: the missing space, e.g. "1.2 GB".
inline constexpr char noSpace[] = "Not enough free disk space: %1 more is needed.";
} // namespace status

namespace message {
inline constexpr char cannotStartTitle[] = "Talvix installer cannot start";
inline constexpr char cannotStart[]
    = "The installer cannot make sure that only one copy of it runs, so it will not start. "
      "This application will <b>exit</b> now.";
} // namespace message

} // namespace own
