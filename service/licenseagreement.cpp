#include "service/licenseagreement.h"

#include "core/fileutils.h"
#include "core/logging.h"
#include "core/regularfile.h"
#include "core/rootchain.h"
#include "privilege/elevationscope.h"
#include "service/clientquestionsender.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Service {

const QStringList scSupportedDocFormats = {QStringLiteral("text"), QStringLiteral("md")};

namespace LicenseAgreement {

namespace {

QString stringMember(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

QJsonObject options(const QJsonObject &document)
{
    return document.value(QLatin1String("options")).toObject();
}

} // namespace

QString id(const QJsonObject &agreement)
{
    return stringMember(agreement, "agreementId");
}

QJsonArray documents(const QJsonObject &agreement)
{
    return agreement.value(QLatin1String("documents")).toArray();
}

QJsonObject supportedDocument(const QJsonObject &agreement)
{
    for (const QJsonValue &value : documents(agreement)) {
        const QJsonObject document = value.toObject();
        if (scSupportedDocFormats.contains(format(document)))
            return document;
    }
    return QJsonObject();
}

QJsonObject answerDocument(const QJsonObject &agreement)
{
    const QJsonArray all = documents(agreement);
    if (all.isEmpty())
        return QJsonObject();
    const QJsonObject supported = supportedDocument(agreement);
    return supported.isEmpty() ? all.first().toObject() : supported;
}

QString format(const QJsonObject &document)
{
    return stringMember(document, "format");
}

QString title(const QJsonObject &document)
{
    return stringMember(document, "title");
}

QString documentId(const QJsonObject &document)
{
    return stringMember(document, "documentId");
}

QString acceptText(const QJsonObject &document)
{
    return stringMember(options(document), "accept");
}

QString rejectText(const QJsonObject &document)
{
    return stringMember(options(document), "reject");
}

bool readBundledText(const QString &agreementId, const QString &format, QByteArray *bytes)
{
    bytes->clear();
    // The id becomes part of a resource name; anything but one component would reach
    // another collection or resource of the payload.
    if (!Core::isPlainFileName(agreementId))
        return false;
    // A document in a format not shown here has no text, whatever the payload holds.
    if (!scSupportedDocFormats.contains(format))
        return false;
    QFile file(QStringLiteral("installer://licenses/") + agreementId + QLatin1Char('.') + format);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

QString savedFileName(const QString &agreementId, const QString &format)
{
    return agreementId + (format == QLatin1String("md") ? QStringLiteral(".md") : QStringLiteral(".txt"));
}

std::optional<QJsonArray> usableAgreements(const QByteArray &json, const QString &source,
                                           const MissingText &missingText, QString *error)
{
    const auto refuse = [error](const QString &reason) {
        *error = reason;
        return std::optional<QJsonArray>();
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("%1 is not valid JSON: %2").arg(source, parseError.errorString()));
    if (!document.isArray())
        return refuse(QStringLiteral("%1 does not hold a JSON array.").arg(source));
    const QJsonArray agreements = document.array();
    // Answers are kept by id: a second agreement of the same id would take the first
    // one's place, and the acceptance of one of them could never be matched.
    QSet<QString> ids;
    for (qsizetype i = 0; i < agreements.size(); ++i) {
        const QString number = QString::number(i + 1);
        if (!agreements.at(i).isObject())
            return refuse(QStringLiteral("%1: agreement %2 is not an object.").arg(source, number));
        const QJsonObject agreement = agreements.at(i).toObject();
        const QString agreementId = id(agreement);
        // The id names the text's resource and the saved file.
        if (!Core::isPlainFileName(agreementId))
            return refuse(QStringLiteral("%1: agreement %2 has no usable \"agreementId\".").arg(source, number));
        if (ids.contains(agreementId))
            return refuse(QStringLiteral("%1: agreement \"%2\" is given more than once.").arg(source, agreementId));
        ids.insert(agreementId);
        // Asked as every install asks it: with the document in a format the installer
        // shows and its text, or, when it has none, with the first document's title and
        // answers alone.
        const QJsonObject asked = answerDocument(agreement);
        if (asked.isEmpty())
            return refuse(QStringLiteral("%1: agreement \"%2\" has no document.").arg(source, agreementId));
        const QString missing =
            scSupportedDocFormats.contains(format(asked)) ? missingText(agreementId, format(asked)) : QString();
        if (!missing.isEmpty())
            return refuse(QStringLiteral("%1: the document of agreement \"%2\" is missing.").arg(missing, agreementId));
        // The document the user is asked with: without an accept text no answer accepts.
        if (acceptText(asked).trimmed().isEmpty())
            return refuse(QStringLiteral("%1: agreement \"%2\" has no accept text.").arg(source, agreementId));
    }
    return agreements;
}

} // namespace LicenseAgreement

namespace {

struct PendingAgreement
{
    QString agreementId;
    QString title;
    QString acceptText;
    QString rejectText;
    QString format;
    std::optional<QString> message; // none: the payload's text
};

// One chain of questions: asks the front of the list, and on its acceptance the next.
struct PromptChain : std::enable_shared_from_this<PromptChain>
{
    ClientQuestionSender *sender;
    LicenseAgreementStorage *storage;
    QList<PendingAgreement> pending;
    QString requestId;
    QPointer<ClientIPC::IIPC> connection;
    std::function<void(bool)> done;

