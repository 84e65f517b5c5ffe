#pragma once

#include <QString>

// Whether a completed run in this data folder has started the client, kept
// in the state folder. Only then may a later run start the installed client
// without updating: a player who never had a working install gets none.
class StartedClient {
public:
    explicit StartedClient(QString dataDirectory);

    bool note() const;
    bool wasStarted() const;

private:
    QString dataDirectory;
};
