/*
 * Picks an archive implementation by file name: the constructor fills the suffix table, handlerFor
 * searches it, and create passes the handler name found to the generic factory.
 */
#include "archive/archivefactory.h"

#include "archive/libarchivewrapper.h"


namespace Instora::Archive {

ArchiveFactory &ArchiveFactory::instance()
{
    static ArchiveFactory factory;
    return factory;
}

ArchiveFactory::ArchiveFactory()
{
    registerArchive<LibArchiveWrapper>(
        QStringLiteral("LibArchive"),
        {QStringLiteral("tar"), QStringLiteral("tar.gz"), QStringLiteral("tar.bz2"),
         QStringLiteral("tar.xz"), QStringLiteral("tar.zst"), QStringLiteral("zip"),
         QStringLiteral("7z"), QStringLiteral("obsp")});
}

ArchiveFactory::~ArchiveFactory() = default;

QString ArchiveFactory::handlerFor(const QString &filename) const
{
    // Only the last path component counts, so a scheme or folder with dots plays no
    // part ("installer://com.example/pkg.tar.gz" is judged by "pkg.tar.gz").
    const QString name = filename.section(QLatin1Char('/'), -1);
    // Cuts at the first dot: "pkg-1.2.tar.gz" gives "2.tar.gz", which still ends with "tar.gz". A
    // name with no dot, or with nothing after its first one, has no handler.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : name.mid(dot + 1);
    if (suffix.isEmpty())
        return {};
    // QHash has no fixed order, so two handlers must not share an ending, or either could win.
    for (auto it = m_supportedTypesHandlers.cbegin(); it != m_supportedTypesHandlers.cend(); ++it) {
        for (const QString &type : it.value()) {
            if (suffix.endsWith(type, Qt::CaseInsensitive))
                return it.key();
        }
    }
    return {};
}

AbstractArchive *ArchiveFactory::create(const QString &filename, QObject *parent) const
{
    const QString handler = handlerFor(filename);
    if (handler.isEmpty())
        return nullptr;
    return GenericFactory::create(handler, filename, parent);
}

} // namespace Instora::Archive
