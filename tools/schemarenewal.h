#pragma once

#include "schematimes.h"

#include <QByteArray>
#include <QString>

// Gives a published schema a new expiry and publication time and signs it
// again, without reading the release: every other byte of the document,
// every file entry among them, stays as it was. Only a schema whose
// signature verifies with the same key is renewed, so that renewing never
// signs what the studio did not publish.
class SchemaRenewal {
public:
    SchemaRenewal(QString schemaPath, QString signingKey, QString expiresIn);

    // False with error() set when nothing was written.
    bool renew();
    QString error() const;
    // What was written and when it now expires.
    QString summary() const;

private:
    // Where a top-level member's value lies in the document.
    struct Span {
        qsizetype begin = -1;
        qsizetype end = -1;
    };

    // Where the times are, or where they go when the schema has none.
    struct Places {
        Span expires;
        Span published;
        qsizetype closingBrace = -1;
    };

    bool readSigned();
    bool locateTimes(Places &places) const;
    QByteArray renewed(const Places &places) const;
    bool fail(const QString &message);

    QString schemaPath;
    QString signingKey;
    QString expiresIn;
    SchemaTimes times;
    QByteArray privateKeyPem;
    QByteArray document;
    QString message;
};
