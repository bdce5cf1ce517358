#include "binaryformat/binaryformatenginehandler.h"

#include "binaryformat/binaryformatengine.h"

#include <mutex>

namespace Instora::BinaryFormat {

BinaryFormatEngineHandler *BinaryFormatEngineHandler::instance()
{
    static BinaryFormatEngineHandler handler;
    return &handler;
}

QAbstractFileEngine *BinaryFormatEngineHandler::create(const QString &fileName) const
{
    if (!fileName.startsWith(QLatin1String("installer://"), Qt::CaseInsensitive))
        return nullptr;
    QHash<QByteArray, ResourceCollection> snapshot;
    {
        std::shared_lock locker(m_lock);
        snapshot = m_collections;
    }
    return new BinaryFormatEngine(snapshot, fileName);
}

void BinaryFormatEngineHandler::registerResources(const QList<ResourceCollection> &collections)
{
    std::unique_lock locker(m_lock);
    for (const ResourceCollection &collection : collections)
        m_collections.insert(collection.name(), collection);
}

void BinaryFormatEngineHandler::registerResource(const QString &fileName, const QString &path)
{
    QByteArray collectionName;
    QByteArray resourceName;
    splitInstallerName(fileName, &collectionName, &resourceName);
    // Made before the lock: it looks at the file, and nothing that touches files
    // runs while the registry is locked.
    const auto resource = QSharedPointer<Resource>::create(path, resourceName);

    std::unique_lock locker(m_lock);
    ResourceCollection &collection = m_collections[collectionName];
    collection.setName(collectionName);
    collection.appendResource(resource);
}

} // namespace Instora::BinaryFormat