    void next()
    {
        if (pending.isEmpty()) {
            done(true);
            return;
        }
        if (!connection) {
            qCWarning(lcService) << "Client disconnected during license agreement prompts";
            return;
        }
        const PendingAgreement agreement = pending.takeFirst();
        QByteArray text;
        if (!agreement.message)
            LicenseAgreement::readBundledText(agreement.agreementId, agreement.format, &text);

        QuestionParams params;
        params.type = QStringLiteral("choice");
        params.id = agreement.agreementId;
        params.title = agreement.title;
        params.message = agreement.message ? *agreement.message : QString::fromUtf8(text);
        params.choices = QStringList{agreement.acceptText, agreement.rejectText};

        auto self = shared_from_this();
        sender->sendQuestion(connection.data(), requestId, params, [self, agreement](const QuestionReply &reply) {
            // Only the whole accept text accepts; a cancel, an error or an empty answer
            // arrives as an empty choice and never does, whatever the accept text.
            const bool accepted = !reply.replyChoice.isEmpty() && reply.replyChoice == agreement.acceptText;
            if (!accepted) {
                self->done(false);
                return;
            }
            self->storage->markAccepted(agreement.agreementId);
            self->next();
        });
    }
};

} // namespace

LicenseAgreementPrompter::LicenseAgreementPrompter(ClientQuestionSender &sender, LicenseAgreementStorage &storage,
                                                   QObject *parent)
    : QObject(parent), m_sender(sender), m_storage(storage)
{
}

void LicenseAgreementPrompter::ask(const QJsonArray &agreements, const QString &requestId,
                                   QPointer<ClientIPC::IIPC> connection, std::function<void(bool)> done,
                                   const std::optional<QHash<QString, QString>> &messages)
{
    auto chain = std::make_shared<PromptChain>();
    chain->sender = &m_sender;
    chain->storage = &m_storage;
    chain->requestId = requestId;
    chain->connection = connection;
    chain->done = std::move(done);

    for (const QJsonValue &value : agreements) {
        const QJsonObject agreement = value.toObject();
        const QString agreementId = LicenseAgreement::id(agreement);
        if (agreementId.isEmpty() || m_storage.isAccepted(agreementId)
            || LicenseAgreement::documents(agreement).isEmpty())
            continue;
        const QJsonObject document = LicenseAgreement::answerDocument(agreement);
        chain->pending.append({agreementId, LicenseAgreement::title(document), LicenseAgreement::acceptText(document),
                               LicenseAgreement::rejectText(document), LicenseAgreement::format(document),
                               messages ? std::optional<QString>(messages->value(agreementId)) : std::nullopt});
    }
    if (chain->pending.isEmpty()) {
        chain->done(true);
        return;
    }
    chain->next();
}

namespace {

// Creates the folder and each missing parent itself (mode 0755; inside an elevation
// scope they belong to root). False unless the folder is then a folder of its own, not
// a link to one somewhere else.
bool makeOwnFolder(const QString &folder)
{
    QStringList missing;
    for (QString current = folder; !QFileInfo(current).isSymLink() && !QFileInfo::exists(current);) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            break;
        current = parent;
    }
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // One that another writer made meanwhile counts as made, unless it is a link.
    for (const QString &path : std::as_const(missing)) {
        if (QDir().mkdir(path, mode))
            continue;
        if (const QFileInfo made(path); !made.isDir() || made.isSymLink())
            return false;
    }
    const QFileInfo info(folder);
    return info.isDir() && !info.isSymLink();
}

// Opens the file for writing, replacing its content, as every file the product keeps is
// opened: never through a link at its name (one planted there would make the text
// overwrite whatever it names), never waiting on what is there, and only a regular file
// (a FIFO would hold the install for good, a device would swallow the text). Inside an
// elevation scope the privileged server opens it the same way. False with the reason.
bool openKeptText(QFile &file, bool elevated, QString *reason)
{
    // Judged first on both roads, so that the reason names what is there.
    if (Core::holdsNoRegularFile(file.fileName())) {
        *reason = QStringLiteral("it is not a regular file (a FIFO, a device, a folder or a link stands there); the "
                                 "text is not saved");
        return false;
    }
    if (elevated) {
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return true;
        *reason = file.errorString();
        return false;
    }
    const int fd = Core::openRegularFile(file.fileName(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, reason);
    if (fd < 0)
        return false;
    if (file.open(fd, QIODevice::WriteOnly, QFile::AutoCloseHandle))
        return true;
    *reason = file.errorString();
    ::close(fd);
    return false;
}

} // namespace

void writeLicenseDocumentsToInstallDir(const QHash<QString, QByteArray> &documents, const QString &installRoot,
                                       bool elevated)
{
    if (documents.isEmpty())
        return;
    const QString folder = installRoot + QStringLiteral("/LicenseAgreements");
    std::optional<PrivilegeManager::ElevationScope> scope;
    if (elevated)
        scope.emplace();

    // Root writes here for this account: only into folders nobody else can change, judged
    // before root makes the folder and again right before the first text.
    const auto foreignChain = [&folder, elevated] {
        if (!elevated)
            return false;
        const std::optional<QString> foreign = Core::foreignWriterInChain(folder, ::geteuid(), Core::ChainEnd::WrittenInto);
        if (foreign)
            qCWarning(lcService).noquote() << "Cannot write license documents to" << folder << ":" << *foreign;
        return foreign.has_value();
    };
    if (foreignChain())
        return;
    if (!makeOwnFolder(folder)) {
        qCWarning(lcService) << "Cannot create LicenseAgreements directory:" << folder;
        return;
    }
    if (foreignChain())
        return;
    for (auto it = documents.cbegin(); it != documents.cend(); ++it) {
        const QString path = folder + QLatin1Char('/') + it.key();
        if (!Core::isPlainFileName(it.key())) {
            qCWarning(lcService).noquote() << "Cannot write license document:" << path << ":"
                                           << "not a single path component";
            continue;
        }
        QFile file(path);
        QString reason;
        if (!openKeptText(file, elevated, &reason)) {
            qCWarning(lcService).noquote() << "Cannot write license document:" << path << ":" << reason;
            continue;
        }
        bool written = file.write(it.value()) == it.value().size() && file.flush();
        if (written) {
            file.close();
            written = file.error() == QFileDevice::NoError;
        }
        if (!written)
            qCWarning(lcService).noquote() << "Cannot write license document:" << path << ":" << file.errorString();
    }
}

} // namespace Instora::Service
