/*
 * Turns client parameters and package lists into the JSON bodies and search query sent to the
 * package server, and turns the server's replies into client JSON or new ArchivePackage objects.
 * The readers start from objectOf and walk down through Qt's value conversions, which give an
 * empty object, array or text on a type mismatch, so there is no error path to handle. The id and
 * version that buildDownloadRequest sends are the pair by which attachDownloadUrls finds the
 * package again. The functions share only the constants below, and their one side effect beyond
 * results and arguments is a debug log line.
 */
#include "service/serverprotocol.h"

#include "core/logging.h"

#include <QDir>
#include <QSysInfo>

#ifndef INSTORA_SEARCH_HOST_OS
// Applies only when the build does not define the macro; a replacement must also be a string
// literal, because QStringLiteral needs one.
#define INSTORA_SEARCH_HOST_OS "linux"
#endif

namespace Instora::Service::ServerProtocol {

using PackageFormat::ArchivePackage;
using PackageFormat::InstallDirectives;
using PackageFormat::PackageIntegrityInfo;

namespace {

// These keys serve both requests and replies. parseSearchResponse and parseInstallResponse spell
// "packageId" and "packageVersion" out again, so a renamed key must be changed there too.
const QString kPackages = QStringLiteral("packages");
const QString kPackageId = QStringLiteral("packageId");
const QString kPackageVersion = QStringLiteral("packageVersion");
const QString kEnterpriseAgreement = QStringLiteral("Orvo Enterprise License Agreement");

// A reply that is not an object reads as one without members.
QJsonObject objectOf(const QJsonDocument &reply)
{
    return reply.object();
}

// Sizes are unsigned: a negative or fractional count from the server reads as absent.
quint64 sizeOf(const QJsonValue &value)
{
    // toInteger gives the default 0 for 10.5 or for the text "10", while -5 comes through as -5
    // and is caught by the next line.
    const qint64 size = value.toInteger(0);
    return size > 0 ? quint64(size) : 0;
}

// Accepts one text or an array of them; any other type gives an empty list. Array elements go
// through QVariant, so a number such as 7 becomes "7" where QJsonValue::toString would give an
// empty text.
QStringList displayNamesOf(const QJsonValue &value)
{
    if (value.isString())
        return {value.toString()};
    QStringList names;
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            names.append(element.toVariant().toString());
    }
    return names;
}

// "~" alone, or a leading "~/", stands for the home folder; "~user" is left as it is.
QString expandHome(const QString &path)
{
    // mid(1) drops only the tilde: with the home folder /home/u, "~/apps" becomes "/home/u/apps"
    // and "~" becomes "/home/u".
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// Matches the bare name or the name followed by "@" and a version. Requiring the "@" keeps out a
// longer name that merely begins with the same words.
bool isEnterpriseAgreement(const QString &id)
{
    return id == kEnterpriseAgreement
        || (id.startsWith(kEnterpriseAgreement) && id.mid(kEnterpriseAgreement.size()).startsWith(u'@'));
}

} // namespace

QString defaultSearchHostOs()
{
    return QStringLiteral(INSTORA_SEARCH_HOST_OS);
}

QJsonObject buildInstallRequest(const QJsonArray &packages)
{
    QJsonArray entries;
    for (const QJsonValue &element : packages) {
        const QString text = element.toString();
        // The first "@" splits the text, so "a@1@2" gives id "a" and version "1@2". With no "@"
        // (-1), or with one at position 0, the whole text is the id.
        const qsizetype at = text.indexOf(u'@');
        QJsonObject entry;
        if (at > 0) {
            entry.insert(kPackageId, text.left(at));
            const QString version = text.mid(at + 1);
            if (!version.isEmpty())
                entry.insert(kPackageVersion, version);
        } else {
            entry.insert(kPackageId, text);
        }
        entries.append(entry);
    }
    return {{kPackages, entries}};
}

// Every pointer in the list must be valid, as each is dereferenced unchecked.
QJsonObject buildDownloadRequest(const QList<ArchivePackage *> &packages)
{
    QJsonArray entries;
    for (const ArchivePackage *package : packages)
        entries.append(QJsonObject{{kPackageId, package->id()}, {kPackageVersion, package->version()}});
    return {{kPackages, entries}};
}

QUrlQuery buildSearchQuery(const QJsonObject &params)
{
    QUrlQuery query;
    // One filter object may hold several members, and each becomes its own query item.
    // addQueryItem appends, so a name repeated across filters is sent repeatedly rather than
    // replaced.
    for (const QJsonValue &filter : params.value(QLatin1String("filters")).toArray()) {
        const QJsonObject members = filter.toObject();
        for (auto it = members.constBegin(); it != members.constEnd(); ++it)
            query.addQueryItem(it.key(), it.value().toString());
    }
    const QList<QPair<QString, QString>> defaults = {
        {QStringLiteral("packageType"), QStringLiteral("alias")},
        {QStringLiteral("packagePresentation"), QStringLiteral("module_group")},
        {QStringLiteral("hostOs"), defaultSearchHostOs()},
        {QStringLiteral("hostArch"), QSysInfo::currentCpuArchitecture()},
    };
    // Must run after the filters are added, since the check is made name by name: a client that
    // sends only "hostOs" keeps its own value and still gets the other three defaults.
    for (const auto &[name, value] : defaults) {
        if (!query.hasQueryItem(name))
            query.addQueryItem(name, value);
    }
    qCDebug(lcService).noquote() << "Search query:" << query.toString(QUrl::FullyEncoded);
    return query;
}

QJsonArray parseSearchResponse(const QJsonDocument &reply)
{
    QJsonArray result;
    for (const QJsonValue &element : objectOf(reply).value(kPackages).toArray()) {
        const QJsonObject server = element.toObject();
        // Reads a missing or non-text member as "". It holds the loop's object by reference, so it
        // must not be kept beyond this iteration.
        const auto text = [&server](const char *member) { return server.value(QLatin1String(member)).toString(); };
        // "displayNames" is handed on as the server's raw value, text or array. If the server
        // omits it, the value is undefined and QJsonObject leaves the key out, whereas the other
        // keys are still present with "" or 0.
        result.append(QJsonObject{
            {QStringLiteral("id"), text("packageId")},
            {QStringLiteral("version"), text("packageVersion")},
            {QStringLiteral("name"), text("packageName")},
            {QStringLiteral("displayNames"), server.value(QLatin1String("packageDisplayName"))},
            {QStringLiteral("author"), text("authorDisplayName")},
            {QStringLiteral("description"), text("packageDescription")},
            {QStringLiteral("license"), text("license")},
            {QStringLiteral("product"), text("product")},
            {QStringLiteral("productId"), text("productId")},
            {QStringLiteral("productVersion"), text("productVersion")},
            {QStringLiteral("productName"), text("productDisplayName")},
            {QStringLiteral("compressedSize"), server.value(QLatin1String("compressedSize")).toInteger(0)},
            {QStringLiteral("uncompressedSize"), server.value(QLatin1String("uncompressedSize")).toInteger(0)},
        });
    }
    return result;
}

QList<ArchivePackage *> parseInstallResponse(const QJsonDocument &reply, QObject *parent)
{
    QList<ArchivePackage *> result;
    for (const QJsonValue &element : objectOf(reply).value(kPackages).toArray()) {
        const QJsonObject server = element.toObject();
        const auto text = [&server](const char *member) { return server.value(QLatin1String(member)).toString(); };
        auto *package = new ArchivePackage(text("packageId"), text("packageVersion"), parent);
        package->setName(text("packageName"));
        package->setProduct(text("product"));
        package->setProductName(text("productDisplayName"));
        package->setProductId(text("productId"));
        package->setProductVersion(text("productVersion"));
        package->setAuthor(text("authorDisplayName"));
        package->setDisplayNames(displayNamesOf(server.value(QLatin1String("packageDisplayName"))));
        package->setCompressedSize(sizeOf(server.value(QLatin1String("compressedSize"))));
        package->setUncompressedSize(sizeOf(server.value(QLatin1String("uncompressedSize"))));

        PackageIntegrityInfo integrity;
        integrity.sha = text("sha512");
        if (integrity.sha.isEmpty())
            integrity.sha = QStringLiteral("1");
        integrity.filename = text("filename");
        integrity.signature = text("signature");
        package->setIntegrityInfo(integrity);

        const QJsonObject manifest = server.value(QLatin1String("manifest")).toObject();
        for (const QJsonValue &dependency : manifest.value(QLatin1String("depends")).toArray()) {
            const QJsonObject depends = dependency.toObject();
            const QString id = depends.value(QLatin1String("id")).toString();
            const QString version = depends.value(QLatin1String("version")).toString();
            package->addDependency(version.isEmpty() ? id : id + u'@' + version);
        }

        // The folder is taken as the server wrote it; the executor judges it once its
        // variables are replaced.
        const QJsonObject install = manifest.value(QLatin1String("install_directives")).toObject();
        const QString installDir = expandHome(install.value(QLatin1String("install_dir")).toString());
        if (!installDir.isEmpty())
            package->setInstallPath(installDir);

        // The manifest keeps "postInstall" beside "operations", but InstallDirectives::fromJson
        // takes one object, so it is merged in here and replaces a member of that name. With
        // neither present, no directives are set.
        QJsonObject directives = install.value(QLatin1String("operations")).toObject();
        const QJsonValue postInstall = install.value(QLatin1String("postInstall"));
        if (postInstall.isObject())
            directives.insert(QStringLiteral("postInstall"), postInstall);
        if (!directives.isEmpty())
            package->setInstallDirectives(InstallDirectives::fromJson(directives));

        result.append(package);
    }
    return result;
}

QJsonArray parseLicenseAgreements(const QJsonDocument &reply)
{
    return objectOf(reply).value(QLatin1String("licenseAgreements")).toArray();
}

// The elements are returned unexamined, so a caller cannot count on their type; isResolvableRule
// accepts any value.
QJsonArray parseUnsatisfiedRules(const QJsonDocument &reply)
{
    return objectOf(reply).value(QLatin1String("unsatisfiedRules")).toArray();
}

void sortAgreementsForDisplay(QJsonArray &agreements)
{
    // Starts at 1 because an element already in front needs no move. [A, B, E, C] with E the
    // enterprise agreement becomes [E, A, B, C]: the others keep their order, and empty or
    // single-element arrays stay as they are.
    for (qsizetype i = 1; i < agreements.size(); ++i) {
        if (isEnterpriseAgreement(agreements.at(i).toObject().value(QLatin1String("id")).toString())) {
            const QJsonValue agreement = agreements.takeAt(i);
            agreements.prepend(agreement);
            return;
        }
    }
}

// The type sits one level down, as in {"rule": {"conditionType": "la_accepted"}}. A value of
// another shape yields an empty text and so false.
bool isResolvableRule(const QJsonValue &rule)
{
    return rule.toObject().value(QLatin1String("rule")).toObject().value(QLatin1String("conditionType")).toString()
        == QLatin1String("la_accepted");
}

void attachDownloadUrls(const QList<ArchivePackage *> &packages, const QJsonDocument &reply)
{
    for (const QJsonValue &element : objectOf(reply).value(QLatin1String("urls")).toArray()) {
        const QJsonObject entry = element.toObject();
        const QString id = entry.value(kPackageId).toString();
        const QString version = entry.value(kPackageVersion).toString();
        for (ArchivePackage *package : packages) {
            // Versions are compared as exact text, so "1.0" does not match "1.0.0". An entry that
            // matches no package is ignored, and a package no entry names keeps the URL it had.
            if (package->id() == id && package->version() == version) {
                package->setDownloadUrl(entry.value(QLatin1String("url")).toString());
                // Ends only the search for this entry; a later entry with the same id and version
                // overwrites the URL.
                break;
            }
        }
    }
}

} // namespace Instora::Service::ServerProtocol
