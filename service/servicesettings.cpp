#include "service/servicemanager.h"

#include "core/logging.h"
#include "core/paths.h"
#include "service/serverhttp.h"

#include <QDir>

namespace Instora::Service {

namespace {

const QString InstallationPathKey = QStringLiteral("installationPath");
const QString TelemetryKey = QStringLiteral("telemetry");

} // namespace

void ServiceManager::handleSettingsGet(const QJsonArray &keys, const QString &id, ClientIPC::IIPC *connection)
{
    // The values the user kept are unknown while their file cannot be read: answering with
    // what is in memory would report a state nobody chose. What was set in this run is known.
    bool unknown = false;
    for (const QJsonValue &element : keys)
        unknown = unknown || !m_settings.isKnown(element.toString());
    if (unknown) {
        sendError(connection, id, ClientIPC::ErrorCode::InternalError,
                  QStringLiteral("The settings cannot be read: %1 cannot be used (%2); changing a setting keeps it "
                                 "aside and starts a new one.")
                      .arg(m_settings.filePath(), m_settings.damage()));
        return;
    }
    QJsonObject result;
    for (const QJsonValue &element : keys) {
        const QString key = element.toString();
        if (m_settings.contains(key))
            result.insert(key, m_settings.value(key, QString()));
    }
    sendResult(connection, id, result);
}

namespace {

// The key of a "settings/set" entry; empty (the entry is skipped) when it names none.
QString entryKey(const QJsonValue &entry)
{
    return entry.toObject().value(QStringLiteral("key")).toString();
}

// Why the params of "settings/set" cannot be applied; empty when they can. A request that
// names no key at all would change nothing and is refused, not answered as done; so is a
// value that is no string, before anything is set: read as empty, it would silently
// clear what the user chose (a "false" telemetry consent would become undecided).
QString settingsEntriesProblem(const QJsonValue &params)
{
    if (!params.isArray())
        return QStringLiteral("settings/set expects an array of entries, each an object with a \"key\"");
    const QJsonArray entries = params.toArray();
    bool namesKey = false;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entryKey(entries.at(i)).isEmpty())
            continue;
        namesKey = true;
        const QJsonValue value = entries.at(i).toObject().value(QStringLiteral("value"));
        if (!value.isUndefined() && !value.isString()) {
            return QStringLiteral("settings/set: the value of \"%1\" (entry %2) is not a string")
                .arg(entryKey(entries.at(i)), QString::number(i + 1));
        }
    }
    if (!entries.isEmpty() && !namesKey)
        return QStringLiteral("settings/set: no entry is an object with a non-empty \"key\"");
    return QString();
}

} // namespace

void ServiceManager::handleSettingsSet(const QJsonValue &params, const QString &id, ClientIPC::IIPC *connection)
{
    if (const QString problem = settingsEntriesProblem(params); !problem.isEmpty()) {
        sendError(connection, id, ClientIPC::ErrorCode::InvalidArguments, problem);
        return;
    }
    QStringList persistentKeys;
    for (const QJsonValue &element : params.toArray()) {
        const QJsonObject entry = element.toObject();
        const QString key = entryKey(element);
        if (key.isEmpty())
            continue;
        QString value = entry.value(QStringLiteral("value")).toString();
        const int type = entry.value(QStringLiteral("type")).toInt(0);

        const bool isInstallationPath = key == InstallationPathKey;
        if (isInstallationPath) {
            // Stored and reported as the user wrote it; the installs work in the folder it
            // resolves to (a link the user named is the user's choice of folder).
            QString error;
            if (!validateInstallRoot(value, &error)) {
                // Entries before this one stay in effect in memory; nothing is saved.
                sendError(connection, id, ClientIPC::ErrorCode::InvalidManagedDirectory, error);
                return;
            }
        }

        bool persistent = type == int(Storage::SettingsStore::Persistent);
        if (isInstallationPath && m_runMode == Offline && !m_bundleServiceTools)
            persistent = false;
        m_settings.setValue(key, value,
                            persistent ? Storage::SettingsStore::Persistent : Storage::SettingsStore::Transient);

        if (key == TelemetryKey)
            applyTelemetryConsent();
        if (isInstallationPath && type == int(Storage::SettingsStore::Persistent)) {
            m_executor.setInstallRoot(Core::resolvedPath(value));
            m_installRootError.clear();
        }
        if (persistent)
            persistentKeys.append(key);
    }
    QString saveError;
    if (!persistentKeys.isEmpty() && !m_settings.save(&saveError)) {
        // The values hold for this run all the same (an install that names its folder goes
        // on), and only for this run: no later save writes them, nor fails because of
        // them. The client learns that they were not saved, and why.
        m_settings.keepForThisRunOnly(persistentKeys);
        const QString unsaved = QStringLiteral("Cannot save the settings: %1").arg(saveError);
        qCWarning(lcService).noquote() << unsaved;
        sendResult(connection, id,
                   QJsonObject{{QStringLiteral("message"), QStringLiteral("Settings updated for this run only")},
                               {QStringLiteral("saveError"), unsaved}});
        return;
    }
    sendResult(connection, id, QJsonObject{{QStringLiteral("message"), QStringLiteral("Settings updated successfully")}});
}

