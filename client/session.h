#pragma once

#include "client/error.h"

#include <QObject>
#include <QString>

namespace Instora::Client {

class SessionPrivate;

// A front end's connection to the installation service. Connecting and disconnecting
// block in a nested event loop; everything else is asynchronous. Failures become Error
// values reported through errorOccurred and lastError; nothing throws.
class Session : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state)
    Q_PROPERTY(Instora::Client::Error lastError READ lastError)
public:
    enum class State { Disconnected = 0, Connecting, Connected, Error };
    Q_ENUM(State)

    explicit Session(const ClientInfo &info, QObject *parent = nullptr);
    ~Session() override;

    Q_INVOKABLE bool isConnectedToService() const;
    // One attempt, bounded by the transport's wait of 300 ms; a positive timeoutMs adds
    // a time limit of its own.
    Q_INVOKABLE bool connectToService(int timeoutMs = 0);
    Q_INVOKABLE void disconnectFromService();
    Q_INVOKABLE Instora::Client::ClientInfo clientInfo() const;
    // Takes effect at the next connect; an empty name means the default socket.
    Q_INVOKABLE void setServiceSocket(const QString &socketName);
    Q_INVOKABLE Instora::Client::Session::State state() const;
    Q_INVOKABLE Instora::Client::Error lastError() const;
    Q_INVOKABLE void setServiceExecutablePath(const QString &path);
    Q_INVOKABLE QString serviceExecutablePath() const;

signals:
    void stateChanged(Instora::Client::Session::State newState);
    void errorOccurred(const Instora::Client::Error &error);
    void elevationRequired(const QString &reason);

private:
    friend class SessionPrivate;
    SessionPrivate *d;
};

} // namespace Instora::Client
