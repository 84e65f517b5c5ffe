/*
 * Creates a key pair as two new files and reads a private key back, checking that it is usable.
 * Failures come back as an empty array with the error text set, so callers test the result for
 * emptiness.
 */
#include "signingkey.h"

#include "updater/release/ed25519.h"

#include <QFile>

namespace {

bool writeNew(
    const QString &path, const QByteArray &data, QFile::Permissions permissions, QString *error)
{
    // The permissions are given to open() so that they apply from the file's creation, with no
    // moment when a private key has wider ones.
    QFile file(path);
    // NewOnly: an existing key is never overwritten by accident.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)
        || file.write(data) != data.size() || !file.flush()) {
        *error = QString("cannot write \"%1\": %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

QByteArray SigningKey::generate(const QString &name, QString *error)
{
    const Ed25519::KeyPair pair = Ed25519::generate();
    if (pair.publicKey.isEmpty()) {
        *error = "cannot generate an Ed25519 key";
        return {};
    }
    const QByteArray publicKey = pair.publicKey.toBase64();
    // The private key goes first: if its file already exists, the public file is not touched.
    if (!writeNew(name, pair.privateKeyPem, QFile::ReadOwner | QFile::WriteOwner, error)
        || !writeNew(name + ".pub", publicKey + '\n',
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther, error))
        return {};
    return publicKey;
}

QByteArray SigningKey::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QString("cannot read the signing key \"%1\": %2").arg(path, file.errorString());
        return {};
    }
    const QByteArray pem = file.readAll();
    // Deriving the public key doubles as the test of the PEM text, so a wrong kind of file is
    // refused here and not later when signing.
    if (Ed25519::publicKeyOf(pem).isEmpty()) {
        *error = QString("\"%1\" is not an Ed25519 private key in PEM").arg(path);
        return {};
    }
    return pem;
}
