#pragma once

#include "platform/platform.h"

// Whether a digest read from a file may go into the install record. A write
// within the clock tick of a file's stamp leaves the stamp as it was, so a
// file is recorded only once its times are older than the coarsest tick its
// file system may have: 2 s where times come in whole seconds (FAT), well
// above the few milliseconds of a kernel tick elsewhere. Otherwise the
// record could vouch for bytes written after they were read.
class RecordingRule {
public:
    // stamp: the file's stamp before and after it was read (they must match);
    // readFromNs: when the reading began, ns since the Unix epoch.
    static bool settled(const platform::FileStamp &stamp, qint64 readFromNs);
    static qint64 nowNs();
};
