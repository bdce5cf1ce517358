#pragma once

#include "archive/abstractarchive.h"
#include "core/genericfactory.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace Instora::Archive {

// Hands out archive objects by file name: the handler whose suffix list matches the
// end of the name's complete suffix (without regard to case) makes the object.
class ArchiveFactory : public Core::GenericFactory<AbstractArchive, QString, QString, QObject *>
{
public:
    static ArchiveFactory &instance();

    // Registers T under the name, serving the suffixes (in the order they are tested).
    // A second registration of a name replaces the first one and its suffixes.
    template <typename T>
    void registerArchive(const QString &name, const QStringList &types)
    {
        if (containsType(name))
            m_supportedTypesHandlers.remove(name);
        registerType<T>(name);
        m_supportedTypesHandlers.insert(name, types);
    }

    // A new archive object for the file, or null when no handler serves its suffix.
    // Without a parent the caller deletes it.
    AbstractArchive *create(const QString &filename, QObject *parent = nullptr) const;

    // The handler name whose suffixes match the file name; empty when none does.
    QString handlerFor(const QString &filename) const;

    ArchiveFactory();
    ~ArchiveFactory() override;

private:
    QHash<QString, QStringList> m_supportedTypesHandlers;
};

} // namespace Instora::Archive
