#include "tests/fuzz/support/fuzzsupport.h"
#include "updater/release/sha256.h"
#include "updater/state/installrecord.h"

#include <QFile>
#include <QTemporaryDir>

// The install record as the program reads it: from a file. The input is the
// record up to its closing digest, which is added as any program that writes
// the file could add it: a wrong digest only stops the read at its very end,
// a right one lets every field be read and the record be used. A record
// that loads is saved again exactly as it was read; one that does not stays
// empty.

namespace {

QByteArray contents(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QTemporaryDir folder;
    fuzzCheck(folder.isValid(), "a temporary folder");
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    bytes += Sha256::hash(bytes);
    const QString file = folder.filePath(QStringLiteral("install-record"));
    QFile out(file);
    fuzzCheck(
        out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size(),
        "the record is written");
    out.close();

    InstallRecord record(QStringLiteral("/fuzz/install"));
    if (!record.load(file)) {
        fuzzCheck(record.size() == 0, "a record that does not load stays empty");
        return 0;
    }
    const QString copy = folder.filePath(QStringLiteral("saved"));
    fuzzCheck(record.save(copy), "a loaded record can be saved");
    fuzzCheck(contents(copy) == bytes, "a loaded record is saved as it was read");
    return 0;
}
