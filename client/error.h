#pragma once

#include "ipc/errorcodes.h"

#include <QMetaType>
#include <QObject>
#include <QSharedDataPointer>
#include <QString>

namespace Instora::Client {

class ErrorPrivate;

// The one form in which the client library reports a failure, made by the client or
// sent by the service: a category, a code and a message. The default value stands for
// "no error". Immutable; copies share one record.
class Error
{
    Q_GADGET
    Q_PROPERTY(Instora::ClientIPC::ErrorCategory category READ category CONSTANT)
    Q_PROPERTY(Instora::ClientIPC::ErrorCode code READ code CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
public:
    Error();
    Error(ClientIPC::ErrorCategory category, ClientIPC::ErrorCode code, const QString &message);
    Error(const Error &other);
    Error(Error &&other) noexcept;
    Error &operator=(const Error &other);
    Error &operator=(Error &&other) noexcept;
    ~Error();

    ClientIPC::ErrorCategory category() const;
    ClientIPC::ErrorCode code() const;
    QString message() const;

private:
    QSharedDataPointer<ErrorPrivate> d;
};

// The identity a front end presents to the service with every request. Complete when
// all four texts are non-empty; a session refuses to connect otherwise.
class ClientInfo
{
    Q_GADGET
    Q_PROPERTY(QString userAgent READ userAgent WRITE setUserAgent)
    Q_PROPERTY(QString author READ author WRITE setAuthor)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString version READ version WRITE setVersion)
public:
    QString userAgent() const { return m_userAgent; }
    void setUserAgent(const QString &value) { m_userAgent = value; }
    QString author() const { return m_author; }
    void setAuthor(const QString &value) { m_author = value; }
    QString name() const { return m_name; }
    void setName(const QString &value) { m_name = value; }
    QString version() const { return m_version; }
    void setVersion(const QString &value) { m_version = value; }

    bool isComplete() const;

private:
    QString m_userAgent;
    QString m_author;
    QString m_name;
    QString m_version;
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::Error)
Q_DECLARE_METATYPE(Instora::Client::ClientInfo)
