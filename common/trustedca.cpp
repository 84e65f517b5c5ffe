/*
 * Parses PEM certificates and adds them to Qt's default TLS configuration, returning how many were
 * parsed.
 */
#include "common/trustedca.h"

#include <QSslCertificate>
#include <QSslConfiguration>

int TrustedCa::install(const QByteArray &pem)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty())
        return 0;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    // defaultConfiguration() gave a copy, so the additions take effect only once it is set back.
    QSslConfiguration::setDefaultConfiguration(configuration);
    return int(certificates.size());
}
