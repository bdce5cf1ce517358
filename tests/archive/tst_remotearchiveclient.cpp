// The service's half of the remote archive against a scripted privileged server in this
// process: which calls stay local, how the server's signals come back, and how blocks
// and seeks of the service's own file are served.

#include "archive/libarchivewrapper.h"
#include "archive/libarchivewrapper_p.h"
#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"
#include "privilege/remoteserver.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QMutex>
#include <QRandomGenerator>
#include <QSignalSpy>

using namespace Instora;
using namespace Instora::Archive;
using namespace Instora::PrivilegeManager;

namespace {

const QString Key = QStringLiteral("scripted-key");
constexpr qint64 Block = 1024 * 1024;

// What the scripted server received, across its connection threads.
struct Journal
{
    QMutex mutex;
    QStringList commands;
    QByteArray bytes; // the blocks after the first, in order
    QByteArray firstBlock;
    int oddWhence = 3;

    void add(const QString &line)
    {
        QMutexLocker locker(&mutex);
        commands.append(line);
    }
    QStringList take()
    {
        QMutexLocker locker(&mutex);
        return std::exchange(commands, {});
    }
};
Journal s_journal;

// Plays the server's archive: asks for one block, announces an entry, asks for a seek
// with an odd origin, then for a seek to offset 5, then for blocks until the service
// reports the end of its file, announcing each block as an entry.
class ScriptedArchiveHandler : public IRemoteHandler
{
public:
    QString type() const override { return QStringLiteral("AbstractArchive"); }
    QString signalPollCommand() const override { return QStringLiteral("GetAbstractArchiveSignals"); }
    void handleCreate() override { s_journal.add(QStringLiteral("Create")); }

    void handleCommand(RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override
    {
        const QString name = command.section(QStringLiteral("::"), 1);
        if (name == QLatin1String("extract")) {
            QString dir;
            qint64 total = 0;
            arguments >> dir >> total;
            s_journal.add(QStringLiteral("extract %1 %2").arg(dir).arg(total));
            m_blocks = 0;
            m_signals << QStringLiteral("AbstractArchive::dataBlockRequested");
        } else if (name == QLatin1String("addDataBlock")) {
            QByteArray block;
            arguments >> block;
            s_journal.add(QStringLiteral("addDataBlock %1").arg(block.size()));
            if (++m_blocks == 1) {
                s_journal.firstBlock = block;
                m_signals << QStringLiteral("AbstractArchive::currentEntryChanged")
                          << QStringLiteral("first") << QStringLiteral("AbstractArchive::completedChanged")
                          << quint64(1) << quint64(3) << QStringLiteral("AbstractArchive::seekRequested")
                          << qint64(0) << s_journal.oddWhence;
            } else {
                s_journal.bytes += block;
                m_signals << QStringLiteral("AbstractArchive::currentEntryChanged")
                          << QStringLiteral("block%1").arg(m_blocks)
                          << QStringLiteral("AbstractArchive::dataBlockRequested");
            }
        } else if (name == QLatin1String("setFilePosition")) {
            qint64 position = 0;
            arguments >> position;
            s_journal.add(QStringLiteral("setFilePosition %1").arg(position));
            if (++m_seeks == 1)
                m_signals << QStringLiteral("AbstractArchive::seekRequested") << qint64(5) << 0;
            else
                m_signals << QStringLiteral("AbstractArchive::dataBlockRequested");
        } else if (name == QLatin1String("setClientDataAtEnd")) {
            s_journal.add(QStringLiteral("setClientDataAtEnd"));
            // A name the service does not know is skipped alone.
            m_signals << QStringLiteral("AbstractArchive::noSuchSignal")
                      << QStringLiteral("AbstractArchive::completedChanged") << quint64(3)
                      << quint64(3) << QStringLiteral("AbstractArchive::workerFinished");
        } else if (name == QLatin1String("workerStatus")) {
            reply->send(qint32(0));
        } else if (name == QLatin1String("errorString")) {
            reply->send(QStringLiteral("server text"));
        } else if (name == QLatin1String("setCompressionLevel")) {
            qint32 level = 0;
            arguments >> level;
            s_journal.add(QStringLiteral("setCompressionLevel %1").arg(level));
        } else {
            s_journal.add(name);
            arguments.skipRawData(int(arguments.device()->bytesAvailable()));
        }
    }

    QList<QVariant> takeSignals() override { return std::exchange(m_signals, {}); }

private:
    QList<QVariant> m_signals;
    int m_blocks = 0;
    int m_seeks = 0;
};

} // namespace

class tst_RemoteArchiveClient : public QObject
{
    Q_OBJECT

