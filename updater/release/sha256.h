#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>

class QIODevice;
struct evp_md_ctx_st;

// Incremental SHA-256 through OpenSSL, which uses the CPU's SHA extensions
// where present (several times faster than QCryptographicHash).
class Sha256 {
public:
    // Shared between the hashing threads and whoever watches them.
    struct Progress {
        std::atomic<qint64> bytesDone { 0 };
        std::atomic<bool> cancelled { false };
    };

    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(const char *data, qsizetype length);
    // Adds a whole file, read in large sequential blocks; false when it
    // cannot be opened or read to its end, or when cancelled.
    bool addFile(const QString &path, qint64 *size = nullptr, Progress *progress = nullptr);
    // The same for an open device, from where it stands to its end.
    bool addDevice(QIODevice &device, qint64 *size = nullptr, Progress *progress = nullptr);
    // The raw 32-byte digest; the object is spent afterwards.
    QByteArray result();

    static QByteArray hash(QByteArrayView data);
    // Digest of a whole file read in large sequential blocks; empty when the
    // file cannot be opened or read to its end, or when cancelled.
    static QByteArray hashFile(
        const QString &path, qint64 *size = nullptr, Progress *progress = nullptr);

private:
    evp_md_ctx_st *context;
};
