#include "archive/abstractarchive.h"

namespace Instora::Archive {

AbstractArchive::AbstractArchive(QObject *parent)
    : QObject(parent)
{
}

AbstractArchive::~AbstractArchive() = default;

QString AbstractArchive::errorString() const
{
    return m_error;
}

void AbstractArchive::setCompressionLevel(const CompressionLevel level)
{
    m_compressionLevel = level;
}

void AbstractArchive::setErrorString(const QString &error)
{
    m_error = error;
}

} // namespace Instora::Archive
