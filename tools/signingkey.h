#pragma once

#include <QByteArray>
#include <QString>

// The studio's Ed25519 key pair on disk: the private key (PEM) signs every
// schema; the public key goes into the installer as TALVIX_SIGNING_KEY.
class SigningKey {
public:
    // Writes NAME (private, readable by its owner only) and NAME.pub; never
    // replaces an existing key. Returns the public key in base64, or empty.
    static QByteArray generate(const QString &name, QString *error);
    // The private key in PEM, or empty with error set.
    static QByteArray load(const QString &path, QString *error);
};
