#pragma once

#include <QByteArray>
#include <QString>

// Ed25519 through OpenSSL: the program verifies release schemas with a public
// key built into it; the publishing tool signs them with the private key.
class Ed25519 {
public:
    struct KeyPair {
        QByteArray privateKeyPem; // PKCS#8
        QByteArray publicKey; // the 32 raw bytes
    };

    static KeyPair generate();
    // The raw public key of a private key in PEM; empty when it is not one.
    static QByteArray publicKeyOf(const QByteArray &privateKeyPem);
    // The 64-byte signature; empty when the key is unusable.
    static QByteArray sign(const QByteArray &message, const QByteArray &privateKeyPem);
    static bool verify(
        const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey);
    // A short name of a public key for logs and the studio: the first 8 bytes
    // of its SHA-256, in hex.
    static QString fingerprint(const QByteArray &publicKey);
};
