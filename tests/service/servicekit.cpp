/*
 * Runs a service inside the test process and talks to it over a local socket, so waitFor() pumps
 * the event loop that the service itself needs instead of blocking it. ServiceFixture holds the
 * redirected user folders; start() builds the service on a fresh socket name, and client() then
 * connects an RpcClient. What the service sends lands in onMessage(), which sorts it into replies
 * and service requests, and the waiting calls take their entries out of those two lists.
 * LogCapture works beside this through a process-wide message handler that fills one shared list
 * of lines.
 */
#include "servicekit.h"

#include "core/paths.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/localserver.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <unistd.h>

namespace Instora::Service {

ClientIPC::IIPC *ServiceManagerProbe::connection(int index) const
{
    const QList<ClientIPC::IIPC *> connections = m_service.m_server->connections();
    // An index past the end gives null: with one connection, connection(1) is null.
    return index < connections.size() ? connections.at(index) : nullptr;
}

int ServiceManagerProbe::connectionCount() const
{
    return int(m_service.m_server->connections().size());
}

} // namespace Instora::Service

namespace Instora::Test {

namespace {

// Paired by position with the values array in the FreshUserFolders constructor, so an entry added
// or moved here must change there too, along with the loop's bound of 5.
const QByteArray FolderVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                      "XDG_RUNTIME_DIR"};

// A message of any bytes, for what a well-behaved client would never send.
class RawMessage : public ClientIPC::IMessage
{
public:
    explicit RawMessage(const QByteArray &bytes) : m_bytes(bytes) {}
    QByteArray serialize() const override { return m_bytes; }
    void deserialize(const QByteArray &bytes) override { m_bytes = bytes; }
    // Stays JSON even when the bytes are not valid JSON.
    QByteArray type() const override { return QByteArrayLiteral("JSON"); }

private:
    QByteArray m_bytes;
};

// Qt calls the message handler on whichever thread logs, so s_lines is only touched under this
// lock.
QMutex s_logLock;
QList<LogCapture::Line> s_lines;
QtMessageHandler s_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The lock ends before the earlier handler runs, so slow output there does not hold up
        // other threads that log or read the lines.
        QMutexLocker locker(&s_logLock);
        s_lines.append({type, QString::fromUtf8(context.category ? context.category : ""), message});
    }
    // Debug lines are recorded but not passed on; everything else also reaches the earlier
    // handler.
    if (type != QtDebugMsg && s_previousHandler)
        s_previousHandler(type, context, message);
}

} // namespace

// ---------------------------------------------------------------------------------------

FreshUserFolders::FreshUserFolders()
{
    static QAtomicInt counter;
    // fetchAndAddOrdered() returns the old value, so the first set of folders is t0, the next t1,
    // and none is shared within the process.
    m_root = IsolatedEnvironment::current().root() + QStringLiteral("/t%1").arg(counter.fetchAndAddOrdered(1));
    const QString runtime = m_root + QStringLiteral("/run");
    for (const QString &folder : {home(), dataHome(), cacheHome(), m_root + QStringLiteral("/config"), runtime})
        QDir().mkpath(folder);
    // The XDG runtime folder must belong to its user alone, mode 0700; QStandardPaths warns about
    // wider permissions.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString values[] = {home(), dataHome(), m_root + QStringLiteral("/config"), cacheHome(), runtime};
    for (int i = 0; i < 5; ++i) {
        m_saved.insert(FolderVariables[i], qgetenv(FolderVariables[i].constData()));
        qputenv(FolderVariables[i].constData(), QFile::encodeName(values[i]));
    }
}

FreshUserFolders::~FreshUserFolders()
{
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it)
        qputenv(it.key().constData(), it.value());
}

QString FreshUserFolders::settingsFile() const
{
    return Core::sharedSettingsPath();
}

QString FreshUserFolders::journalFile() const
{
    return Core::installationJournalPath();
}

QString uniqueSocketName()
{
    static int counter = 0;
    // The process id separates suites running at the same time and the counter separates tests
    // within one: process 4711 gets svc-4711-1, then svc-4711-2.
    return QStringLiteral("svc-%1-%2").arg(::getpid()).arg(++counter);
}

