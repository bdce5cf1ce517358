/*
 * Gives the machine a lasting environment id and builds the event that describes a package
 * request. The id comes from the settings store or, when none is there, from the machine id, and
 * is then put into the store. An event begins in trackPackageEvent, gains the client's fields and
 * then the installer's, and goes to the tracker as context data. The two halves share no state.
 */
#include "service/environmentid.h"

#include "core/processutils.h"
#include "service/servicemanager.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace Instora::Service {

const QUuid scEnvironmentIdNamespace(QStringLiteral("7c3f1e52-94ad-4b0e-8d61-2f5a9e07c4b3"));

namespace {

const QString Unknown = QStringLiteral("unknown");

// A missing, non-string or empty value gives the same fallback, so no client part of "source.id"
// can be empty.
QString clientField(const QJsonObject &client, const QString &key)
{
    const QJsonValue value = client.value(key);
    if (!value.isString() || value.toString().isEmpty())
        return Unknown;
    return value.toString();
}

// Every run mode other than Offline is reported as "online".
void addInstallerContext(QJsonObject &event, ServiceManager::RunMode runMode)
{
    event.insert(QStringLiteral("installer.name"), QStringLiteral("OrvoSoftwareManagementService"));
    event.insert(QStringLiteral("installer.version"), QCoreApplication::applicationVersion());
    event.insert(QStringLiteral("installer.type"),
                 runMode == ServiceManager::Offline ? QStringLiteral("offline") : QStringLiteral("online"));
}

} // namespace

// Without a machine id each call gives a different result, so the id then lasts only through being
// stored.
QString createEnvironmentId(const QByteArray &machineId)
{
    const QUuid id = machineId.isEmpty() ? QUuid::createUuid()
                                         : QUuid::createUuidV5(scEnvironmentIdNamespace, machineId);
    return id.toString(QUuid::WithoutBraces);
}

QString loadOrCreateEnvironmentId(Storage::SettingsStore &store)
{
    static const QString key = QStringLiteral("environment-id");
    QString id = store.value(key, QString());
    if (id.isEmpty()) {
        id = createEnvironmentId(QSysInfo::machineUniqueId());
        store.setValue(key, id, Storage::SettingsStore::Persistent);
        // A settings file that could not be read is not replaced by starting the service:
        // the id goes into it with the next change the user makes.
        if (store.damage().isEmpty())
            store.save();
    }
    return id;
}

// Works on UTF-16 units: a character outside the basic plane is two surrogates, neither a letter
// nor a digit, and so becomes "_". For example, "My App (2)" gives "my_app_2_": the space and the
// bracket before the 2 form one run.
QString normalizedIdPart(const QString &text)
{
    const QString lower = text.toLower();
    QString result;
    result.reserve(lower.size());
    bool inRun = false;
    for (const QChar unit : lower) {
        const char16_t code = unit.unicode();
        const bool keep = (code >= u'0' && code <= u'9') || (code >= u'a' && code <= u'z')
                          || (code >= u'A' && code <= u'Z') || code == u'.'
                          || (code >= 128 && unit.isLetterOrNumber());
        if (keep) {
            result += unit;
            inRun = false;
        } else if (!inRun) {
            result += QLatin1Char('_');
            inRun = true;
        }
    }
    return result;
}

QString requestEventPlatform()
{
    return Core::HostInfo::hostType() + QLatin1Char('-') + Core::HostInfo::hostArchitecture();
}

// A client that is not a JSON object counts as an empty one. The dotted names are flat keys, not
// nested objects.
void addSourceContext(QJsonObject &event, const QJsonValue &client, const QString &platform)
{
    const QJsonObject object = client.toObject();
    const QString author = clientField(object, QStringLiteral("author"));
    const QString name = clientField(object, QStringLiteral("name"));
    const QString version = clientField(object, QStringLiteral("version"));
    event.insert(QStringLiteral("source.author"), author);
    event.insert(QStringLiteral("source.name"), name);
    event.insert(QStringLiteral("source.version"), version);
    event.insert(QStringLiteral("source.platform"), platform);
    event.insert(QStringLiteral("source.type"), QStringLiteral("application"));
    // Normalizing turns "-" into "_", so the joining dashes are the only ones and the id splits
    // into exactly four parts. An empty client on "linux-x86_64" gives
    // "unknown-unknown-unknown-linux_x86_64".
    event.insert(QStringLiteral("source.id"), QStringList{normalizedIdPart(author), normalizedIdPart(name),
                                                          normalizedIdPart(version), normalizedIdPart(platform)}
                                                  .join(QLatin1Char('-')));
}

void ServiceManager::trackPackageEvent(const QString &description, const QString &method, const QString &userAgent,
                                       const QJsonValue &client, const QJsonArray &packages) const
{
    QJsonObject event{
        {QStringLiteral("event.name"), description},
        {QStringLiteral("event.category"), method},
        {QStringLiteral("event.type"), QStringLiteral("event_click")},
        {QStringLiteral("network.userAgent"), userAgent},
    };
    // With no packages the key is left out rather than sent as an empty array.
    if (!packages.isEmpty())
        event.insert(QStringLiteral("event.packageName"), packages);
    addSourceContext(event, client, requestEventPlatform());
    addInstallerContext(event, m_runMode);
    m_tracker.contextData(QStringLiteral("context_data"), event);
}

} // namespace Instora::Service
