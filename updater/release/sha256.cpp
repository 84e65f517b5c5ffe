/*
 * Computes SHA-256 digests through an OpenSSL context that each object creates and frees itself.
 * Files and devices are read block by block into addData, so memory use doesn't grow with their
 * size. result finalises the context, so it comes after all the data and only once per object.
 */
#include "updater/release/sha256.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace {
constexpr qint64 readBlockSize = 1 << 20;
}

Sha256::Sha256()
    : context(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context);
}

void Sha256::addData(const char *data, qsizetype length)
{
    EVP_DigestUpdate(context, data, size_t(length));
}

QByteArray Sha256::result()
{
    // Sized for the longest digest OpenSSL produces, then cut to the 32 bytes that SHA-256 writes.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char *>(digest.data()), &length);
    digest.resize(length);
    return digest;
}

QByteArray Sha256::hash(QByteArrayView data)
{
    Sha256 hash;
    hash.addData(data.data(), data.size());
    return hash.result();
}

bool Sha256::addFile(const QString &path, qint64 *size, Progress *progress)
{
    QFile file(path);
    // Unbuffered: QFile's own buffer would only add a copy to our large reads.
    return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)
        && addDevice(file, size, progress);
}

bool Sha256::addDevice(QIODevice &device, qint64 *size, Progress *progress)
{
    const std::unique_ptr<char[]> block(new char[readBlockSize]);
    qint64 total = 0;
    for (;;) {
        // Checked before each block, so a cancel waits for at most one read of 1 MiB.
        if (progress && progress->cancelled.load(std::memory_order_relaxed))
            return false;
        const qint64 got = device.read(block.get(), readBlockSize);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        addData(block.get(), got);
        total += got;
        if (progress)
            progress->bytesDone.fetch_add(got, std::memory_order_relaxed);
    }
    // Set only on success: a failed or cancelled read leaves the caller's value untouched.
    if (size)
        *size = total;
    return true;
}

QByteArray Sha256::hashFile(const QString &path, qint64 *size, Progress *progress)
{
    Sha256 hash;
    return hash.addFile(path, size, progress) ? hash.result() : QByteArray();
}
