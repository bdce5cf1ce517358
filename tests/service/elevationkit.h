#pragma once

// What the elevation suites share: a payload made in the test (packages as real tar.gz
// archives with files of chosen modes, Execute and Replace directives, one licence
// agreement) and a look at who owns what on the disk.

#include "binaryformat/binaryformatenginehandler.h"
#include "binaryformat/resource.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <optional>

#include <sys/stat.h>

namespace Instora::Test {

// One package of a made payload, as JSON: {"id", "files": {path: [text, mode]},
// "exec": [...], "stringReplace": [...], "depends": [ids]}; an "installDir" added to it
// replaces the default "@INSTALL_ROOT@/<id>".
inline QJsonObject payloadPackage(const QString &id, const QJsonObject &files, const QJsonArray &exec = {},
                                  const QJsonArray &stringReplace = {}, const QStringList &depends = {})
{
    return QJsonObject{{"id", id},
                       {"files", files},
                       {"exec", exec},
                       {"stringReplace", stringReplace},
                       {"depends", QJsonArray::fromStringList(depends)}};
}

inline QJsonObject execDirective(const QString &cmd, const QStringList &args, bool elevated, int order = 1)
{
    return QJsonObject{{"order", order},
                       {"cmd", cmd},
                       {"args", QJsonArray::fromStringList(args)},
                       {"acceptedExitCodes", QJsonArray{0}},
                       {"elevatedRights", elevated}};
}

// The licence agreement every made payload carries, accepted with "Yes".
inline QJsonArray roadAnswers()
{
    return QJsonArray{QJsonObject{{"id", "road"}, {"replyChoice", "Yes"}}};
}

// Builds the packages' archives below folder and registers the payload; the reason
// when something cannot be made.
inline std::optional<QString> registerPayload(const QString &folder, const QJsonArray &packages)
{
    QDir().mkpath(folder);
    int count = 0;
    const auto resource = [&](const QByteArray &bytes, const QByteArray &name) {
        const QString path = folder + QStringLiteral("/r%1").arg(count++);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            return QSharedPointer<BinaryFormat::Resource>();
        file.close();
        return QSharedPointer<BinaryFormat::Resource>::create(path, name);
    };
    QJsonArray manifest;
    QList<BinaryFormat::ResourceCollection> collections;
    for (const QJsonValue &value : packages) {
        const QJsonObject package = value.toObject();
        const QString id = package.value("id").toString();
        const QString source = folder + "/" + id + "-src";
        const QJsonObject files = package.value("files").toObject();
        for (auto it = files.begin(); it != files.end(); ++it) {
            const QString path = source + "/" + it.key();
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            const QByteArray text = it.value().toArray().at(0).toString().toUtf8();
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return QStringLiteral("cannot write %1").arg(path);
            file.close();
            ::chmod(QFile::encodeName(path).constData(), mode_t(it.value().toArray().at(1).toInt(0644)));
        }
        const QString archive = folder + "/" + id + ".tar.gz";
        QProcess bsdtar;
        bsdtar.start("bsdtar", {"-czf", archive, "-C", source, "."});
        if (!bsdtar.waitForFinished(30000) || bsdtar.exitCode() != 0)
            return QStringLiteral("cannot pack %1: %2").arg(id, QString::fromLocal8Bit(bsdtar.readAllStandardError()));
        QFile bytes(archive);
        if (!bytes.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1").arg(archive);
        const QByteArray sha = QCryptographicHash::hash(bytes.readAll(), QCryptographicHash::Sha512).toHex();
        QJsonArray depends;
        for (const QJsonValue &dependency : package.value("depends").toArray())
            depends.append(QJsonObject{{"id", dependency.toString()}, {"version", ">=1.0.0"}});
        manifest.append(QJsonObject{
            {"packageId", id},
            {"packageVersion", "1.0.0"},
            {"packageName", id},
            {"compressedSize", bytes.size()},
            {"uncompressedSize", 0},
            {"sha512", QString::fromLatin1(sha)},
            {"filename", id + ".tar.gz"},
            {"signature", ""},
            {"installDir", package.value("installDir").toString("@INSTALL_ROOT@/" + id)},
            {"manifest",
             QJsonObject{{"depends", depends},
                         {"installDirectives", QJsonObject{{"exec", package.value("exec").toArray()},
                                                           {"stringReplace", package.value("stringReplace").toArray()}}}}}});
        BinaryFormat::ResourceCollection collection(id.toUtf8());
        collection.appendResource(QSharedPointer<BinaryFormat::Resource>::create(archive, (id + ".tar.gz").toUtf8()));
        collections.append(collection);
    }
    const QJsonArray agreements{QJsonObject{
        {"agreementId", "road"},
        {"documents", QJsonArray{QJsonObject{{"documentId", "doc-road"},
                                             {"format", "md"},
                                             {"title", "Road terms"},
                                             {"options", QJsonObject{{"accept", "Yes"}, {"reject", "No"}}}}}}}};
    BinaryFormat::ResourceCollection metadata("metadata");
    BinaryFormat::ResourceCollection licenses("licenses");
    const auto manifestResource =
        resource(QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", manifest}}).toJson(), "manifest.json");
    const auto agreementsResource = resource(QJsonDocument(agreements).toJson(), "agreements.json");
    const auto text = resource("the road terms", "road.md");
    if (!manifestResource || !agreementsResource || !text)
        return QStringLiteral("cannot write the payload's metadata");
    metadata.appendResource(manifestResource);
    metadata.appendResource(agreementsResource);
    licenses.appendResource(text);
    collections << metadata << licenses;
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(collections);
    return std::nullopt;
}

// Every entry below a folder (the folder itself as "."), with its owner, mode and, for
// files, content: "path uid mode [content]" lines, sorted. Owners can be left out, to
// compare trees made by different accounts.
inline QStringList treeListing(const QString &root, bool withOwner = true)
{
    QStringList lines;
    const auto line = [&](const QString &path, const QString &relative) {
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return;
        QString entry = relative + (withOwner ? QStringLiteral(" uid=%1").arg(info.st_uid) : QString())
            + QStringLiteral(" mode=%1").arg(info.st_mode & 07777, 0, 8);
        if (S_ISREG(info.st_mode)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                entry += QStringLiteral(" ") + QString::fromUtf8(file.readAll().toHex());
        }
        lines.append(entry);
    };
    line(root, QStringLiteral("."));
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        line(path, QDir(root).relativeFilePath(path));
    }
    lines.sort();
    return lines;
}

// For a child that runs as another account: HOME, the XDG folders and the runtime folder
// of this process point at fresh folders of its own below base (made here), and the
// package server is one that refuses at once. Returns base.
inline QString useOwnFolders(const QString &base)
{
    for (const char *sub : {"/home", "/data", "/config", "/cache"})
        QDir().mkpath(base + QLatin1String(sub));
    QDir().mkpath(base + QStringLiteral("/run"));
    ::chmod(QFile::encodeName(base + QStringLiteral("/run")).constData(), 0700);
    qputenv("HOME", QFile::encodeName(base + QStringLiteral("/home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(base + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(base + QStringLiteral("/cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + QStringLiteral("/run")));
    Test::useClosedPackageServer();
    return base;
}

// The owner of a path, or -1.
inline qint64 pathOwner(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_uid) : -1;
}

} // namespace Instora::Test
