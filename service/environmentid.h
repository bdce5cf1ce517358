#pragma once

#include "core/variablestore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

namespace Instora::Service {

// Namespace of the name-based environment ids; never changes, so one machine keeps one id.
extern const QUuid scEnvironmentIdNamespace;

// The version-5 UUID of the machine id under scEnvironmentIdNamespace, or a random one
// when the machine id is empty; without braces.
QString createEnvironmentId(const QByteArray &machineId);

// The stored "environment-id", or a new one from the machine id, stored persistently
// and saved at once. A stored value is used as it is.
QString loadOrCreateEnvironmentId(Storage::SettingsStore &store);

// One part of a request event's "source.id": lower case, with every run of characters
// that are not letters, digits or "." made into one "_".
QString normalizedIdPart(const QString &text);

// "source.author", "source.name", "source.version" (each "unknown" unless the client
// object holds a non-empty string), "source.platform", "source.type" and "source.id".
void addSourceContext(QJsonObject &event, const QJsonValue &client, const QString &platform);

// The host platform of request events: host type, "-", architecture.
QString requestEventPlatform();

} // namespace Instora::Service
