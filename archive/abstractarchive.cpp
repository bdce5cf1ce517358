/*
 * Keeps what archive implementations share: the last error text, the compression level and the
 * replaceable-file check, where each setter overwrites the former value, so an error text stays
 * until the next one is set.
 */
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

void AbstractArchive::setReplaceableFileCheck(ReplaceableFileCheck check)
{
    m_replaceableFileCheck = std::move(check);
}

void AbstractArchive::setErrorString(const QString &error)
{
    m_error = error;
}

} // namespace Instora::Archive
