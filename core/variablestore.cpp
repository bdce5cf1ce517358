#include "core/variablestore.h"

#include "core/keptfile.h"
#include "core/logging.h"

#include <QMetaEnum>
#include <QSettings>

namespace Instora::Storage {

namespace {

const char *statusName(QSettings::Status status)
{
    const char *name = QMetaEnum::fromType<QSettings::Status>().valueToKey(status);
    return name ? name : "UnknownError";
}

} // namespace

QString IVariableStore::replaceVariables(const QString &text) const
{
    QString result = text;
    if (!result.contains(QLatin1Char('@')))
        return result;
    const QHash<QString, QString> variables = values();
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        result.replace(QLatin1Char('@') + it.key() + QLatin1Char('@'), it.value(), Qt::CaseSensitive);
    return result;
}

QStringList IVariableStore::replaceVariables(const QStringList &texts) const
{
    QStringList result;
    result.reserve(texts.size());
    for (const QString &text : texts)
        result.append(replaceVariables(text));
    return result;
}

void SettingsStore::setValue(const QString &key, const QString &value)
{
    m_transient.insert(key, value);
}

void SettingsStore::setValue(const QString &key, const QString &value, Persistence persistence)
{
    if (persistence == Persistent)
        m_persistent.insert(key, value);
    else
        m_transient.insert(key, value);
}

QString SettingsStore::value(const QString &key, const QString &defaultValue) const
{
    if (const auto it = m_transient.constFind(key); it != m_transient.cend())
        return it.value();
    return m_persistent.value(key, defaultValue);
}

QHash<QString, QString> SettingsStore::values() const
{
    QHash<QString, QString> all = m_persistent;
    for (auto it = m_transient.cbegin(); it != m_transient.cend(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

bool SettingsStore::contains(const QString &key) const
{
    return m_transient.contains(key) || m_persistent.contains(key);
}

bool SettingsStore::load(const QString &path)
{
    m_filePath = path;
    const Core::KeptFile found = Core::inspectIniFile(path, Core::MaxSettingsFileBytes);
    if (found.isDamaged()) {
        qCCritical(lcPackageStorage).noquote()
            << QStringLiteral("Cannot load settings from %1: %2.").arg(path, found.reason);
        return false;
    }
    if (found.state == Core::KeptFile::State::Missing)
        return true;
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        qCWarning(lcPackageStorage) << "Cannot load settings from" << path << "- status:"
                                    << statusName(settings.status());
        return false;
    }
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys) {
        // An unquoted value with commas reads back as a list; toString() would make it
        // empty, and the next save would write the emptiness over the user's value.
        const QVariant value = settings.value(key);
        m_persistent.insert(key, value.metaType() == QMetaType::fromType<QStringList>()
                                     ? value.toStringList().join(QLatin1Char(','))
                                     : value.toString());
    }
    return true;
}

bool SettingsStore::save(QString *error)
{
    const auto fail = [this, error](const QString &reason) {
        qCWarning(lcPackageStorage).noquote() << QStringLiteral("Cannot save settings to %1: %2").arg(m_filePath, reason);
        if (error)
            *error = reason;
        return false;
    };
    if (m_filePath.isEmpty()) {
        qCWarning(lcPackageStorage) << "Cannot save settings: no file path set";
        if (error)
            *error = QStringLiteral("no file path set");
        return false;
    }
    // Judged as the file is now: another program of the product may have written it.
    QString reason;
    if (!Core::prepareKeptFileWrite(m_filePath, Core::inspectIniFile(m_filePath, Core::MaxSettingsFileBytes), &reason))
        return fail(reason);
    QSettings settings(m_filePath, QSettings::IniFormat);
    for (auto it = m_persistent.cbegin(); it != m_persistent.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        qCWarning(lcPackageStorage) << "Cannot save settings to" << m_filePath << "- status:"
                                    << statusName(settings.status());
        if (error) {
            *error = settings.status() == QSettings::AccessError
                ? QStringLiteral("%1 cannot be written").arg(m_filePath)
                : QStringLiteral("%1 is not a valid INI file").arg(m_filePath);
        }
        return false;
    }
    return true;
}

} // namespace Instora::Storage
