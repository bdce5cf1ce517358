#pragma once

#include "binaryformat/resource.h"

#include <QtCore/private/qabstractfileengine_p.h>

#include <QHash>
#include <QList>

#include <shared_mutex>

namespace Instora::BinaryFormat {

// The one handler of "installer://" names in the process (prefix letter case ignored).
// Its registry only grows; it may be extended from one thread while others open files.
class BinaryFormatEngineHandler : public QAbstractFileEngineHandler
{
public:
    // Created, and so registered with Qt, on first use; lives until the process ends.
    static BinaryFormatEngineHandler *instance();

    // Runs for every file name in the process: anything without the prefix is turned
    // away before a lock is taken.
    QAbstractFileEngine *create(const QString &fileName) const override;

    // Stores each collection under its name, replacing one of the same name.
    void registerResources(const QList<ResourceCollection> &collections);
    // Appends the whole file at `path` as the resource that the "installer://" name
    // `fileName` selects; an earlier resource of that name stays the one served.
    void registerResource(const QString &fileName, const QString &path);
    // The names of the registered collections, in no particular order.
    QList<QByteArray> collectionNames() const;
    // The file behind the resource an "installer://" name selects; empty when none.
    QString backingFile(const QString &fileName) const;

private:
    BinaryFormatEngineHandler() = default;
    ~BinaryFormatEngineHandler() override = default;
    Q_DISABLE_COPY_MOVE(BinaryFormatEngineHandler)

    // A standard lock, so that thread checkers see what it guards.
    mutable std::shared_mutex m_lock;
    QHash<QByteArray, ResourceCollection> m_collections;
};

} // namespace Instora::BinaryFormat
