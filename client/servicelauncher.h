#pragma once

#include "client/error.h"
#include "client/servicepath_p.h"

#include <QObject>
#include <QString>

namespace Instora::Client {

class ServiceLauncherPrivate;

// Starts the installation service as a process of its own when nothing of our account
// answers on its default socket, and waits until the socket answers. Blocks its caller.
// A service found running may end on idle before the caller connects: it has taken its
// name away by then, so the caller's connect fails, and calling startService() once more
// starts another.
class ServiceLauncher : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Instora::Client::Error lastError READ lastError)
public:
    explicit ServiceLauncher(QObject *parent = nullptr);
    ~ServiceLauncher() override;

    Q_INVOKABLE bool startService();
    Q_INVOKABLE bool stopService(); // does nothing: false
    Q_INVOKABLE bool isServiceRunning();
    Q_INVOKABLE Instora::Client::Error lastError() const;
    Q_INVOKABLE QString servicePath() const;

signals:
    void errorOccurred(const Instora::Client::Error &error);

private:
    ServiceLauncherPrivate *d;
};

} // namespace Instora::Client
