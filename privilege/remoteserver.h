#pragma once

#include "privilege/constants.h"
#include "privilege/peeridentity.h"
#include "privilege/remoteobject.h"

#include <QObject>
#include <QString>

namespace Instora::PrivilegeManager {

class RemoteServerPrivate;

// The privileged server: publishes a private socket that only the accepted account can
// open, accepts connections on a thread of its own and serves each connection on a
// further thread with the channel protocol and the registered handlers. It deletes
// itself when an authorised client sends "Shutdown" and, in production, when no client
// presented the key for the watchdog's interval (30 s): connections without the key do
// not keep it alive.
class RemoteServer : public QObject
{
    Q_OBJECT

public:
    explicit RemoteServer(QObject *parent = nullptr);
    ~RemoteServer() override;

    // Appends a factory; refused once the server has started.
    void registerHandlerFactory(const HandlerFactory &factory);
    // A name without a leading "/" is placed in the temporary folder. A debug server
    // given no key takes the built-in one; a production server needs its own.
    void init(const QString &socketName, const QString &key, Constants::Mode mode,
              const PeerIdentity &acceptedPeer);
    void start();
    bool isListening() const;
    // Why the last start() did not listen; empty when it did, or before any start.
    QString failure() const;
    QString socketPath() const;

    // Where a socket was published: its folder, held open, and the entry made there.
    struct Publication
    {
        int folderFd = -1;
        QByteArray name;
        quint64 device = 0;
        quint64 inode = 0;
    };

    // Creates a listening socket in a private folder beside `path`, hands it to the
    // owning account with mode 0600 and publishes it under `path` (which must not
    // exist). The folder of `path` is opened once, without following a link, and
    // everything is done relative to it; for an account other than this process's own
    // it must be that account's, with mode 0700. Returns the listening descriptor, or
    // -1 with a critical log line and, when given, the reason in *error. Nothing is left
    // on disk on failure. On success, *publication (when given) holds the folder open
    // for withdraw().
    static qintptr createSocketFor(const QString &path, const PeerIdentity &owner,
                                   QString *error = nullptr, Publication *publication = nullptr);
    // Takes a published name away again (only while it is still that socket) and lets
    // the folder go.
    static void withdraw(Publication &publication);

    // Test seam for the production watchdog's interval (30000 ms), taken by servers
    // constructed afterwards.
    static void setWatchdogIntervalMsForTesting(int intervalMs);

public Q_SLOTS:
    void restartWatchdog();

private:
    RemoteServerPrivate *d;
};

} // namespace Instora::PrivilegeManager
