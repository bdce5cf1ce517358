#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
QT_END_NAMESPACE

namespace Instora::Auth {

class OrvoCredentialStorage;
class BearerTokenProviderPrivate;

// Gives the package server's client the token for its "Authorization" header: the
// browser sign-in's access token (renewed first when it has expired), else the personal
// access token. The store is read again before every request, so sign-ins, renewals and
// sign-outs of other processes count at once.
class BearerTokenProvider : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(const QString &error)>;

    BearerTokenProvider(OrvoCredentialStorage *storage, QNetworkAccessManager *manager,
                        QObject *parent = nullptr);
    ~BearerTokenProvider() override;

    // Calls `callback` once, at once or after a renewal; an empty text means the request
    // may go ahead.
    void prepare(Callback callback);
    QString bearerToken() const;

private:
    friend class BearerTokenProviderPrivate;
    std::unique_ptr<BearerTokenProviderPrivate> d;
};

} // namespace Instora::Auth
