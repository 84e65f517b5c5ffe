#include "httpstestserver.h"

#include <QBuffer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

namespace {

QString certificateName(HttpsTestServer::Certificate certificate)
{
    switch (certificate) {
    case HttpsTestServer::Certificate::Trusted:
        return QStringLiteral("server");
    case HttpsTestServer::Certificate::Untrusted:
        return QStringLiteral("untrusted");
    case HttpsTestServer::Certificate::WrongHost:
        return QStringLiteral("wronghost");
    case HttpsTestServer::Certificate::Expired:
        return QStringLiteral("expired");
    case HttpsTestServer::Certificate::NamedHost:
        return QStringLiteral("namedhost");
    case HttpsTestServer::Certificate::UntrustedNamedHost:
        return QStringLiteral("untrusted-namedhost");
    }
    Q_UNREACHABLE();
}

} // namespace

// Resources of a static library must be registered by hand, outside any namespace.
static QByteArray readCertificateFile(const QString &fileName)
{
    Q_INIT_RESOURCE(certs);
    QFile file(QStringLiteral(":/talvix-test-support/certs/") + fileName);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("Missing test certificate file %s", qPrintable(fileName));
    return file.readAll();
}

HttpsTestServer::HttpsTestServer(Certificate certificate, QObject *parent)
    : QObject(parent)
    , m_server(new QSslServer(this))
{
    connect(m_server, &QSslServer::pendingConnectionAvailable, this,
        &HttpsTestServer::acceptConnections);
    setCertificate(certificate);
}

bool HttpsTestServer::listen(quint16 port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 HttpsTestServer::port() const
{
    return m_server->serverPort();
}

QString HttpsTestServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

void HttpsTestServer::setCertificate(Certificate certificate)
{
    const QString name = certificateName(certificate);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readCertificateFile(name + ".pem")));
    configuration.setPrivateKey(QSslKey(readCertificateFile(name + ".key"), QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The client under test speaks HTTP/1.1; never let it negotiate h2.
    configuration.setAllowedNextProtocols({ QByteArray(QSslConfiguration::NextProtocolHttp1_1) });
    m_server->setSslConfiguration(configuration);
}

void HttpsTestServer::addFile(const QString &urlPath, const QByteArray &body)
{
    m_files.insert(urlPath, File { body, QString() });
}

void HttpsTestServer::addFileFromDisk(const QString &urlPath, const QString &localFile)
{
    m_files.insert(urlPath, File { QByteArray(), localFile });
}

void HttpsTestServer::removeFile(const QString &urlPath)
{
    m_files.remove(urlPath);
}

void HttpsTestServer::setFault(const QString &urlPath, Fault fault)
{
    if (fault == Fault::None)
        m_faults.remove(urlPath);
    else
        m_faults.insert(urlPath, fault);
}

void HttpsTestServer::setBytesPerSecond(qint64 rate)
{
    m_bytesPerSecond = rate;
}

int HttpsTestServer::requestCount(const QString &urlPath) const
{
    return int(m_requests.count(urlPath));
}

QStringList HttpsTestServer::requests() const
{
    return m_requests;
}

void HttpsTestServer::closeAllConnections()
{
    const auto connections = findChildren<HttpsTestConnection *>(Qt::FindDirectChildrenOnly);
    for (HttpsTestConnection *connection : connections)
        connection->abort();
}

QByteArray HttpsTestServer::caCertificatePem()
{
    return readCertificateFile(QStringLiteral("ca.pem"));
}

void HttpsTestServer::trustTestCa()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(caCertificatePem()));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void HttpsTestServer::acceptConnections()
{
    while (m_server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server->nextPendingConnection());
        auto *connection = new HttpsTestConnection(
            socket,
            [this](const QByteArray &method, const QString &path) { return respond(method, path); },
            this);
        connect(connection, &HttpsTestConnection::bodyStarted, this, &HttpsTestServer::bodyStarted);
    }
}

ReplyPlan HttpsTestServer::respond(const QByteArray &method, const QString &path)
{
    m_requests.append(path);
    emit requestReceived(path);

    const bool head = method == "HEAD";
    if (method != "GET" && !head)
        return ReplyPlan::error(405);
    ReplyPlan plan = planFile(path);
    plan.headersOnly = head;
    return plan;
}

ReplyPlan HttpsTestServer::planFile(const QString &path) const
{
    const Fault fault = m_faults.value(path, Fault::None);
    if (fault == Fault::NotFound404)
        return ReplyPlan::error(404);
    if (fault == Fault::ServerError500)
        return ReplyPlan::error(500);

    ReplyPlan plan;
    plan.body = openFile(path);
    if (!plan.body)
        return ReplyPlan::error(404);
    plan.bytesPerSecond = m_bytesPerSecond;
    const qint64 half = plan.body->size() / 2;
    switch (fault) {
    case Fault::CloseMidBody:
        plan.bodyBytesToSend = half;
        plan.ending = ReplyPlan::Ending::Close;
        break;
    case Fault::Stall:
        plan.bodyBytesToSend = half;
        plan.ending = ReplyPlan::Ending::Stall;
        break;
    case Fault::WrongBody:
        plan.flipBits = true;
        break;
    case Fault::None:
    case Fault::NotFound404:
    case Fault::ServerError500:
        break;
    }
    return plan;
}

std::unique_ptr<QIODevice> HttpsTestServer::openFile(const QString &path) const
{
    const auto file = m_files.constFind(path);
    if (file == m_files.cend())
        return nullptr;
    std::unique_ptr<QIODevice> device;
    if (file->localFile.isEmpty()) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(file->body);
        device = std::move(buffer);
    } else {
        device = std::make_unique<QFile>(file->localFile);
    }
    if (!device->open(QIODevice::ReadOnly))
        return nullptr;
    return device;
}
