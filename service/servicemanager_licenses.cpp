// Licence agreements of an install: the acceptances a client sends along, the consents
// recorded with the account service, the agreement documents of the package server and
// the payload, the saved texts, and the "packages/requirements" method that lists them.

#include "service/servicemanager.h"

#include "core/fileutils.h"
#include "core/logging.h"
#include "ipc/jsonrpcmessage.h"
#include "service/installerpayload.h"
#include "service/licenseagreement.h"
#include "service/serverhttp.h"
#include "service/serverprotocol.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <atomic>
#include <memory>

namespace Instora::Service {

namespace {

// Where the documents of an agreement come from at the package server.
struct DocEntry
{
    // Reaches this struct only after passing Core::isPlainFileName, because it becomes the first
    // half of the payload name.
    QString agreementId;
    QString documentId;
    // One of scSupportedDocFormats. It also serves as the extension of the payload name.
    QString format;
};

// One agreement text still to be downloaded before the accepted texts are written to the install
// folder.
struct FetchEntry
{
    // The key under which the body is stored, and so the name it is handed on with for writing.
    // The server never sees it; it is asked by documentId.
    QString fileName;
    QString documentId;
};

// One agreement as "packages/requirements" lists it.
QJsonObject requirementEntry(const QString &agreementId, const QJsonObject &document, const QByteArray &text,
                             bool withFormat)
{
    // The text bytes are read as UTF-8. An empty text still gives a complete entry, so an
    // agreement without a readable text can be listed by its title and answers.
    QJsonObject entry{
        {QStringLiteral("id"), agreementId},
        {QStringLiteral("title"), LicenseAgreement::title(document)},
        {QStringLiteral("text"), QString::fromUtf8(text)},
        {QStringLiteral("acceptText"), LicenseAgreement::acceptText(document)},
        {QStringLiteral("rejectText"), LicenseAgreement::rejectText(document)},
    };
    // The online listing asks for this member and the offline one does not, so a client can't
    // count on "format" being there.
    if (withFormat)
        entry.insert(QStringLiteral("format"), LicenseAgreement::format(document));
    return entry;
}

// The agreements come in by value because they are sorted in place; the caller's array keeps its
// order. Both members are always present, so a client sees an empty "unsatisfiedRules" rather than
// a missing one.
QJsonObject requirementsResult(QJsonArray agreements, const QJsonArray &rules)
{
    ServerProtocol::sortAgreementsForDisplay(agreements);
    return QJsonObject{{QStringLiteral("agreements"), agreements}, {QStringLiteral("unsatisfiedRules"), rules}};
}

} // namespace

// Gate at the start of a server reply's callback. True means the client is still there and the
// call succeeded. On false the caller just returns: the error has been sent, or nobody is left to
// receive it, and a second answer to the same request would be wrong.
bool ServiceManager::checkResponse(const QPointer<ClientIPC::IIPC> &connection, const QString &requestId, bool ok,
                                   const QString &error, const QString &context)
{
    // Tested before the outcome, so neither a good nor a failed reply goes to a client that has
    // gone. The QPointer turns null when the connection object is destroyed while the server is
    // working.
    if (!connection) {
        qCWarning(lcService) << "Client disconnected before request could be completed";
        return false;
    }
    if (ok)
        return true;
    // With the context "Install failed" and the error "Timed out" the client reads "Install
    // failed. Timed out"; without a context it reads the error alone.
    sendError(connection.data(), requestId, ClientIPC::ErrorCode::NetworkError,
              context.isEmpty() ? error : context + QStringLiteral(". ") + error);
    return false;
}

// Settles agreements from the answers that came with the request, matched by id, so their order
// does not matter. Returns false at the first answer that is not the accept text of its agreement,
// and the caller must then stop. Agreements without an answer are left unmarked, and true is
// returned for them; asking about them is the caller's next step.
bool ServiceManager::applyPreAnswers(const QJsonArray &agreements, const QJsonArray &answers,
                                     const QPointer<ClientIPC::IIPC> &connection, const QString &requestId)
{
    if (answers.isEmpty())
        return true;

    // Accept text by agreement id. If an id occurs twice, the later agreement's text replaces the
    // earlier one.
    QHash<QString, QString> acceptTexts;
    for (const QJsonValue &value : agreements) {
        const QJsonObject agreement = value.toObject();
        const QString agreementId = LicenseAgreement::id(agreement);
        // Without an id no answer can be matched, and without a document there is no accept text
        // to compare with. Answers naming such an agreement are then passed over below like
        // unknown ones.
        if (agreementId.isEmpty() || LicenseAgreement::documents(agreement).isEmpty())
            continue;
        acceptTexts.insert(agreementId, LicenseAgreement::acceptText(LicenseAgreement::answerDocument(agreement)));
    }

    for (const QJsonValue &value : answers) {
        const QJsonObject answer = value.toObject();
        const QString agreementId = answer.value(QStringLiteral("id")).toString();
        // An iterator rather than value(), so an id that is not in this reply can be told from one
        // whose accept text is empty.
        const auto accept = acceptTexts.constFind(agreementId);
        if (agreementId.isEmpty() || accept == acceptTexts.cend())
            continue;
        // A missing or empty choice is never an acceptance, whatever the accept text.
        const QJsonValue choice = answer.value(QStringLiteral("replyChoice"));
        // The comparison is exact and case-sensitive: if the accept text is "Accept", then
        // "accept" or "Yes" counts as a rejection and ends the request.
        if (choice.isString() && !choice.toString().isEmpty() && choice.toString() == *accept) {
            m_acceptedAgreements.markAccepted(agreementId);
            continue;
        }
        if (connection) {
            sendError(connection.data(), requestId, ClientIPC::ErrorCode::UserCancelled,
                      QStringLiteral("Installation aborted: license agreement '%1' was rejected.").arg(agreementId));
        }
        return false;
    }
    return true;
}

// Sends one consent per agreement without waiting between them, and calls done once, after the
// last reply, with the ids that failed. Each is posted as accepted without a look at
// m_acceptedAgreements, so this may be called only after the user has agreed to the whole list.
void ServiceManager::postLicenseConsents(const QJsonArray &agreements,
                                         std::function<void(const QList<QString> &failed)> done)
{
    QStringList ids;
    for (const QJsonValue &value : agreements) {
        const QString agreementId = LicenseAgreement::id(value.toObject());
        if (!agreementId.isEmpty())
            ids.append(agreementId);
    }
    // With nothing to post, no reply would ever count down to zero, and done would never run.
    if (ids.isEmpty()) {
        done({});
        return;
    }

    // Outlives this method: each reply callback holds a reference, and the state goes away with
    // the last of them.
    struct Shared
    {
        std::atomic<int> remaining;
        QList<QString> failed;
        std::function<void(const QList<QString> &)> done;
    };
    auto shared = std::make_shared<Shared>();
    // Set to the full count before the first post. Counting up inside the loop would let an early
    // reply reach zero while other posts were still to be sent.
    shared->remaining = int(ids.size());
    shared->done = std::move(done);
    // Every post ends, at the latest, with the REST client's transfer time-out.
    for (const QString &agreementId : std::as_const(ids)) {
        m_serverHttp->postLicenseConsent(agreementId, true,
                                         [shared, agreementId](bool ok, const QByteArray &, const QString &error) {
                                             if (!ok) {
                                                 qCWarning(lcService).noquote()
                                                     << "Failed to post license consent for" << agreementId << ":"
                                                     << error;
                                                 shared->failed.append(agreementId);
                                             }
                                             // Failures are counted like successes. With three ids
                                             // the counter goes 2, 1, 0, and only the reply that
                                             // brings it to 0 calls done.
                                             if (--shared->remaining == 0)
                                                 shared->done(shared->failed);
                                         });
    }
}

// Downloads every document in a supported format, not just one per agreement. It is all or
// nothing: done runs only when each download succeeded, and the first failure answers the request
// with an error instead. fetchOnlineLicenseDocs, in contrast, goes on without a text it could not
// get.
void ServiceManager::downloadLicenseDocuments(const QJsonArray &agreements, const QString &requestId,
                                              QPointer<ClientIPC::IIPC> connection,
                                              std::function<void(const QHash<QString, QByteArray> &)> done)
{
    QList<DocEntry> entries;
    for (const QJsonValue &value : agreements) {
        const QJsonObject agreement = value.toObject();
        const QString agreementId = LicenseAgreement::id(agreement);
        // The payload name becomes a file name when an installer is built.
        if (!Core::isPlainFileName(agreementId))
            continue;
        for (const QJsonValue &documentValue : LicenseAgreement::documents(agreement)) {
            const QJsonObject document = documentValue.toObject();
            const QString format = LicenseAgreement::format(document);
            if (scSupportedDocFormats.contains(format))
                entries.append({agreementId, LicenseAgreement::documentId(document), format});
        }
    }
    // Nothing to download counts as success, and done then runs before this method returns.
    if (entries.isEmpty()) {
        done({});
        return;
    }

    struct Shared
    {
        QHash<QString, QByteArray> documents;
        int remaining = 0;
        // Set by the first failure. Replies that arrive later see it and do nothing, so the client
        // gets one error and done is not called afterwards.
        bool failed = false;
        QPointer<ClientIPC::IIPC> connection;
        QString requestId;
        std::function<void(const QHash<QString, QByteArray> &)> done;
    };
    auto shared = std::make_shared<Shared>();
    shared->remaining = int(entries.size());
    shared->connection = connection;
    shared->requestId = requestId;
    shared->done = std::move(done);
    for (const DocEntry &entry : std::as_const(entries)) {
        // Id, dot, format: "eula" and "html" would give "eula.html". handleFetchRequirementsOnline
        // builds the same key to find the text, so the two must change together.
        const QString payloadName = entry.agreementId + QLatin1Char('.') + entry.format;
        m_serverHttp->downloadLicenseDocument(
            entry.documentId, [this, shared, payloadName](bool ok, const QByteArray &body, const QString &error) {
                if (shared->failed)
                    return;
                if (ok) {
                    // Two documents with the same id and format share one key and the later reply
                    // wins. Each still lowers the count, which is of downloads and not of keys.
                    shared->documents.insert(payloadName, body);
                    if (--shared->remaining == 0)
                        shared->done(shared->documents);
                    return;
                }
                shared->failed = true;
                const QString message =
                    QStringLiteral("Failed to download license document '%1': %2").arg(payloadName, error);
                // A client that has gone abandoned the download: it is told nothing.
                if (shared->connection)
                    sendError(shared->connection.data(), shared->requestId, ClientIPC::ErrorCode::NetworkError,
                              message);
                else
                    qCWarning(lcService) << "Client disconnected before operation could be completed";
            });
    }
}

// Saves the texts of the accepted agreements, then calls done. Offline, done has run by the time
// this returns; online it may run later, from a download callback. The texts in fetched are used
// online only.
void ServiceManager::fetchAndSaveLicenses(const QJsonArray &agreements, const QString &installRoot, bool elevated,
                                          std::function<void()> done, const QHash<QString, QByteArray> &fetched)
{
    if (m_runMode == Offline) {
        writeLicenseDocumentsToInstallDir(readBundledLicenseDocs(agreements), installRoot, elevated);
        done();
        return;
    }
    fetchOnlineLicenseDocs(agreements, installRoot, elevated, std::move(done), fetched);
}

// Leaves out agreements that were not accepted, have no supported document or have an unreadable
// text. None of these is an error to the caller, which gets a smaller hash. The keys are saved
// file names, as in the online case.
QHash<QString, QByteArray> ServiceManager::readBundledLicenseDocs(const QJsonArray &agreements) const
{
    QHash<QString, QByteArray> documents;
    for (const QJsonValue &value : agreements) {
        const QJsonObject agreement = value.toObject();
        const QString agreementId = LicenseAgreement::id(agreement);
        if (agreementId.isEmpty() || !m_acceptedAgreements.isAccepted(agreementId))
            continue;
        const QJsonObject document = LicenseAgreement::supportedDocument(agreement);
        if (document.isEmpty())
            continue;
        const QString format = LicenseAgreement::format(document);
        QByteArray text;
        if (!LicenseAgreement::readBundledText(agreementId, format, &text)) {
            qCWarning(lcService) << "Cannot read bundled license text for" << agreementId;
            continue;
        }
        documents.insert(LicenseAgreement::savedFileName(agreementId, format), text);
    }
    return documents;
}

// Splits the accepted agreements into texts already at hand and texts to download, then writes
// both together once the last download has ended. A failed download costs only its own text, and
// done is still called.
void ServiceManager::fetchOnlineLicenseDocs(const QJsonArray &agreements, const QString &installRoot, bool elevated,
                                            std::function<void()> done, const QHash<QString, QByteArray> &fetched)
{
    QHash<QString, QByteArray> known;
    QList<FetchEntry> entries;
    for (const QJsonValue &value : agreements) {
        const QJsonObject agreement = value.toObject();
        const QString agreementId = LicenseAgreement::id(agreement);
        // An id that is not one component could never be written; nothing is fetched for it.
        if (!Core::isPlainFileName(agreementId) || !m_acceptedAgreements.isAccepted(agreementId))
            continue;
        const QJsonObject document = LicenseAgreement::supportedDocument(agreement);
        if (document.isEmpty())
            continue;
        // askOnlineAgreements stores the texts it showed under names made by the same function. A
        // different naming here would miss them and download the text again.
        const QString fileName = LicenseAgreement::savedFileName(agreementId, LicenseAgreement::format(document));
        // The text the client was shown is the text saved.
        if (fetched.contains(fileName))
            known.insert(fileName, fetched.value(fileName));
        else
            entries.append({fileName, LicenseAgreement::documentId(document)});
    }
    // Reached when nothing was accepted and also when every text was already at hand; in both
    // cases no callback would come to do the write.
    if (entries.isEmpty()) {
        writeLicenseDocumentsToInstallDir(known, installRoot, elevated);
        done();
        return;
    }

    struct Shared
    {
        QHash<QString, QByteArray> documents;
        int remaining = 0;
        QString installRoot;
        bool elevated = false;
        std::function<void()> done;
    };
    auto shared = std::make_shared<Shared>();
    // Starts with the texts already at hand, so the single write at the end covers these and the
    // downloaded ones.
    shared->documents = known;
    shared->remaining = int(entries.size());
    shared->installRoot = installRoot;
    shared->elevated = elevated;
    shared->done = std::move(done);
    // Every download ends, at the latest, with the REST client's transfer time-out.
    for (const FetchEntry &entry : std::as_const(entries)) {
        const QString fileName = entry.fileName;
        m_serverHttp->downloadLicenseDocument(
            entry.documentId, [shared, fileName](bool ok, const QByteArray &body, const QString &error) {
                if (ok)
                    shared->documents.insert(fileName, body);
                else
                    qCWarning(lcService).noquote() << "Cannot fetch license document" << fileName << ":" << error;
                // Outside the success branch on purpose of the count: a failed download that did
                // not lower it would keep done from ever being called.
                if (--shared->remaining == 0) {
                    writeLicenseDocumentsToInstallDir(shared->documents, shared->installRoot, shared->elevated);
                    shared->done();
                }
            });
    }
}

void ServiceManager::handleFetchRequirements(const QJsonObject &params, const QString &requestId,
                                             ClientIPC::IIPC *connection)
{
    // A folder the install would refuse is refused before any licence is put to the user.
    QString installRoot;
    // The folder itself is not used further here; the call is made for its check alone.
    if (!takeRequestInstallRoot(params, requestId, connection, &installRoot))
        return;
    if (m_runMode == Offline)
        handleFetchRequirementsOffline(requestId, connection);
    else
        handleFetchRequirementsOnline(params, requestId, connection);
}

// Answers from the payload alone, without the package server, and before it returns.
void ServiceManager::handleFetchRequirementsOffline(const QString &requestId, ClientIPC::IIPC *connection)
{
    // Every agreement the payload carries is listed, with its text when it has one in a
    // format shown here, or the installer is damaged: one left out would install without
    // its terms.
    QString error;
    // No value means the agreements could not be loaded and ends the request. An empty array is a
    // valid result and gives an empty listing.
    const std::optional<QJsonArray> agreements = loadOfflineAgreements(&error);
    if (!agreements) {
        sendError(connection, requestId, ClientIPC::ErrorCode::InvalidMetadata, error);
        return;
    }
    if (!QFileInfo(QStringLiteral("installer://metadata/agreements.json")).isFile())
        qCDebug(lcService) << "No agreements.json found in installer bundle; returning empty requirements";

    QJsonArray listed;
    for (const QJsonValue &value : *agreements) {
        const QJsonObject agreement = value.toObject();
        // One without a document in a format shown here is listed by its title and
        // answers, without a text, as it is asked.
        const QJsonObject document = LicenseAgreement::answerDocument(agreement);
        QByteArray text;
        // The return value is not checked, because the agreement is listed either way.
        // readBundledLicenseDocs, which saves texts, skips an agreement in that case.
        LicenseAgreement::readBundledText(LicenseAgreement::id(agreement), LicenseAgreement::format(document), &text);
        listed.append(requirementEntry(LicenseAgreement::id(agreement), document, text, false));
    }
    sendResult(connection, requestId, requirementsResult(listed, QJsonArray()));
}

// Works in two rounds: an install request that is read only for its agreements and rules, then the
// documents of those agreements. The answer goes out from the inner callback, after both.
void ServiceManager::handleFetchRequirementsOnline(const QJsonObject &params, const QString &requestId,
                                                   ClientIPC::IIPC *connection)
{
    // A missing member or one that is not an array also becomes an empty array here, and so gets
    // the same error.
    const QJsonArray packages = params.value(QStringLiteral("packages")).toArray();
    if (packages.isEmpty()) {
        sendError(connection, requestId, ClientIPC::ErrorCode::InvalidArguments,
                  QStringLiteral("packages/requirements requires at least one package in online mode"));
        return;
    }

    // The callbacks run after this method has returned, when the raw pointer may dangle, so they
    // hold this guarded one.
    QPointer<ClientIPC::IIPC> client(connection);
    m_serverHttp->install(packages, [this, client, requestId](bool ok, const QJsonDocument &reply,
                                                              const QString &error) {
        if (!checkResponse(client, requestId, ok, error, QStringLiteral("Install failed")))
            return;
        const QJsonArray agreements = ServerProtocol::parseLicenseAgreements(reply);
        const QJsonArray rules = ServerProtocol::parseUnsatisfiedRules(reply);
        downloadLicenseDocuments(
            agreements, requestId, client,
            [this, client, requestId, agreements, rules](const QHash<QString, QByteArray> &documents) {
                QJsonArray listed;
                for (const QJsonValue &value : agreements) {
                    const QJsonObject agreement = value.toObject();
                    const QString agreementId = LicenseAgreement::id(agreement);
                    if (agreementId.isEmpty())
                        continue;
                    // Unlike the offline listing, one without a document in a supported format is
                    // left out here.
                    const QJsonObject document = LicenseAgreement::supportedDocument(agreement);
                    if (document.isEmpty())
                        continue;
                    // An id that is not one component names no document: its text is empty.
                    const QByteArray text = Core::isPlainFileName(agreementId)
                        ? documents.value(agreementId + QLatin1Char('.') + LicenseAgreement::format(document))
                        : QByteArray();
                    listed.append(requirementEntry(agreementId, document, text, true));
                }
                // checkResponse looked at the client before the documents were downloaded; it may
                // have gone since then.
                if (!client) {
                    qCWarning(lcService) << "Client disconnected before operation could be completed";
                    return;
                }
                sendResult(client.data(), requestId, requirementsResult(listed, rules));
            });
    });
}

} // namespace Instora::Service
