#pragma once

#include "archive/archiveentry.h"

#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace Instora::Archive {

// What every archive the system reads or writes offers. Callers never name an
// implementation: they ask the ArchiveFactory for an object for a file name.
class AbstractArchive : public QObject
{
    Q_OBJECT

public:
    enum CompressionLevel {
        Non = 0,
        Fastest = 1,
        Fast = 3,
        Normal = 5,
        Maximum = 7,
        Ultra = 9,
    };
    Q_ENUM(CompressionLevel)

    explicit AbstractArchive(QObject *parent = nullptr);
    ~AbstractArchive() override;

    // Opens the archive file; false with the reason in errorString().
    virtual bool open(QIODevice::OpenMode mode) = 0;
    virtual void close() = 0;
    virtual void setFilename(const QString &filename) = 0;
    // The read position in the archive file; it advances while an extraction runs.
    virtual qint64 pos() const = 0;
    virtual QString errorString() const;

    // Unpacks every entry below the directory. With a total that is not 0, reports
    // completedChanged(done, total) after each entry.
    virtual bool extract(const QString &dirPath) = 0;
    virtual bool extract(const QString &dirPath, quint64 totalFiles) = 0;
    // Writes a new archive at the object's file name with its compression level.
    virtual bool create(const QStringList &data) = 0;
    virtual QList<ArchiveEntry> list() = 0;
    // After a successful open: whether the file is an archive this object can read.
    virtual bool isSupported() = 0;
    virtual void setCompressionLevel(const CompressionLevel level);

    // Which regular files an extraction may replace by a folder that an entry needs where
    // the file stands (an upgrade whose package turned its file into a folder); asked, on
    // the extracting thread, with the file's full path, cleaned, as entries are announced.
    // Without a check no such file is replaced: the extraction fails naming it.
    using ReplaceableFileCheck = std::function<bool(const QString &fullPath)>;
    virtual void setReplaceableFileCheck(ReplaceableFileCheck check);
    const ReplaceableFileCheck &replaceableFileCheck() const { return m_replaceableFileCheck; }

    CompressionLevel compressionLevel() const { return m_compressionLevel; }

public Q_SLOTS:
    // Makes a running extraction stop with an error.
    virtual void cancel() = 0;

Q_SIGNALS:
    void currentEntryChanged(const QString &filename);
    void completedChanged(quint64 completed, quint64 total);

protected:
    void setErrorString(const QString &error);

private:
    QString m_error;
    CompressionLevel m_compressionLevel = Normal;
    ReplaceableFileCheck m_replaceableFileCheck;
};

} // namespace Instora::Archive

Q_DECLARE_METATYPE(Instora::Archive::AbstractArchive::CompressionLevel)
