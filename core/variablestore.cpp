#include "core/variablestore.h"

#include "core/fileutils.h"
#include "core/initext.h"
#include "core/keptfile.h"
#include "core/logging.h"
#include "core/runonce.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>

namespace Instora::Storage {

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
    m_setSinceLoad.insert(key);
    m_transient.insert(key, value);
}

void SettingsStore::setValue(const QString &key, const QString &value, Persistence persistence)
{
    m_setSinceLoad.insert(key);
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

namespace {

// How long a save waits for another program of the product to finish its own.
constexpr int SaveLockTimeoutMs = 10000;

// The settings an INI text holds, as strings.
QHash<QString, QString> settingsOf(const QVariantMap &values)
{
    QHash<QString, QString> settings;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // An unquoted value with commas reads back as a list; toString() would make it
        // empty, and the next save would write the emptiness over the user's value.
        const QVariant &value = it.value();
        settings.insert(it.key(), value.metaType() == QMetaType::fromType<QStringList>()
                                      ? value.toStringList().join(QLatin1Char(','))
                                      : value.toString());
    }
    return settings;
}

// What the kept file at path holds now: its settings, or why it cannot be used.
Core::KeptFile readSettingsFile(const QString &path, QHash<QString, QString> *settings)
{
    QVariantMap values;
    const Core::KeptFile found = Core::readIniFile(path, Core::MaxSettingsFileBytes, &values);
    *settings = settingsOf(values);
    return found;
}

} // namespace

bool SettingsStore::load(const QString &path)
{
    m_filePath = path;
    m_damage.clear();
    m_setSinceLoad.clear();
    QHash<QString, QString> settings;
    const Core::KeptFile found = readSettingsFile(path, &settings);
    if (found.isDamaged()) {
        m_damage = found.reason;
        qCCritical(lcPackageStorage).noquote()
            << QStringLiteral("Cannot load settings from %1: %2.").arg(path, found.reason);
        return false;
    }
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        m_persistent.insert(it.key(), it.value());
    return true;
}

void SettingsStore::keepForThisRunOnly(const QStringList &keys)
{
    for (const QString &key : keys) {
        if (const auto it = m_persistent.constFind(key); it != m_persistent.cend()) {
            m_transient.insert(key, it.value());
            m_persistent.erase(it);
        }
    }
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
    // The data folder may not exist yet on a first start.
    Core::createDirectoryWithParents(QFileInfo(m_filePath).absolutePath());
    // Other programs of the product write the same file: one at a time, each keeping what
    // the others wrote. Something in the lock file's place that is no file ends the save
    // at once; a folder in which no lock file can be made cannot take the settings either.
    Core::LockFile lock(m_filePath + QStringLiteral(".lock"));
    if (!Core::lockSharedState(lock, SaveLockTimeoutMs))
        return fail(lock.errorString());
    const auto unlock = qScopeGuard([&lock] { lock.unlock(); });

    // Judged as the file is now: another program of the product may have written it. A
    // damaged file is kept aside, and only what this store holds is written.
    QHash<QString, QString> onDisk;
    const Core::KeptFile found = readSettingsFile(m_filePath, &onDisk);
    QString reason;
    if (!Core::prepareKeptFileWrite(m_filePath, found, &reason))
        return fail(reason);
    QVariantMap values;
    for (auto it = onDisk.cbegin(); it != onDisk.cend(); ++it)
        values.insert(it.key(), it.value());
    for (auto it = m_persistent.cbegin(); it != m_persistent.cend(); ++it)
        values.insert(it.key(), it.value());
    const std::optional<QByteArray> text = Core::formatIniText(values, &reason);
    if (!text)
        return fail(reason);
    // A file no reader accepts would lose every value at the next load.
    if (text->size() > Core::MaxSettingsFileBytes) {
        return fail(QStringLiteral("the settings would be larger than the %1 bytes the file may hold")
                        .arg(Core::MaxSettingsFileBytes));
    }
    if (!Core::replaceFileContent(m_filePath, *text, &reason))
        return fail(QStringLiteral("%1 cannot be written: %2").arg(m_filePath, reason));
    m_damage.clear();
    return true;
}

} // namespace Instora::Storage
