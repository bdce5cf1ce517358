#include "archive/libarchivewrapper.h"

#include "archive/libarchivearchive.h"

namespace Instora::Archive {

class LibArchiveWrapperPrivate
{
public:
    LibArchiveArchive archive;
};

LibArchiveWrapper::LibArchiveWrapper(const QString &filename, QObject *parent)
    : LibArchiveWrapper(parent)
{
    setFilename(filename);
}

LibArchiveWrapper::LibArchiveWrapper(QObject *parent)
    : AbstractArchive(parent)
    , d(new LibArchiveWrapperPrivate)
{
    connect(&d->archive, &AbstractArchive::currentEntryChanged, this,
            &AbstractArchive::currentEntryChanged);
    connect(&d->archive, &AbstractArchive::completedChanged, this,
            &AbstractArchive::completedChanged);
}

LibArchiveWrapper::~LibArchiveWrapper()
{
    delete d;
}

bool LibArchiveWrapper::open(QIODevice::OpenMode mode)
{
    return d->archive.open(mode);
}

void LibArchiveWrapper::close()
{
    d->archive.close();
}

void LibArchiveWrapper::setFilename(const QString &filename)
{
    d->archive.setFilename(filename);
}

qint64 LibArchiveWrapper::pos() const
{
    return d->archive.pos();
}

QString LibArchiveWrapper::errorString() const
{
    return d->archive.errorString();
}

bool LibArchiveWrapper::extract(const QString &dirPath)
{
    return extract(dirPath, 0);
}

bool LibArchiveWrapper::extract(const QString &dirPath, quint64 totalFiles)
{
    return d->archive.extract(dirPath, totalFiles);
}

bool LibArchiveWrapper::create(const QStringList &data)
{
    return d->archive.create(data);
}

QList<ArchiveEntry> LibArchiveWrapper::list()
{
    return d->archive.list();
}

bool LibArchiveWrapper::isSupported()
{
    return d->archive.isSupported();
}

void LibArchiveWrapper::setCompressionLevel(const AbstractArchive::CompressionLevel level)
{
    AbstractArchive::setCompressionLevel(level);
    d->archive.setCompressionLevel(level);
}

void LibArchiveWrapper::cancel()
{
    d->archive.cancel();
}

} // namespace Instora::Archive
