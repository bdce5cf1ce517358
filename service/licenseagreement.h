#pragma once

// Licence agreements as they travel through the service: the JSON form the payload's
// "agreements.json" and the package server's install reply share, the set of agreements
// accepted during this run, the prompter that asks for the ones still open, and the
// writer that saves accepted texts into the installation root.
//
// An agreement is {"agreementId", "documents": [{"documentId", "format", "title",
// "options": {"accept", "reject"}}]}. A member that is absent or of another type reads as
// empty. Only the agreements an installer carries must all be usable (usableAgreements).

#include "ipc/iipc.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Instora::Service {

class ClientQuestionSender;

// The document formats the service shows and saves, compared case-sensitively.
extern const QStringList scSupportedDocFormats;

namespace LicenseAgreement {

QString id(const QJsonObject &agreement);
QJsonArray documents(const QJsonObject &agreement);
// The agreement's document: its first document with a supported format; an empty
// object when it has none.
QJsonObject supportedDocument(const QJsonObject &agreement);
// The document a question and the pre-answer check use: the supported document, or,
// when there is none, the first document; empty without documents.
QJsonObject answerDocument(const QJsonObject &agreement);

QString format(const QJsonObject &document);
QString title(const QJsonObject &document);
QString documentId(const QJsonObject &document);
QString acceptText(const QJsonObject &document);
QString rejectText(const QJsonObject &document);

// "installer://licenses/<id>.<format>": the text the payload carries for the agreement,
// decoded as UTF-8. An id that is not one plain path component names no resource, and a
// format not in scSupportedDocFormats no text. Returns false (and an empty text) when it
// cannot be read.
bool readBundledText(const QString &agreementId, const QString &format, QByteArray *bytes);
// The file name a saved text gets: "<id>.md" for Markdown, "<id>.txt" for anything else.
QString savedFileName(const QString &agreementId, const QString &format);

// Where an agreement's text "<id>.<format>" is looked for: empty when it is there, else
// the name under which the missing text is shown.
using MissingText = std::function<QString(const QString &agreementId, const QString &format)>;

// The agreements of an installer, as its "agreements.json" holds them: an array of
// objects, each of which can be put to the user the way the installer asks (an id that
// is one plain path component and no other agreement's, and the document answerDocument gives with an accept
// text; when that document is in a supported format, its text too, which `missingText`
// looks for). An agreement only in other formats is asked by its title and answers, as
// the online install asks it. An installer that carries anything else would install
// without asking for its terms, or never install at all.
// On failure nothing, and *error names `source` (the file or resource read) or the
// missing text, and the agreement.
std::optional<QJsonArray> usableAgreements(const QByteArray &json, const QString &source,
                                           const MissingText &missingText, QString *error);

// The largest "agreements.json" an installer reads; a builder embeds none larger.
constexpr qint64 MaxAgreementsBytes = 16 * 1024 * 1024;

} // namespace LicenseAgreement

// The agreements accepted during this run of the service; memory only, never shrinks.
class LicenseAgreementStorage
{
public:
    bool isAccepted(const QString &agreementId) const { return m_accepted.contains(agreementId); }
    void markAccepted(const QString &agreementId) { m_accepted.insert(agreementId); }

private:
    QSet<QString> m_accepted;
};

// Asks a client, one "choice" question at a time in the order given, for every agreement
// not yet accepted. The question sender and the store are the caller's and must outlive
// every chain of questions this prompter starts.
class LicenseAgreementPrompter : public QObject
{
public:
    LicenseAgreementPrompter(ClientQuestionSender &sender, LicenseAgreementStorage &storage,
                             QObject *parent = nullptr);

    // done(true) once every agreement is accepted, done(false) at the first one that is
    // not (a reject, any other text, a cancel, an error or an empty answer). When the
    // client is gone before a question would be asked, a warning is logged and done is
    // never called. A question's message is the agreement's entry in `messages` when
    // they are given (the texts fetched for an online request), else the text the
    // payload carries.
    void ask(const QJsonArray &agreements, const QString &requestId, QPointer<ClientIPC::IIPC> connection,
             std::function<void(bool)> done,
             const std::optional<QHash<QString, QString>> &messages = std::nullopt);

private:
    ClientQuestionSender &m_sender;
    LicenseAgreementStorage &m_storage;
};

// Writes each document unchanged into "<installRoot>/LicenseAgreements/<name>", replacing
// an existing file; an empty table creates nothing. With `elevated`, the folder and files
// are made by the privileged server. Failures are logged, never fatal.
void writeLicenseDocumentsToInstallDir(const QHash<QString, QByteArray> &documents, const QString &installRoot,
                                       bool elevated);

} // namespace Instora::Service
