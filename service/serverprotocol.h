#pragma once

// The JSON of the package server: the bodies and the search query the service sends,
// and the readers of the server's replies. Every function is free of state; a reply
// that lacks a member, or holds it with another type, reads as the empty value, so a
// server's document never fails a request here.

#include "packageformat/archivepackage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrlQuery>

namespace Instora::Service::ServerProtocol {

// The "hostOs" a search names when the client's filters do not (a build option).
QString defaultSearchHostOs();

// {"packages": [{"packageId", "packageVersion"?}, ...]} from texts "id" or "id@version";
// an empty version is left out.
QJsonObject buildInstallRequest(const QJsonArray &packages);
// {"packages": [{"packageId", "packageVersion"}, ...]}; the version is always there.
QJsonObject buildDownloadRequest(const QList<PackageFormat::ArchivePackage *> &packages);
// The filters of a "packages/search" request as query items, then the defaults the
// filters did not name.
QUrlQuery buildSearchQuery(const QJsonObject &params);

// The reply's packages in the client's package keys, in reply order.
QJsonArray parseSearchResponse(const QJsonDocument &reply);
// New packages, owned by `parent`, in reply order; the list does not own them.
QList<PackageFormat::ArchivePackage *> parseInstallResponse(const QJsonDocument &reply, QObject *parent);
QJsonArray parseLicenseAgreements(const QJsonDocument &reply);
QJsonArray parseUnsatisfiedRules(const QJsonDocument &reply);

// Moves the first enterprise agreement after the first position to the front.
void sortAgreementsForDisplay(QJsonArray &agreements);
// True for a rule that accepting the licence agreements meets.
bool isResolvableRule(const QJsonValue &rule);
// Gives each package the URL of the last "urls" entry naming its id and version.
void attachDownloadUrls(const QList<PackageFormat::ArchivePackage *> &packages, const QJsonDocument &reply);

} // namespace Instora::Service::ServerProtocol
