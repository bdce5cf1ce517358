#pragma once

// What the licence suites share: a payload whose "metadata" and "licenses" collections a
// test sets, a service pointed at a fake package server, and agreements in their JSON form.

#include "binaryformat/binaryformatenginehandler.h"
#include "binaryformat/resource.h"
#include "fakepackageserver.h"
#include "service/serverhttp.h"
#include "servicekit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace Instora::Test {

// Replaces the payload's "metadata" collection (holding "agreements.json" when given) and
// its "licenses" collection (resource name to text).
class LicensePayload
{
public:
    void set(const std::optional<QByteArray> &agreementsJson, const QHash<QString, QByteArray> &licenses = {})
    {
        BinaryFormat::ResourceCollection metadata("metadata");
        BinaryFormat::ResourceCollection texts("licenses");
        if (agreementsJson)
            metadata.appendResource(resource(*agreementsJson, "agreements.json"));
        for (auto it = licenses.cbegin(); it != licenses.cend(); ++it)
            texts.appendResource(resource(it.value(), it.key().toUtf8()));
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources({metadata, texts});
    }

private:
    QSharedPointer<BinaryFormat::Resource> resource(const QByteArray &bytes, const QByteArray &name)
    {
        const QString path = m_dir.filePath(QString::number(m_count++));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            QTest::qFail("cannot write a payload file", __FILE__, __LINE__);
        file.close();
        return QSharedPointer<BinaryFormat::Resource>::create(path, name);
    }

    QTemporaryDir m_dir;
    int m_count = 0;
};

inline QJsonObject document(const QString &documentId, const QString &format, const QString &title,
                            const QString &accept, const QString &reject = QStringLiteral("Decline"))
{
    return QJsonObject{{"documentId", documentId},
                       {"format", format},
                       {"title", title},
                       {"options", QJsonObject{{"accept", accept}, {"reject", reject}}}};
}

inline QJsonObject agreement(const QString &id, const QJsonArray &documents)
{
    return QJsonObject{{"agreementId", id}, {"documents", documents}};
}

// An agreement with one document whose id is "doc-<id>".
inline QJsonObject agreement(const QString &id, const QString &format = QStringLiteral("md"),
                             const QString &accept = QStringLiteral("Accept"))
{
    return agreement(id, QJsonArray{document("doc-" + id, format, id + " title", accept)});
}

// A service of the given mode whose REST client talks to a fake package server.
struct LicenseFixture
{
    explicit LicenseFixture(Service::ServiceManager::RunMode mode = Service::ServiceManager::Offline)
        : service(mode)
    {
        if (!server.start())
            QTest::qFail("cannot start the fake package server", __FILE__, __LINE__);
        qputenv(Service::ServerHttp::ServiceUrlVariable, server.baseUrl().toUtf8());
        service.start();
        client = service.client();
    }
    ~LicenseFixture() { Test::useClosedPackageServer(); }

    Service::ServiceManagerProbe probe() { return service.probe(); }
    QPointer<ClientIPC::IIPC> connection() { return probe().connection(); }
    QList<HttpRequest> documentRequests() const
    {
        QList<HttpRequest> found;
        for (const HttpRequest &request : server.requests()) {
            if (request.path.startsWith(FakePackageServer::LicenseDownloadPath))
                found.append(request);
        }
        return found;
    }

    FakePackageServer server;
    ServiceFixture service;
    std::unique_ptr<RpcClient> client;
};

} // namespace Instora::Test
