#pragma once

#include <QtCore/private/qabstractfileengine_p.h>

namespace Instora::Service {

// Routes the file names of elevated threads to the privileged server: Qt asks it for
// every file name in the process, so a name that is not routed costs a thread-local
// read and nothing more. Never routed: the empty name, Qt resources (":") and names
// with a lower-case scheme ("installer://..."). A name of an elevated thread that no
// server can serve gets an engine on which everything fails, never Qt's own.
class RemoteFileEngineHandler : public QAbstractFileEngineHandler
{
public:
    RemoteFileEngineHandler() = default;
    ~RemoteFileEngineHandler() override;

    QAbstractFileEngine *create(const QString &fileName) const override;

private:
    Q_DISABLE_COPY_MOVE(RemoteFileEngineHandler)
};

// Registers the process-wide handler with Qt on the first call; later calls do nothing.
// Qt asks the most recently registered handler first, so handlers that must see names
// before this one (the payload's "installer://") are registered after it.
void installRemoteFileEngineHandler();

} // namespace Instora::Service
