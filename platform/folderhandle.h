#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

// A folder held open. Reached without following a link (but for the first
// folder of a walk, which is taken as it is), it stays the same folder
// whatever happens to the paths above it, and what is done through it stays
// inside it. Move-only; closed with the object.
class FolderHandle {
public:
    FolderHandle() = default;
    // For the backend: an open folder (a descriptor on Unix, a Win32 core
    // folder on Windows) and its path.
    FolderHandle(qintptr native, QString path);
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    bool isValid() const;
    QString path() const;
    qintptr native() const;

private:
    qintptr handle = -1;
    QString folderPath;
};

// Closes what a FolderHandle holds; each backend has its own.
void closeFolder(qintptr native);

} // namespace platform
