#pragma once

#include "archive/abstractarchive.h"

namespace Instora::Archive {

class LibArchiveWrapperPrivate;

// The archive class the factory hands out. It keeps the archive file in the calling
// process and does the work on its own LibArchiveArchive.
class LibArchiveWrapper : public AbstractArchive
{
    Q_OBJECT

public:
    LibArchiveWrapper(const QString &filename, QObject *parent = nullptr);
    explicit LibArchiveWrapper(QObject *parent = nullptr);
    ~LibArchiveWrapper() override;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    void setFilename(const QString &filename) override;
    qint64 pos() const override;
    QString errorString() const override;

    bool extract(const QString &dirPath) override;
    bool extract(const QString &dirPath, quint64 totalFiles) override;
    bool create(const QStringList &data) override;
    QList<ArchiveEntry> list() override;
    bool isSupported() override;
    void setCompressionLevel(const AbstractArchive::CompressionLevel level) override;
    // Asked in this process also for an extraction in the privileged server.
    void setReplaceableFileCheck(ReplaceableFileCheck check) override;

public Q_SLOTS:
    void cancel() override;

private:
    LibArchiveWrapperPrivate *const d;
};

} // namespace Instora::Archive
