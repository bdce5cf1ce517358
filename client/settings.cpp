/*
 * Turns the back end's asynchronous calls into blocking reads and writes of the service's
 * settings. An accessor passes its key to getSetting or setSetting, which builds a JSON-RPC
 * request and hands it to callAndWait; that sends it and runs a nested event loop until a result
 * or error handler ends the wait. Values travel as strings, and a failed call leaves its error in
 * lastError. The proxy, cache path and generic value accessors bypass this path and return
 * constants.
 */
#include "client/settings.h"

#include "client/session_p.h"
#include "client/sessionbackend.h"
#include "ipc/constants.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <memory>

namespace Instora::Client {

using ClientIPC::JsonRPCMessage;

namespace {
const QString TelemetryKey = QStringLiteral("telemetry");
const QString InstallationPathKey = QStringLiteral("installationPath");
} // namespace

class SettingsPrivate : public QObject
{
public:
    SettingsPrivate(Session &s, Settings *settings)
        : QObject(settings), session(&s), backend(SessionPrivate::get(s)->backend()), q(settings)
    {
    }

    QString getSetting(const QString &key);
    bool setSetting(const QString &key, const QString &value, IPC::Constants::SettingsType type);

    Session *session;
    // Becomes null when the session's back end is destroyed first; callAndWait tests it before
    // sending.
    QPointer<SessionBackend> backend;
    Settings *q;
    // The latest failure. A later success does not clear it, so it describes the last call only if
    // that call failed.
    Error lastError;
    QString unsavedReason;

private:
    // Sends the request and waits until one of its handlers has run; onResult gets the
    // result. False after an error, which is then recorded and emitted.
    bool callAndWait(const JsonRPCMessage &request,
                     const std::function<void(const QJsonValue &)> &onResult);
};

bool SettingsPrivate::callAndWait(const JsonRPCMessage &request,
                                  const std::function<void(const QJsonValue &)> &onResult)
{
    // Without a back end nothing is sent: lastError keeps its value and no signal is emitted.
    if (!backend)
        return false;
    // Shared with the handlers, which may run after this call has returned when the
    // object goes away inside the wait.
    struct Wait
    {
        QEventLoop loop;
        bool done = false;
        bool ok = false;
    };
    auto wait = std::make_shared<Wait>();
    const QPointer<SettingsPrivate> self(this);
    backend->call(
        request,
        [wait, onResult](const QJsonValue &result) {
            if (wait->done)
                return;
            onResult(result);
            wait->done = true;
            wait->ok = true;
            wait->loop.quit();
        },
        [wait, self](const Error &error) {
            if (wait->done)
                return;
            wait->done = true;
            // The loop runs other events, so the settings object may be gone by now. The error is
            // stored before the signal, so that a slot can already read it through lastError.
            if (self) {
                self->lastError = error;
                emit self->q->errorOccurred(error);
            }
            wait->loop.quit();
        });
    // When sending fails, the back end can run the error handler before call returns. Quitting a
    // loop that has not started has no effect, so entering it then would wait for a quit that has
    // already happened.
    if (!wait->done)
        wait->loop.exec();
    return wait->ok;
}

QString SettingsPrivate::getSetting(const QString &key)
{
    QString answer;
    callAndWait(JsonRPCMessage::request(QStringLiteral("settings/get"), QJsonArray{key}),
                [&answer, key](const QJsonValue &result) {
                    // The result is an object keyed by setting name: {"telemetry": "true"} yields
                    // "true". A missing key or a value that is not a string yields an empty
                    // string, as a failed call does.
                    answer = result.toObject().value(key).toString();
                });
    return answer;
}

bool SettingsPrivate::setSetting(const QString &key, const QString &value,
                                 IPC::Constants::SettingsType type)
{
    const QJsonArray params{QJsonObject{{QStringLiteral("key"), key},
                                        {QStringLiteral("value"), value},
                                        {QStringLiteral("type"), int(type)}}};
    // Cleared first, so that a failed call does not leave the reason of an earlier change behind.
    unsavedReason.clear();
    return callAndWait(JsonRPCMessage::request(QStringLiteral("settings/set"), params),
                       [self = QPointer<SettingsPrivate>(this)](const QJsonValue &result) {
                           if (self)
                               self->unsavedReason =
                                   result.toObject().value(QStringLiteral("saveError")).toString();
                       });
}

Settings::Settings(Session &session, QObject *parent)
    : QObject(parent), d(new SettingsPrivate(session, this))
{
}

Settings::~Settings()
{
    // Deleting the child here removes it from this object's children, so QObject's destructor does
    // not delete it again.
    delete d;
}

bool Settings::telemetryEnabled() const
{
    return d->getSetting(TelemetryKey) == QLatin1String("true");
}

bool Settings::isTelemetryConsentSet() const
{
    // A stored "false" counts as set, although telemetryEnabled returns false for it. A failed
    // read looks the same as no choice made.
    return !d->getSetting(TelemetryKey).isEmpty();
}

bool Settings::setTelemetryEnabled(bool enabled)
{
    return d->setSetting(TelemetryKey, enabled ? QStringLiteral("true") : QStringLiteral("false"),
                         IPC::Constants::SettingsType::Persistent);
}

QString Settings::installationPath()
{
    return d->getSetting(InstallationPathKey);
}

bool Settings::setInstallationPath(const QString &installationPath)
{
    return d->setSetting(InstallationPathKey, installationPath,
                         IPC::Constants::SettingsType::Persistent);
}

ProxySettings Settings::proxySettings() const
{
    return ProxySettings();
}

bool Settings::setProxySettings(const ProxySettings &)
{
    return false;
}

QString Settings::metadataCachePath() const
{
    return QString();
}

bool Settings::setMetadataCachePath(const QString &)
{
    return false;
}

QString Settings::downloadCachePath() const
{
    return QString();
}

bool Settings::setDownloadCachePath(const QString &)
{
    return false;
}

QVariant Settings::value(const QString &, const QVariant &)
{
    return QVariant();
}

bool Settings::setValue(const QString &, const QVariant &)
{
    return false;
}

Error Settings::lastError() const
{
    return d->lastError;
}

QString Settings::unsavedReason() const
{
    return d->unsavedReason;
}

} // namespace Instora::Client
