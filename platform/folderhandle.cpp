/*
 * Owns one native folder handle, -1 standing for none; a move hands it over and leaves -1 behind,
 * so that only the last holder closes it.
 */
#include "platform/folderhandle.h"

#include <utility>

namespace platform {

FolderHandle::FolderHandle(qintptr native, QString path)
    : handle(native)
    , folderPath(std::move(path))
{
}

FolderHandle::~FolderHandle()
{
    if (isValid())
        closeFolder(handle);
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
    : handle(std::exchange(other.handle, -1))
    , folderPath(std::move(other.folderPath))
{
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    // Without this check a self-move would close the very handle it has to keep.
    if (this != &other) {
        if (isValid())
            closeFolder(handle);
        handle = std::exchange(other.handle, -1);
        folderPath = std::move(other.folderPath);
    }
    return *this;
}

bool FolderHandle::isValid() const
{
    return handle != -1;
}

QString FolderHandle::path() const
{
    return folderPath;
}

// Lends the handle; this object still closes it.
qintptr FolderHandle::native() const
{
    return handle;
}

} // namespace platform
