#pragma once

#include <QByteArray>

// Adds CA certificates (PEM) to the roots that every TLS connection trusts.
// Must run before the first request.
class TrustedCa {
public:
    static int install(const QByteArray &pem);
};
