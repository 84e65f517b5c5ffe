#pragma once

// The program's own texts for the player: what the fixed ones (fixedtexts.h)
// cannot say. Each stays on the status line until the next check starts, so
// that a player who looks later still reads why. docs/behaviour.md lists
// when each appears and why.
namespace own {

namespace status {
// A listed file the player's disk keeps from being installed. %1: its name.
inline constexpr char fileInTheWay[] = "Cannot install %1: something else is in its place.";
inline constexpr char folderUnusable[] = "Cannot install %1: its folder cannot be created.";
inline constexpr char cannotReplace[] = "Cannot install %1: the installed copy cannot be replaced.";
inline constexpr char cannotStage[] = "Cannot install %1: the download cannot be written.";
// %1: the missing space, e.g. "1.2 GB".
inline constexpr char noSpace[] = "Not enough free disk space: %1 more is needed.";
// A listed file the update server cannot deliver as the release lists it.
inline constexpr char keepsArrivingDamaged[]
    = "Cannot install %1: the update server keeps sending it damaged.";
inline constexpr char arrivesUnlike[]
    = "Cannot install %1: the update server sends it unlike the release lists it.";
// Releases the program refuses by its own rules; the connection is fine.
inline constexpr char releaseNotSigned[]
    = "The update server's release is not signed by the studio.";
inline constexpr char releaseExpired[]
    = "The update server's release has expired: the studio must renew it.";
inline constexpr char releaseOlder[]
    = "The update server offers an older release than the one installed.";
inline constexpr char releaseNotHttps[]
    = "The update server's release does not use a secure (https) download address.";
inline constexpr char releaseUnusable[] = "The update server sent a release this installer cannot read.";
// The installed version started without the update; %1 says why.
inline constexpr char startedOffline[] = "Talvix was started without updating: %1.";
inline constexpr char offlineNetwork[] = "the update server cannot be reached";
inline constexpr char offlineRelease[] = "the update server's release was refused";
inline constexpr char offlineFile[] = "the update server cannot deliver a file";
// %1: the path as the release lists it.
inline constexpr char releaseListsUnsafePath[]
    = "The release lists a file this installer will not write: %1";
} // namespace status

namespace message {
inline constexpr char cannotStartTitle[] = "Talvix installer cannot start";
inline constexpr char cannotStart[]
    = "The installer cannot make sure that only one copy of it runs, so it will not start. "
      "This application will <b>exit</b> now.";
} // namespace message

} // namespace own
