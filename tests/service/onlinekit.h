#pragma once

// What the suites of the online pipeline and of offline-installer creation share: archives
// made in the test, digests, and the parts of a reply they look at.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

#include <sys/time.h>

namespace Instora::Test {

inline QByteArray sha512(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}

// An archive the test makes: one file "<id>.txt" holding the id, tar.gz by bsdtar (padded
// to `padding` bytes of a second file when asked, for a download that takes a while).
inline QByteArray makeArchive(const QString &id, qint64 padding = 0)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("src"));
    QFile file(dir.filePath("src/" + id + ".txt"));
    if (!file.open(QIODevice::WriteOnly) || file.write(id.toUtf8()) <= 0)
        return {};
    file.close();
    if (padding > 0) {
        QFile pad(dir.filePath("src/pad.bin"));
        QByteArray noise(padding, '\0');
        QRandomGenerator generator(42);
        for (qint64 i = 0; i < padding; ++i)
            noise[i] = char(generator.bounded(256)); // does not compress
        if (!pad.open(QIODevice::WriteOnly) || pad.write(noise) != padding)
            return {};
    }
    // The same content gives the same bytes whenever it is made (a table's row may state
    // the digest of an archive that the test function makes again later): fixed times on
    // the entries, and none in the gzip header.
    for (const QString &entry : {QStringLiteral("src"), "src/" + id + ".txt", QStringLiteral("src/pad.bin")}) {
        const struct timeval fixed[2] = {{1767225600, 0}, {1767225600, 0}};
        ::utimes(QFile::encodeName(dir.filePath(entry)).constData(), fixed);
    }
    QProcess bsdtar;
    bsdtar.start("bsdtar", {"--options", "gzip:!timestamp", "-czf", dir.filePath("a.tar.gz"), "-C",
                            dir.filePath("src"), "."});
    if (!bsdtar.waitForFinished(30000) || bsdtar.exitCode() != 0)
        return {};
    QFile archive(dir.filePath("a.tar.gz"));
    return archive.open(QIODevice::ReadOnly) ? archive.readAll() : QByteArray();
}

inline QString errorMessage(const QJsonObject &reply)
{
    return reply.value("error").toObject().value("message").toString();
}

inline int errorCode(const QJsonObject &reply)
{
    return reply.value("error").toObject().value("code").toInt();
}

inline QString show(const QJsonObject &reply)
{
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

} // namespace Instora::Test