    std::unique_ptr<RemoteServer> m_server;
    QString m_archivePath;
    QByteArray m_content;

private Q_SLOTS:
    void initTestCase()
    {
        const QString socket = QDir::tempPath() + QStringLiteral("/scripted");
        m_server = std::make_unique<RemoteServer>();
        m_server->registerHandlerFactory([] { return new ScriptedArchiveHandler; });
        m_server->init(socket, Key, Constants::Mode::Debug, PeerIdentity::ofCurrentProcess());
        m_server->start();
        QVERIFY(m_server->isListening());
        RemoteClient::instance()->init(socket, Key, Constants::Mode::Debug,
                                       Constants::StartAs::CurrentUser);
        RemoteClient::instance()->setServerRunning(true);

        // Two and a half blocks: the service serves whole blocks and then the rest.
        m_content.resize(Block * 5 / 2);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(m_content.data()),
                                      m_content.size() / 4);
        m_archivePath = QDir::tempPath() + QStringLiteral("/data.tar");
        QFile file(m_archivePath);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(m_content) == m_content.size());
    }

    void cleanupTestCase()
    {
        RemoteClient::instance()->setServerRunning(false);
        m_server.reset();
    }

    // Without an elevation scope nothing reaches the server, even while one runs.
    void outsideAScopeAllIsLocal()
    {
        s_journal.take();
        LibArchiveWrapper archive(m_archivePath);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QVERIFY(!archive.extract(QDir::tempPath() + QStringLiteral("/local-out")));
        QVERIFY(archive.errorString().startsWith(QStringLiteral("Cannot open archive for reading")));
        QCOMPARE(s_journal.take(), QStringList());
    }

    // Blocks and seeks are served from the service's own open file, in the order the
    // server asks for them; signals come back in list order; progress is re-emitted.
    void servesBlocksSeeksAndSignals_data()
    {
        QTest::addColumn<int>("oddWhence");
        QTest::addColumn<qint64>("oddAnswer");
        QTest::newRow("from the end") << 2 << qint64(Block * 5 / 2);
        QTest::newRow("unknown origin") << 3 << qint64(-30);
    }

    void servesBlocksSeeksAndSignals()
    {
        QFETCH(int, oddWhence);
        QFETCH(qint64, oddAnswer);
        s_journal.take();
        s_journal.bytes.clear();
        s_journal.oddWhence = oddWhence;

        ElevationScope scope;
        LibArchiveWrapper archive(m_archivePath);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QStringList events;
        connect(&archive, &AbstractArchive::currentEntryChanged, this,
                [&](const QString &name) { events << QStringLiteral("%1@%2").arg(name).arg(archive.pos()); });
        connect(&archive, &AbstractArchive::completedChanged, this,
                [&](quint64 done, quint64 total) { events << QStringLiteral("%1/%2").arg(done).arg(total); });
        if (oddWhence == 3)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot seek in archive .*unknown seek origin 3"));

        const bool ok = archive.extract(QStringLiteral("/target"), 3);

        const QStringList expectedCommands{
            "Create",
            "setFilename",
            "extract /target 3",
            "addDataBlock 1048576",
            QStringLiteral("setFilePosition %1").arg(oddAnswer),
            "setFilePosition 5",
            "addDataBlock 1048576",
            "addDataBlock 1048576",
            QStringLiteral("addDataBlock %1").arg(Block / 2 - 5),
            "setClientDataAtEnd",
        };
        QCOMPARE(s_journal.take(), expectedCommands);
        QCOMPARE(s_journal.firstBlock, m_content.left(Block));
        QCOMPARE(s_journal.bytes, m_content.mid(5));
        // pos advances as blocks are served; at the end the file is back at 0.
        const QStringList expectedEvents{
            QStringLiteral("first@%1").arg(Block), "1/3",
            QStringLiteral("block2@%1").arg(Block + 5), QStringLiteral("block3@%1").arg(2 * Block + 5),
            QStringLiteral("block4@%1").arg(m_content.size()), "3/3"};
        QCOMPARE(events, expectedEvents);
        QCOMPARE(archive.pos(), qint64(0));

        if (oddWhence == 3) {
            // The server reported success, but this side could not answer a seek.
            QVERIFY(!ok);
            QCOMPARE(archive.errorString(), QStringLiteral("Cannot seek in archive \"%1\": unknown seek "
                                                           "origin 3")
                                                .arg(m_archivePath));
        } else {
            QVERIFY(ok);
            QCOMPARE(archive.errorString(), QStringLiteral("server text"));
        }
    }

    // The level goes to the server's archive only.
    void compressionLevelWhileConnected()
    {
        s_journal.take();
        ElevationScope scope;
        LibArchiveWrapperPrivate archive(m_archivePath);
        archive.setCompressionLevel(AbstractArchive::Ultra);
        QCOMPARE(archive.archive.compressionLevel(), AbstractArchive::Normal);
        QCOMPARE(s_journal.take(),
                 (QStringList{"Create", "setFilename", "setCompressionLevel 9"}));
    }
};

INSTORA_TEST_MAIN(tst_RemoteArchiveClient)
#include "tst_remotearchiveclient.moc"
