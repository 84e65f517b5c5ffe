/*
 * Keeps a marker file in the state folder: note writes it, and wasStarted tests only whether it
 * opens for reading, not what it holds.
 */
#include "updater/state/startedclient.h"

#include "common/statefolder.h"

#include <QFile>
#include <QIODevice>

namespace {
const char fileName[] = "client-started";
} // namespace

StartedClient::StartedClient(QString dataDirectory)
    : dataDirectory(std::move(dataDirectory))
{
}

bool StartedClient::note() const
{
    const StateFolder state(dataDirectory);
    // The folder is created before the save; a failure of either gives false.
    return state.create()
        && state.open().saveFile(fileName, [](QIODevice &out) { return out.write("1") == 1; });
}

bool StartedClient::wasStarted() const
{
    QFile file;
    return StateFolder(dataDirectory).open().openFile(file, fileName, platform::FileAccess::Read);
}
