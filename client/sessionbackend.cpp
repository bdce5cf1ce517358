#include "client/sessionbackend.h"

#include "client/session_p.h"
#include "client/userprompt.h"

#include "privilege/constants.h"
#include "privilege/peeridentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>

#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Client {

using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;
using ClientIPC::JsonRPCMessage;

namespace {
const QString ProgressMethod = QStringLiteral("service/progress");
const QString MessageMethod = QStringLiteral("service/message");
const QString QuestionMethod = QStringLiteral("service/question");
const QString ElevationMethod = QStringLiteral("service/elevation-required");
const QString PromptCanceledText = QStringLiteral("User canceled while answering prompt");

// A UUID as the service writes it: 36 characters, lower case, without braces.
bool isCanonicalUuid(const QString &text)
{
    return text.size() == 36 && QUuid::fromString(text).toString(QUuid::WithoutBraces) == text;
}

// A socket name as the service makes it: "tav_elevated_" and a UUID, in a folder that
// only this account can change (a real folder of its own, writable by nobody else), so
// that no other account can take the name before the server publishes it there.
bool isElevatedSocketName(const QString &name)
{
    const QString prefix = QStringLiteral("tav_elevated_");
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0 || !name.startsWith(QLatin1Char('/')) || QDir::cleanPath(name) != name)
        return false;
    const QString file = name.mid(slash + 1);
    if (!file.startsWith(prefix) || !isCanonicalUuid(file.mid(prefix.size())))
        return false;
    struct stat info {};
    const QString folder = name.left(slash);
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        qWarning().noquote() << "Refusing to start the privileged server at" << name
                             << ": its folder is not one that only this account can change";
        return false;
    }
    return true;
}

bool promptTypeFromParams(const QJsonObject &params, UserPrompt::Type *type)
{
    QString name = params.value(QLatin1String("type")).toString();
    if (name.isEmpty()) {
        qWarning("Received a prompt without a type");
        return false;
    }
    name[0] = name.at(0).toUpper();
    const QMetaEnum types = QMetaEnum::fromType<UserPrompt::Type>();
    bool found = false;
    const int value = types.keyToValue(name.toUtf8().constData(), &found);
    if (!found) {
        qWarning().noquote() << "Received unknown prompt type:" << name;
        return false;
    }
    *type = UserPrompt::Type(value);
    return true;
}
} // namespace

SessionBackend::SessionBackend(Session *session, QObject *parent)
    : QObject(parent), m_session(session)
{
    SessionPrivate *d = SessionPrivate::get(*session);
    connect(d, &SessionPrivate::messageReceived, this, &SessionBackend::onMessageReceived);
    connect(d, &SessionPrivate::callsFailed, this, &SessionBackend::onConnectionError);
}

SessionBackend::~SessionBackend() = default;

QString SessionBackend::call(const JsonRPCMessage &request, PendingCall::ResultHandler onResult,
                             PendingCall::ErrorHandler onError,
                             PendingCall::ProgressHandler onProgress,
                             PendingCall::QuestionHandler onQuestion)
{
    const QString id = request.id();
    m_calls.insert(id, PendingCall{id, std::move(onResult), std::move(onError),
                                   std::move(onProgress), std::move(onQuestion)});

    const ClientInfo info = m_session->clientInfo();
    JsonRPCMessage message = request;
    message.setField(QStringLiteral("userAgent"), info.userAgent());
    message.setField(QStringLiteral("client"), QJsonObject{{QStringLiteral("author"), info.author()},
                                                           {QStringLiteral("name"), info.name()},
                                                           {QStringLiteral("version"), info.version()}});
    const QPointer<SessionBackend> alive(this);
    if (!SessionPrivate::get(*m_session)->send(message) && alive) {
        // A failed reconnect has already failed the call; a send refused while a connect
        // is under way (from inside its wait) has not, and nothing would answer it.
        const auto it = m_calls.find(id);
        if (it != m_calls.end()) {
            const PendingCall call = *it;
            m_calls.erase(it);
            if (call.onError)
                call.onError(m_session->lastError());
        }
    }
    return id;
}

void SessionBackend::sendResponse(const JsonRPCMessage &message)
{
    SessionPrivate::get(*m_session)->send(message);
}

void SessionBackend::drop(const QString &id)
{
    m_calls.remove(id);
}

void SessionBackend::onMessageReceived(const JsonRPCMessage &msg)
{
    const QString method = msg.method();
    if (msg.isNotification() && (method == ProgressMethod || method == MessageMethod))
        handleProgressNotification(msg);
    else if (method == ElevationMethod)
        handleElevationRequired(msg);
    else if (method == QuestionMethod)
        handleQuestion(msg);
    else if (msg.isResponse())
        handleCallResponse(msg);
    else
        qWarning("Received an unexpected message type from service");
}

const PendingCall *SessionBackend::pendingCall(const QString &id, const QString &method) const
{
    const auto it = m_calls.constFind(id);
    if (it == m_calls.cend()) {
        qWarning().noquote() << "Received a" << method << "message for an unknown sender id" << id;
        return nullptr;
    }
    return &it.value();
}

void SessionBackend::handleProgressNotification(const JsonRPCMessage &msg)
{
    const QJsonValue params = msg.params();
    const QString id = params.toObject().value(QLatin1String("id")).toString();
    const PendingCall *call = pendingCall(id, msg.method());
    if (!call || !call->onProgress)
        return;
    // The handler may end or add calls; it runs on its own copy.
    const PendingCall::ProgressHandler handler = call->onProgress;
    handler(params);
}

