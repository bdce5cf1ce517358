#pragma once

#include "binaryformat/resource.h"

#include <QtCore/private/qabstractfileengine_p.h>

#include <QByteArray>
#include <QHash>
#include <QSharedPointer>
#include <QString>

#include <memory>

namespace Instora::BinaryFormat {

// Splits an "installer://" name: the first 12 characters are dropped, trailing "/"
// removed; the collection is the text before the first "/", the resource the text
// between the first and the second "/" (both UTF-8, compared byte for byte).
void splitInstallerName(const QString &fileName, QByteArray *collection, QByteArray *resource);

// Serves one "installer://collection/resource" name from the registry as it was when
// the engine was made. A resource is a read-only file; anything else is a folder.
// Reads, seeks and sizes stay inside the resource's own bytes.
class BinaryFormatEngine : public QAbstractFileEngine
{
public:
    BinaryFormatEngine(const QHash<QByteArray, ResourceCollection> &collections,
                       const QString &fileName);
    ~BinaryFormatEngine() override;

    // Opens the selected resource read-only, whatever mode is asked for.
    bool open(QIODevice::OpenMode openMode,
              std::optional<QFile::Permissions> permissions = std::nullopt) override;
    bool close() override;
    qint64 size() const override;
    qint64 pos() const override;
    bool seek(qint64 pos) override;
    qint64 read(char *data, qint64 maxlen) override;
    // Refuses an existing target; a failed copy leaves no target behind.
    bool copy(const QString &newName) override;

    QStringList entryList(QDir::Filters filters, const QStringList &filterNames) const override;
    Iterator *beginEntryList(QDir::Filters filters, const QStringList &filterNames) override;

    FileFlags fileFlags(FileFlags type = FileInfoAll) const override;
    QString fileName(FileName file = DefaultName) const override;
    void setFileName(const QString &file) override;

private:
    QString m_fileName;
    QByteArray m_collectionName;
    ResourceCollection m_collection;
    QSharedPointer<Resource> m_resource;
    QHash<QByteArray, ResourceCollection> m_collections;
    // The open resource's reader, this engine's alone.
    std::unique_ptr<Resource> m_reader;
    bool m_opened = false;
};

} // namespace Instora::BinaryFormat
