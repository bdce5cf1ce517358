#include "core/initext.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace Instora::Core {

namespace {

// A folder of this process's own (mode 0700), removed with the object.
class PrivateCopy
{
public:
    PrivateCopy() : m_folder(QDir::tempPath() + QStringLiteral("/ini-XXXXXX")) {}
    bool isValid(QString *error) const
    {
        if (!m_folder.isValid() && error)
            *error = QStringLiteral("cannot make a private folder in %1: %2").arg(QDir::tempPath(), m_folder.errorString());
        return m_folder.isValid();
    }
    QString path() const { return m_folder.filePath(QStringLiteral("settings.ini")); }

private:
    QTemporaryDir m_folder;
};

} // namespace

std::optional<QVariantMap> parseIniText(const QByteArray &text, QString *error, bool *unparsable)
{
    if (unparsable)
        *unparsable = false;
    PrivateCopy copy;
    if (!copy.isValid(error))
        return std::nullopt;
    QFile file(copy.path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text) != text.size() || !file.flush()) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    file.close();
    QVariantMap values;
    QSettings settings(copy.path(), QSettings::IniFormat);
    const QStringList keys = settings.allKeys(); // every section parsed now
    if (settings.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("it is not a valid INI file");
        if (unparsable)
            *unparsable = true;
        return std::nullopt;
    }
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    return values;
}

std::optional<QByteArray> formatIniText(const QVariantMap &values, QString *error)
{
    PrivateCopy copy;
    if (!copy.isValid(error))
        return std::nullopt;
    {
        QSettings settings(copy.path(), QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            if (error)
                *error = QStringLiteral("the settings cannot be written in %1").arg(QDir::tempPath());
            return std::nullopt;
        }
    }
    QFile file(copy.path());
    if (values.isEmpty() && !file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace Instora::Core
