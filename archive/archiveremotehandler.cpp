/*
 * Turns commands from the privileged channel into calls on one server-side archive. handleCreate
 * must come first: it makes the archive and the receiver that gathers its signals. handleCommand
 * then unpacks the arguments and replies where a result is due, while takeSignals hands over what
 * the receiver has gathered. The archive and its receiver live and die together.
 */
#include "archive/archiveremotehandler.h"

#include "archive/archivesignalreceiver.h"
#include "archive/libarchivearchive.h"
#include "core/logging.h"

namespace Instora::Archive {

namespace {
QString word(const char *operation)
{
    return QStringLiteral("AbstractArchive::") + QLatin1String(operation);
}
} // namespace

ArchiveRemoteHandler::~ArchiveRemoteHandler()
{
    delete m_archive;
}

QString ArchiveRemoteHandler::type() const
{
    return QStringLiteral("AbstractArchive");
}

QString ArchiveRemoteHandler::signalPollCommand() const
{
    // The poll has its own command, which handleCommand does not know and would log as unknown.
    return QStringLiteral("GetAbstractArchiveSignals");
}

void ArchiveRemoteHandler::handleCreate()
{
    auto *archive = new LibArchiveArchive;
    archive->setServedAccount(m_servedAccount);
    if (archive != m_archive) {
        // The old receiver is a child of this archive and goes with it, along with signals not yet
        // taken, so m_receiver dangles until it is set below.
        delete m_archive;
        m_archive = archive;
    }
    m_receiver = new ArchiveSignalReceiver(m_archive);
}

void ArchiveRemoteHandler::handleCommand(PrivilegeManager::RemoteServerReply *reply,
                                         const QString &command, QDataStream &arguments)
{
    if (!m_archive) {
        // A command before the first Create gets a log line and no reply.
        qCWarning(lcCore) << "Archive command received but no archive instance:" << command;
        return;
    }

    // Arguments must be read in the order and with the types the client wrote. Only the branches
    // that call reply->send answer; the others, such as close and cancel, send nothing.
    if (command == word("open")) {
        qint32 mode = 0;
        arguments >> mode;
        reply->send(m_archive->open(QIODevice::OpenMode(mode)));
    } else if (command == word("close")) {
        m_archive->close();
    } else if (command == word("setFilename")) {
        QString name;
        arguments >> name;
        m_archive->setFilename(name);
    } else if (command == word("errorString")) {
        reply->send(m_archive->errorString());
    } else if (command == word("extract")) {
        QString dirPath;
        qint64 total = 0;
        arguments >> dirPath >> total;
        // No result is sent back here: the end shows up as workerFinished among the gathered
        // signals, and the client can ask for workerStatus.
        m_archive->workerExtract(dirPath, quint64(total));
    } else if (command == word("create")) {
        QStringList files;
        arguments >> files;
        reply->send(m_archive->create(files));
    } else if (command == word("list")) {
        reply->send(m_archive->list());
    } else if (command == word("isSupported")) {
        reply->send(m_archive->isSupported());
    } else if (command == word("setCompressionLevel")) {
        qint32 level = 0;
        arguments >> level;
        m_archive->setCompressionLevel(AbstractArchive::CompressionLevel(level));
    } else if (command == word("addDataBlock")) {
        QByteArray block;
        arguments >> block;
        m_archive->workerAddDataBlock(block);
    } else if (command == word("setClientDataAtEnd")) {
        m_archive->workerSetDataAtEnd();
    } else if (command == word("setFilePosition")) {
        qint64 position = 0;
        arguments >> position;
        m_archive->workerSetFilePosition(position);
    } else if (command == word("setReplacementAnswer")) {
        bool replace = false;
        arguments >> replace;
        m_archive->workerSetReplacementAnswer(replace);
    } else if (command == word("workerStatus")) {
        reply->send(m_archive->workerStatus());
    } else if (command == word("cancel")) {
        m_archive->workerCancel();
    } else {
        qCWarning(lcCore) << "Unknown AbstractArchive command:" << command;
    }
}

QList<QVariant> ArchiveRemoteHandler::takeSignals()
{
    if (!m_receiver)
        return {};
    return m_receiver->takeSignals();
}

PrivilegeManager::HandlerFactory archiveHandlerFactory(uint servedAccount)
{
    // The account is captured by value, so the factory stays usable after this call returns.
    return [servedAccount] { return new ArchiveRemoteHandler(servedAccount); };
}

} // namespace Instora::Archive
