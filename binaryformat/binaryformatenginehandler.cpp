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

// The registry is never changed in place: engines on other threads share its data
// and drop their references without a lock, and Qt's containers decide whether they
// may write in place from a relaxed read of the reference count. A changed copy is
// built instead and swapped in, so the old data is released only through reference
// counting, which orders every reader's last access before the release.
void BinaryFormatEngineHandler::registerResources(const QList<ResourceCollection> &collections)
{
    std::unique_lock locker(m_lock);
    QHash<QByteArray, ResourceCollection> next = m_collections;
    for (const ResourceCollection &collection : collections)
        next.insert(collection.name(), collection);
    m_collections.swap(next);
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
    QHash<QByteArray, ResourceCollection> next = m_collections;
    ResourceCollection collection = next.value(collectionName, ResourceCollection(collectionName));
    collection.setName(collectionName);
    collection.appendResource(resource);
    next.insert(collectionName, collection);
    m_collections.swap(next);
}

QList<QByteArray> BinaryFormatEngineHandler::collectionNames() const
{
    std::shared_lock locker(m_lock);
    return m_collections.keys();
}

QString BinaryFormatEngineHandler::backingFile(const QString &fileName) const
{
    QByteArray collectionName;
    QByteArray resourceName;
    splitInstallerName(fileName, &collectionName, &resourceName);
    if (resourceName.isEmpty())
        return {};
    std::shared_lock locker(m_lock);
    const QSharedPointer<Resource> resource = m_collections.value(collectionName).resourceByName(resourceName);
    return resource ? resource->backingFileName() : QString();
}

} // namespace Instora::BinaryFormat