bool ServiceManager::takeRequestInstallRoot(const QJsonObject &params, const QString &requestId,
                                            ClientIPC::IIPC *connection, QString *root)
{
    const QString key = InstallationPathKey;
    if (!params.contains(key)) {
        if (!m_installRootError.isEmpty()) {
            sendError(connection, requestId, ClientIPC::ErrorCode::InvalidManagedDirectory, m_installRootError);
            return false;
        }
        *root = m_executor.installRoot();
        return true;
    }
    const QJsonValue named = params.value(key);
    if (!named.isString() || named.toString().isEmpty()) {
        sendError(connection, requestId, ClientIPC::ErrorCode::InvalidArguments,
                  QStringLiteral("Cannot install: \"%1\" must name a folder").arg(key));
        return false;
    }
    const QString resolved = Core::resolvedPath(named.toString());
    QString error;
    if (!validateInstallRoot(resolved, &error)) {
        sendError(connection, requestId, ClientIPC::ErrorCode::InvalidManagedDirectory, error);
        return false;
    }
    *root = resolved;
    return true;
}

void ServiceManager::applyTelemetryConsent()
{
    const bool consent = m_settings.value(TelemetryKey, QString()) == QLatin1String("true");
    m_tracker.enableTracking(consent);
    m_serverHttp->setTelemetryConsent(consent);
}

bool ServiceManager::validateInstallRoot(const QString &path, QString *error)
{
    if (!Core::isValidInstallationPath(path, error))
        return false;
    // Installations never nest: removing one would take the other's files with it. (The
    // installation at the folder itself is none of the others.)
    if (const QString nesting = nestingRefusal(path); !nesting.isEmpty()) {
        if (error)
            *error = nesting;
        return false;
    }
    if (!Core::isNonEmptyDirectory(path) || isKnownInstallationRoot(path))
        return true;
    if (error)
        *error = QStringLiteral("Installation path is not empty and does not contain a known installation: ") + path;
    return false;
}

bool ServiceManager::isKnownInstallationRoot(const QString &path)
{
    // The other programs of the product write the same journal: judge by what it holds now.
    m_journal.refreshIfChanged();
    return m_journal.isKnownInstallationRoot(path);
}

QString ServiceManager::nestingRefusal(const QString &path)
{
    m_journal.refreshIfChanged();
    return m_journal.nestingRefusal(path);
}

void ServiceManager::applyStoredInstallRoot()
{
    QString root = m_settings.value(InstallationPathKey, Core::defaultInstallationPath());
    if (!root.isEmpty())
        root = Core::resolvedPath(root);
    // A stored folder that is no longer acceptable stays the folder (as settings/get says),
    // and installs into it are refused until the user chooses another.
    QString error;
    if (!validateInstallRoot(root, &error)) {
        qCWarning(lcService).noquote() << "Configured installation path cannot be used:" << error;
        m_installRootError = error;
    }
    m_executor.setInstallRoot(root);
}

void ServiceManager::setBundleServiceTools(bool bundle)
{
    m_bundleServiceTools = bundle;
    const bool keep = bundle || m_runMode != Offline;
    // The journal is kept either way: it is what makes the folder known to the next run.
    m_executor.setRecordExtractedFiles(keep);
}

} // namespace Instora::Service