void writeSetting(const QString &key, const QString &value)
{
    QSettings settings(Core::sharedSettingsPath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QString readSetting(const QString &key)
{
    QSettings settings(Core::sharedSettingsPath(), QSettings::IniFormat);
    return settings.value(key).toString();
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() leaves deferred deletions alone when no event loop is running, so
        // without this line objects released with deleteLater() would stay alive during the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// ---------------------------------------------------------------------------------------

RpcClient::RpcClient(const QString &socketName, QObject *parent) : QObject(parent)
{
    m_ipc.setEndpoint(ClientIPC::Endpoint{QStringLiteral("localsocket"), socketName, QString()});
    connect(&m_ipc, &ClientIPC::IIPC::receivedMessage, this,
            [this](const QByteArray &payload, const QString &) { onMessage(payload); });
}

RpcClient::~RpcClient() = default;

bool RpcClient::connectToService(int timeoutMs)
{
    return m_ipc.connectToServer(std::chrono::milliseconds(timeoutMs));
}

void RpcClient::disconnectFromService()
{
    m_ipc.disconnectFromServer();
}

bool RpcClient::isConnected() const
{
    return m_ipc.isConnected();
}

QString RpcClient::send(const QString &method, const QJsonValue &params, const QString &id)
{
    const ClientIPC::JsonRPCMessage message = ClientIPC::JsonRPCMessage::request(method, params, id);
    m_ipc.sendMessage(message);
    return message.id();
}

void RpcClient::sendObject(const QJsonObject &object)
{
    m_ipc.sendMessage(ClientIPC::JsonRPCMessage(object));
}

void RpcClient::sendRaw(const QByteArray &payload)
{
    m_ipc.sendMessage(RawMessage(payload));
}

void RpcClient::onMessage(const QByteArray &payload)
{
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    // Only requests and notifications carry a method; whatever lacks one is taken as a reply.
    if (object.contains(QStringLiteral("method"))) {
        m_serviceRequests.append(object);
        return;
    }
    // A numeric id is not a string and reads as empty here, so reply() cannot find such an answer
    // by its number and nextReply() is used for it.
    const QString id = object.value(QStringLiteral("id")).toString();
    // The count stays after a reply is taken, so a late second answer is still noticed. When id a
    // is answered twice its count goes 1, 2 and it joins m_duplicates, which is never emptied:
    // each later reply() on this client then fails the test.
    if (++m_replyCounts[id] > 1)
        m_duplicates.append(id);
    m_replies.append(object);
}

// Waits for the first message whose member key is the text value and takes it out.
std::optional<QJsonObject> RpcClient::takeWhenThere(QList<QJsonObject> &messages, const QString &key,
                                                    const QString &value, int timeoutMs)
{
    const auto find = [&] {
        for (qsizetype i = 0; i < messages.size(); ++i) {
            if (messages.at(i).value(key).toString() == value)
                return i;
        }
        // The cast matches the type of i, as both returns of the lambda must deduce the same type.
        return qsizetype(-1);
    };
    if (!waitFor([&] { return find() >= 0; }, timeoutMs))
        return std::nullopt;
    // No events are processed between the last check of the wait and this second find(), so the
    // index is still valid.
    return messages.takeAt(find());
}

QJsonObject RpcClient::reply(const QString &id, int timeoutMs)
{
    const std::optional<QJsonObject> found = takeWhenThere(m_replies, QStringLiteral("id"), id, timeoutMs);
    if (!found) {
        // qFail() records the failure but does not leave the test function, so the caller carries
        // on with the empty object returned below.
        QTest::qFail(qPrintable(QStringLiteral("no reply to request %1 within %2 ms").arg(id).arg(timeoutMs)),
                     __FILE__, __LINE__);
        return {};
    }
    // Sees only duplicates that have arrived by now; a later one shows up at the next reply() or
    // in repliesUnique().
    if (!repliesUnique())
        QTest::qFail(qPrintable(QStringLiteral("more than one reply to %1").arg(m_duplicates.join(u' '))),
                     __FILE__, __LINE__);
    return *found;
}

QJsonObject RpcClient::call(const QString &method, const QJsonValue &params)
{
    return reply(send(method, params));
}

QJsonObject RpcClient::nextReply(int timeoutMs)
{
    if (!waitFor([this] { return !m_replies.isEmpty(); }, timeoutMs)) {
        QTest::qFail("no reply within the wait", __FILE__, __LINE__);
        return {};
    }
    // Takes the oldest reply whatever its id, and does not look at duplicates.
    return m_replies.takeFirst();
}

bool RpcClient::noReplyWithin(int ms)
{
    // The condition never holds, so this pumps events for the full time.
    waitFor([] { return false; }, ms);
    // A reply that came in before the call and was not taken also makes this false.
    return m_replies.isEmpty();
}

bool RpcClient::noServiceRequestWithin(int ms)
{
    waitFor([] { return false; }, ms);
    return m_serviceRequests.isEmpty();
}

QJsonObject RpcClient::nextServiceRequest(const QString &method, int timeoutMs)
{
    const std::optional<QJsonObject> found =
        takeWhenThere(m_serviceRequests, QStringLiteral("method"), method, timeoutMs);
    if (!found) {
        QTest::qFail(qPrintable(QStringLiteral("no %1 from the service").arg(method)), __FILE__, __LINE__);
        return {};
    }
    return *found;
}

QList<QJsonObject> RpcClient::takeServiceRequests(const QString &method)
{
    QList<QJsonObject> taken;
    // Takes what has already arrived without processing events; requests with other methods keep
    // their place.
    for (auto it = m_serviceRequests.begin(); it != m_serviceRequests.end();) {
        if (it->value(QStringLiteral("method")).toString() == method) {
            taken.append(*it);
            it = m_serviceRequests.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

bool RpcClient::repliesUnique() const
{
    return m_duplicates.isEmpty();
}

// ---------------------------------------------------------------------------------------

LogCapture::LogCapture()
{
    // The list outlives each capture, so lines left by an earlier one are dropped before the
    // handler goes in.
    clear();
    QLoggingCategory::setFilterRules(QStringLiteral("orvo.installer.mercle.debug=true"));
    // Only one LogCapture may live at a time: a second would store captureMessage() as its own
    // earlier handler, and the first warning would then call itself without end.
    s_previousHandler = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(s_previousHandler);
    QLoggingCategory::setFilterRules(QString());
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker locker(&s_logLock);
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    return s_lines;
}

QList<LogCapture::Line> LogCapture::linesContaining(const QString &text) const
{
    QList<Line> result;
    for (const Line &line : lines()) {
        if (line.message.contains(text))
            result.append(line);
    }
    return result;
}

QList<QJsonObject> LogCapture::usageEvents() const
{
    // The configurator logs: contextData: "context_data" = QJsonObject({...})
    const QString marker = QStringLiteral("QJsonObject(");
    QList<QJsonObject> events;
    for (const Line &line : lines()) {
        if (line.category != QLatin1String("orvo.installer.mercle") || !line.message.startsWith(u"contextData:"))
            continue;
        const qsizetype start = line.message.indexOf(marker);
        if (start < 0 || !line.message.endsWith(u')'))
            continue;
        // Cuts out what lies between the marker and the closing bracket. For contextData:
        // "context_data" = QJsonObject({"a":1}) the size is 50, start is 30 and the marker has 12
        // characters, so this is mid(42, 7), which is {"a":1}.
        const QString json = line.message.mid(start + marker.size(),
                                              line.message.size() - start - marker.size() - 1);
        // Text that does not parse still adds an entry, an empty object.
        events.append(QJsonDocument::fromJson(json.toUtf8()).object());
    }
    return events;
}

void LogCapture::clear()
{
    QMutexLocker locker(&s_logLock);
    s_lines.clear();
}

// ---------------------------------------------------------------------------------------

ServiceFixture::ServiceFixture(Service::ServiceManager::RunMode runMode)
    : socketName(uniqueSocketName()), mode(runMode)
{
}

ServiceFixture::~ServiceFixture()
{
    // Members are destroyed in reverse order, so shutdowns would go before the service. Ending the
    // service first keeps that list valid for a shutdown signal sent on the way out.
    service.reset();
}

Service::ServiceManager &ServiceFixture::start()
{
    service = std::make_unique<Service::ServiceManager>(mode, socketName);
    QObject::connect(service.get(), &Service::ServiceManager::shutdown, service.get(),
                     [this](int code) { shutdowns.append(code); });
    return *service;
}

std::unique_ptr<RpcClient> ServiceFixture::client()
{
    // start() must have run before this, because probe() dereferences the service.
    auto rpc = std::make_unique<RpcClient>(socketName);
    if (!rpc->connectToService())
        QTest::qFail("cannot connect to the service", __FILE__, __LINE__);
    // The service has taken the connection once it has set up its handlers.
    const int before = probe().connectionCount();
    waitFor([&] { return probe().connectionCount() > before; }, 2000);
    return rpc;
}

} // namespace Instora::Test