void SessionBackend::handleQuestion(const JsonRPCMessage &msg)
{
    // The service waits for an answer to every question it asks: one that nobody here
    // can answer is refused at once, as a user who cancels would.
    const bool isRequest = msg.isNotification() == false;
    const QString id = msg.id();
    QPointer<SessionBackend> alive(this);
    const auto refuse = [&] {
        if (alive && isRequest)
            sendResponse(JsonRPCMessage::errorResponse(id, int(ErrorCode::UserCancelled),
                                                       PromptCanceledText));
    };

    const PendingCall *call = pendingCall(id, msg.method());
    if (!call || !call->onQuestion) {
        refuse();
        return;
    }
    const QJsonObject params = msg.params().toObject();
    UserPrompt::Type type;
    if (!promptTypeFromParams(params, &type)) {
        refuse();
        return;
    }
    const auto text = [&params](const char *key) { return params.value(QLatin1String(key)).toString(); };
    auto *prompt = new UserPrompt(type, text("id"), text("title"), text("message"),
                                  text("defaultAnswer"), text("choices").split(QLatin1Char(',')),
                                  text("placeHolderText"));
    const PendingCall::QuestionHandler handler = call->onQuestion;
    if (!handler(prompt)) {
        delete prompt;
        refuse();
    }
}

void SessionBackend::handleElevationRequired(const JsonRPCMessage &msg)
{
    const QJsonObject params = msg.params().toObject();
    const QString id = msg.id();
    const QString socketName = params.value(QLatin1String("elevatedSocketName")).toString();
    const QString key = params.value(QLatin1String("authorizationKey")).toString();
    if (socketName.isEmpty() || key.isEmpty()) {
        qWarning("Received an elevation request without a socket name or authorization key");
        sendResponse(JsonRPCMessage::errorResponse(id, int(ErrorCode::InvalidRequestFormat),
                                                   QStringLiteral("Incomplete elevation request "
                                                                  "parameters")));
        return;
    }
    // Only the names the service makes: the three go into one comma-separated argument of
    // a program that runs as root and publishes its socket at that path.
    if (!isElevatedSocketName(socketName) || !isCanonicalUuid(key)) {
        qWarning("Received an elevation request whose socket name or authorization key is not "
                 "one the service makes");
        sendResponse(JsonRPCMessage::errorResponse(id, int(ErrorCode::InvalidRequestFormat),
                                                   QStringLiteral("Invalid elevation request "
                                                                  "parameters")));
        return;
    }

    const QPointer<SessionBackend> alive(this);
    emit m_session->elevationRequired(params.value(QLatin1String("reason")).toString());
    QCoreApplication::processEvents();
    if (!alive)
        return;

    const QString program = resolveServiceExecutablePath();
    const QStringList arguments{
        QStringLiteral("--start-server"),
        QStringLiteral("%1,%2,%3,%4").arg(PrivilegeManager::Constants::ModeProduction, socketName,
                                          PrivilegeManager::Constants::KeyFromStandardInput,
                                          PrivilegeManager::PeerIdentity::ofCurrentProcess().toString())};
    // The key goes to the server's standard input: a command line is readable by every
    // process of the account (and of pkexec, while its dialog is open).
    const QByteArray input = key.toUtf8() + '\n';
    // The system's dialog blocks this thread's caller until the user decides; the
    // session's thread keeps its event loop (and an in-process service) running.
    // The program handed to the privilege tool is judged there, like every program root
    // runs, before anybody is asked; what failed goes back to the service, which says it.
    QThread *starter = QThread::create([alive, program, arguments, input, id] {
        QString failure;
        const bool started = PrivilegeManager::AdminAuthorization::execute(program, arguments, input, &failure);
        if (!started)
            qWarning().noquote() << "Elevation failed: cannot start elevated server from" << program;
        QMetaObject::invokeMethod(
            qApp,
            [alive, id, started, failure] {
                if (!alive) {
                    qWarning("Elevation: SessionBackend destroyed before elevation response was "
                             "delivered");
                    return;
                }
                QJsonObject result{{QStringLiteral("ready"), started}};
                if (!started && !failure.isEmpty())
                    result.insert(QStringLiteral("failure"), failure);
                alive->sendResponse(JsonRPCMessage::response(id, result));
            },
            Qt::QueuedConnection);
    });
    connect(starter, &QThread::finished, starter, &QObject::deleteLater);
    starter->start();
}

void SessionBackend::handleCallResponse(const JsonRPCMessage &msg)
{
    const QString id = msg.id();
    if (!pendingCall(id, QStringLiteral("response")))
        return;
    const PendingCall call = m_calls.take(id);
    const QJsonObject error = msg.error();
    if (error.isEmpty()) {
        if (call.onResult)
            call.onResult(msg.result());
        return;
    }
    const Error value(ErrorCategory(error.value(QLatin1String("category")).toInt()),
                      ErrorCode(error.value(QLatin1String("code")).toInt()),
                      error.value(QLatin1String("message")).toString());
    if (call.onError)
        call.onError(value);
}

void SessionBackend::onConnectionError(const Error &error)
{
    const QHash<QString, PendingCall> calls = std::exchange(m_calls, {});
    for (const PendingCall &call : calls) {
        if (call.onError)
            call.onError(error);
    }
}

// The program the front end named, else this program: never one named by the shared
// settings, which any client of the service can write.
QString SessionBackend::resolveServiceExecutablePath() const
{
    const QString own = m_session->serviceExecutablePath();
    return own.isEmpty() ? QCoreApplication::applicationFilePath() : own;
}

} // namespace Instora::Client
