/*
 * Exercises a key-protected command server over local sockets, both with packets written by hand
 * and through the program's own client classes. One server child is started before the cases and
 * shared through its socket path, while cases that need their own account, folder or lifetime
 * build a server in the test process or start a second child. Raw clients send a packet, read the
 * reply bytes and then check whether the connection was closed. The remote client is a
 * process-wide singleton, so a case that changes it sets it back. Qt Test runs the cases in
 * declaration order and the last one shuts the shared child down, so cases using it must come
 * earlier. Changing folder owners needs root.
 */
#include "ipc/packet.h"
#include "privilege/elevationscope.h"
#include "privilege/peeridentity.h"
#include "privilege/protocol.h"
#include "privilege/remoteclient.h"
#include "privilege/remoteobject.h"
#include "privilege/remoteserver.h"
#include "testhandler.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <memory>
#include <optional>

#include <sys/stat.h>

using namespace Instora;
using namespace Instora::PrivilegeManager;

namespace {

const QString Key = QStringLiteral("9b0c3c4e-5a1f-4f7e-9d55-2b0e7f6c1a11");

// HMAC-SHA256 written out from RFC 2104, to check the server's proof against.
QByteArray referenceHmac(const QByteArray &key, const QByteArray &message)
{
    // A key longer than one 64-byte SHA-256 block is replaced by its 32-byte hash. Shorter keys
    // are used as they are: the 36-byte test key gets 28 zero bytes of padding from the next step.
    QByteArray block = key.size() > 64 ? QCryptographicHash::hash(key, QCryptographicHash::Sha256)
                                       : key;
    block = block.leftJustified(64, '\0');
    QByteArray inner(64, '\0');
    QByteArray outer(64, '\0');
    for (int i = 0; i < 64; ++i) {
        // The same padded key gives two different blocks, one for the inner hash and one for the
        // outer, so neither hash can stand in for the other.
        inner[i] = char(block.at(i) ^ 0x36);
        outer[i] = char(block.at(i) ^ 0x5c);
    }
    const QByteArray innerHash = QCryptographicHash::hash(inner + message,
                                                          QCryptographicHash::Sha256);
    // The outer hash covers the 32-byte inner digest and not the message itself; its own 32 bytes
    // are the proof.
    return QCryptographicHash::hash(outer + innerHash, QCryptographicHash::Sha256);
}

QByteArray bigEndian32(quint32 value)
{
    // The array must already have its four bytes, because the conversion writes straight into it.
    // The value 32 becomes 00 00 00 20.
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray utf16Text(const QString &text)
{
    // The prefix counts bytes, not characters: "DefaultReply" has 12 characters, so the prefix is
    // 24 and the whole text takes 28 bytes.
    QByteArray bytes = bigEndian32(quint32(text.size() * 2));
    for (const QChar c : text) {
        // The high byte goes first, so 'D' becomes 00 44. A character outside the basic plane goes
        // out as its two surrogates, as QString stores it.
        bytes.append(char(c.unicode() >> 8));
        bytes.append(char(c.unicode() & 0xff));
    }
    return bytes;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    // The bound is exclusive, so values run from 0 to 255 and zero bytes do occur. The result must
    // therefore be handled by its size, not as a C string.
    for (char &b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A client that speaks the channel byte by byte.
struct RawClient
{
    // Driven with the blocking waitFor calls, so a case needs no event loop. The connection ends
    // with the client object, which is why some cases put a client in a block of its own.
    QLocalSocket socket;

    bool connectTo(const QString &path)
    {
        socket.connectToServer(path, QIODevice::ReadWrite);
        return socket.waitForConnected(5000);
    }
    void send(const QByteArray &word, const QByteArray &payload)
    {
        // The results of sending are not checked here; a send that failed shows up as a missing
        // reply in the read that follows.
        Core::sendPacket(&socket, word, payload);
        socket.flush();
        socket.waitForBytesWritten(2000);
    }
    void sendRaw(const QByteArray &bytes)
    {
        // These bytes go out without packet framing, so a case can put a header of its own making
        // on the wire.
        socket.write(bytes);
        socket.flush();
        socket.waitForBytesWritten(2000);
    }
    // The next packet, or nothing when none comes within the time.
    std::optional<std::pair<QByteArray, QByteArray>> read(int timeoutMs = 5000)
    {
        // One timer covers the whole call, so a packet that trickles in cannot stretch the limit:
        // after 1200 of 5000 ms, the next wait lasts at most 3800 ms.
        QElapsedTimer timer;
        timer.start();
        // Tries to take a packet before waiting, since one that is already buffered would raise no
        // new readyRead. It loops because a wake-up may bring just part of a packet. A closed
        // connection makes the wait fail and ends the loop early.
        for (;;) {
            QByteArray word;
            QByteArray payload;
            if (Core::receivePacket(&socket, &word, &payload))
                return std::make_pair(word, payload);
            const int left = int(timeoutMs - timer.elapsed());
            if (left <= 0 || !socket.waitForReadyRead(left))
                return std::nullopt;
        }
    }
    QByteArray reply()
    {
        const auto packet = read();
        return packet && packet->first == "Reply" ? packet->second : QByteArray("<none>");
    }
    // The server closed the connection; nothing (more) arrived before.
    bool closedWithNothingMore(int timeoutMs = 3000)
    {
        // Waiting on a socket that is already disconnected would fail with a warning, so the state
        // is looked at first.
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(timeoutMs);
        // Bytes received before the close stay readable after it, so an unread reply makes this
        // false. Replies a case expects must be read before calling it.
        return socket.state() == QLocalSocket::UnconnectedState && socket.bytesAvailable() == 0;
    }
    bool authorize(const QString &key)
    {
        send("Authorize", encodeValues(key));
        return reply() == QByteArray(1, '\1');
    }
};

QStringList entriesOf(const QString &dir)
{
    // QDir lists sockets only with the System filter, and dot names only with Hidden. Without
    // these flags a leftover could go unnoticed and the "nothing remains" checks would pass
    // wrongly.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name without that ending, which
// then runs once per row.
class tst_Channel : public QObject
{
    Q_OBJECT

private:
    // The shared child. It is null until initTestCase has started it, and the object stays here
    // after the child has ended so that its exit status can be read.
    std::unique_ptr<QProcess> m_server;
    // Socket path of the shared child, not of the servers that single cases create.
    QString m_path;

private Q_SLOTS:
    void initTestCase()
    {
        m_path = QDir::tempPath() + QStringLiteral("/chan");
        m_server.reset(Test::startChild(QStringLiteral("server"),
                                        {m_path, Key, QStringLiteral("debug"), QString()}));
        // The child prints its line once its socket can be reached; a client connecting before
        // that could find nothing there.
        QVERIFY(m_server->waitForReadyRead(10000));
        QCOMPARE(m_server->readLine().trimmed(), QByteArray("listening"));
    }

    void cleanupTestCase()
    {
        // After a full run the child has already ended through the "Shutdown" case, and these
        // calls then have nothing to do. They matter when that case was not run or failed.
        if (m_server) {
            m_server->terminate();
            m_server->waitForFinished(5000);
        }
    }

    void constantTimeEquality_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("empty and not") << QByteArray() << QByteArray("x") << false;
        QTest::newRow("prefix") << QByteArray("abc") << QByteArray("abcd") << false;
        // The explicit size keeps the trailing zero byte. Without it the constructor would stop at
        // the zero and build "abc", equal to the other operand.
        QTest::newRow("prefix with zero") << QByteArray("abc") << QByteArray("abc\0", 4) << false;
        QTest::newRow("same") << QByteArray("abcd") << QByteArray("abcd") << true;
        QTest::newRow("last differs") << QByteArray("abcd") << QByteArray("abce") << false;
    }

    void constantTimeEquality()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(constantTimeEquals(a, b), equal);
        // Compared in both directions because the lengths differ in some rows: a loop over the
        // first operand's length alone would take "abc" as equal to "abcd" but not the reverse.
        QCOMPARE(constantTimeEquals(b, a), equal);
    }

    void peerIdentityFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("identity");
        QTest::newRow("leading zeros") << "007" << "7";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("negative") << "-1" << "";
        QTest::newRow("letters") << "abc" << "";
        // One more than 32 bits can hold. Wrapped round it would become 0, which is root's id, so
        // it has to give no identity at all.
        QTest::newRow("2^32") << "4294967296" << "";
        QTest::newRow("largest") << "4294967295" << "4294967295";
    }

    void peerIdentityFromText()
    {
        QFETCH(QString, text);
        QFETCH(QString, identity);
        QCOMPARE(PeerIdentity::fromString(text).toString(), identity);
        // An unknown identity matches nothing, not even another unknown one, so two failed lookups
        // can never pass for the same account.
        QVERIFY(!PeerIdentity().matches(PeerIdentity()));
        // Accounts are compared as numbers, so a leading zero in the text makes no difference.
        QVERIFY(PeerIdentity::fromString("501").matches(PeerIdentity::fromString("0501")));
    }

    // Who asked for the start: the real user id unless it is root, then PKEXEC_UID,
    // then SUDO_UID, then the request's own field (this test runs as root).
    void requesterOfStart_data()
    {
        QTest::addColumn<QString>("pkexecUid");
        QTest::addColumn<QString>("sudoUid");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pkexec first") << "1234" << "501" << "777" << "1234";
        QTest::newRow("then sudo") << "" << "501" << "777" << "501";
        QTest::newRow("then the field") << "" << "" << "777" << "777";
        // Text that is not a number counts like an absent variable: "x" is passed over, the empty
        // one after it too, and the field's 777 is used.
        QTest::newRow("bad variable skipped") << "x" << "" << "777" << "777";
        QTest::newRow("nobody") << "" << "" << "" << "";
    }

    void requesterOfStart()
    {
        QFETCH(QString, pkexecUid);
        QFETCH(QString, sudoUid);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        // An empty cell sets the variable to an empty string instead of removing it, so these rows
        // also show that an empty value does not stop the search.
        qputenv("PKEXEC_UID", pkexecUid.toUtf8());
        qputenv("SUDO_UID", sudoUid.toUtf8());
        const QString got = AdminAuthorization::requester(field).toString();
        // Cleared before the comparison, because a failing QCOMPARE returns at once and would
        // leave the variables set for later cases.
        qunsetenv("PKEXEC_UID");
        qunsetenv("SUDO_UID");
        QCOMPARE(got, expected);
    }

    void challengeOfWrongSizeCloses_data()
    {
        QTest::addColumn<int>("size");
        // The sizes lie one byte either side of the accepted 32.
        QTest::newRow("31 bytes") << 31;
        QTest::newRow("33 bytes") << 33;
    }

    void challengeOfWrongSizeCloses()
    {
        QFETCH(int, size);
        RawClient client;
        QVERIFY(client.connectTo(m_path));
        // The packet and its length prefix are well formed here; the size of the challenge is the
        // one thing wrong.
        client.send("ProveKey", encodeValues(randomBytes(size)));
        // Four 0xff bytes are how QDataStream writes a null byte array: a reply that carries no
        // proof.
        QCOMPARE(client.reply(), QByteArray("\xff\xff\xff\xff"));
        QVERIFY(client.closedWithNothingMore());
    }

    void proofIsHmacOfTheChallenge()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_path));
        const QByteArray challenge = randomBytes(32);
        const QByteArray payload = encodeValues(challenge);
        // Fixes the wire layout: 4 bytes of length and 32 of challenge make 36.
        QCOMPARE(payload.size(), 36);
        // The size is given because the literal begins with a zero byte and would otherwise be
        // read as empty.
        QCOMPARE(payload.left(4), QByteArray("\x00\x00\x00\x20", 4));
        client.send("ProveKey", payload);
        const QByteArray answer = client.reply();
        // The proof is keyed with the UTF-8 bytes of the key text and carries the same kind of
        // length prefix as the challenge.
        QCOMPARE(answer, bigEndian32(32) + referenceHmac(Key.toUtf8(), challenge));
        // The connection goes on: a second proof is answered too.
        client.send("ProveKey", payload);
        QCOMPARE(client.reply(), answer);
        QVERIFY(serverProvesKey(&client.socket, Key, 5000));
        // The server still proves the key it holds, so a client expecting a key one character
        // longer must reject the answer.
        QVERIFY(!serverProvesKey(&client.socket, Key + QLatin1Char('x'), 5000));
    }

    void wrongKeyIsRefusedAndClosed()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_path));
        client.send("Authorize", encodeValues(QStringLiteral("not-the-key")));
        // The refusal is a single zero byte. It has to be read here, or the check for a close with
        // nothing more would find it still buffered.
        QCOMPARE(client.reply(), QByteArray(1, '\0'));
        QVERIFY(client.closedWithNothingMore());
    }

    void commandBeforeAuthorizeClosesWithoutBytes_data()
    {
        QTest::addColumn<QByteArray>("word");
        QTest::newRow("Shutdown") << QByteArray("Shutdown");
        QTest::newRow("Create") << QByteArray("Create");
        QTest::newRow("operation") << QByteArray("Test::echo");
    }

    void commandBeforeAuthorizeClosesWithoutBytes()
    {
        QFETCH(QByteArray, word);
        {
            // The block ends this client before the next one connects, so the second connection
            // starts with the first one gone.
            RawClient client;
            QVERIFY(client.connectTo(m_path));
            client.send(word, encodeValues(QStringLiteral("Test")));
            // Unlike a wrong key, which gets a zero byte, a command sent before authorization gets
            // no reply whatever.
            QVERIFY(client.closedWithNothingMore());
        }
        // The server goes on serving others.
        RawClient next;
        QVERIFY(next.connectTo(m_path));
        QVERIFY(next.authorize(Key));
        QCOMPARE(m_server->state(), QProcess::Running);
    }

    void authorisedCommandsAreAnsweredOnce()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_path));
        QVERIFY(client.authorize(Key));

        // Commands without a result of their own get this text, and creating a known type answers
        // just like an unknown one. One reply per command is what keeps requests and replies in
        // step on the connection.
        const QByteArray defaultReply = utf16Text(QStringLiteral("DefaultReply"));
        QCOMPARE(defaultReply.size(), 28);
        client.send("Create", encodeValues(QStringLiteral("NoSuchType")));
        QCOMPARE(client.reply(), defaultReply);
        client.send("Create", encodeValues(QStringLiteral("Test")));
        QCOMPARE(client.reply(), defaultReply);
        client.send("", QByteArray());
        QCOMPARE(client.reply(), defaultReply);
        client.send("Test::unknownOperation", QByteArray());
        QCOMPARE(client.reply(), defaultReply);
        client.send("SomethingElse", QByteArray());
        QCOMPARE(client.reply(), defaultReply);

        // Two sends for one command: one "Reply" on the wire, the next answer is the
        // next command's.
        client.send("Test::replyTwice", QByteArray());
        QCOMPARE(client.reply(), encodeValues(1));
        client.send("Test::echo", encodeValues(7));
        QCOMPARE(client.reply(), encodeValues(7));
        client.send("GetTestSignals", QByteArray());
        QCOMPARE(client.reply(), encodeValues(QList<QVariant>{QStringLiteral("signal")}));
        client.send("Test::created", QByteArray());
        QCOMPARE(client.reply(), encodeValues(1));
        // A further 300 ms of silence shows that no surplus reply trails behind the last command.
        QVERIFY(!client.read(300));
    }

    // A length field that can never become a packet ends the connection at once; the
    // server neither waits for the announced bytes nor buffers them.
    void unacceptableLengthCloses_data()
    {
        QTest::addColumn<qint32>("length");
        QTest::newRow("negative") << qint32(-1);
        // The first length past the limit, 67108865, so a bound that is off by one is caught.
        QTest::newRow("above 64 MiB") << qint32(64 * 1024 * 1024 + 1);
        QTest::newRow("largest") << qint32(0x7fffffff);
    }

    void unacceptableLengthCloses()
    {
        QFETCH(qint32, length);
        RawClient client;
        QVERIFY(client.connectTo(m_path));
        // Authorized first, so the close that follows cannot be put down to a missing key.
        QVERIFY(client.authorize(Key));
        QByteArray header(4, '\0');
        // The packet's length header is little-endian, unlike the big-endian lengths inside the
        // payloads. A length of -1 goes out as ff ff ff ff.
        qToLittleEndian(length, header.data());
        // The 64 filler bytes are far fewer than the positive lengths announce, so a server that
        // waited for the rest would keep the connection open.
        client.sendRaw(header + QByteArray(64, 'x'));
        QElapsedTimer timer;
        timer.start();
        // The wait is longer than the 15 s allowed below, so a close after 17 s, say, is reported
        // with its time.
        QVERIFY(client.closedWithNothingMore(20000));
        // Far below the channel's 30 s read timeout: the length alone closed it.
        QVERIFY2(timer.elapsed() < 15000, QByteArray::number(timer.elapsed()));
    }

    // The published socket belongs to the accepted account with mode 0600, and no
    // private folder stays beside it; any other peer, root included, is refused.
    void publishesForTheAcceptedAccount_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<uint>("owner");
        QTest::addColumn<QString>("name");
        QTest::newRow("uid 65534") << "65534" << uint(Test::NobodyUid) << "sock";
        QTest::newRow("own account") << PeerIdentity::ofCurrentProcess().toString()
                                     << uint(::geteuid()) << "sock";
        // Published under exactly the bytes the clients use, not a normalised form.
        QTest::newRow("composed accent") << PeerIdentity::ofCurrentProcess().toString()
                                         << uint(::geteuid()) << QStringLiteral("s\u00e9");
    }

    void publishesForTheAcceptedAccount()
    {
        QFETCH(QString, account);
        QFETCH(uint, owner);
        QFETCH(QString, name);
        // QTemporaryDir creates the folder with mode 0700. Together with the change of owner
        // below, this makes it a private folder of the accepted account.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pub-XXXXXX"));
        QVERIFY(dir.isValid());
        // The account's own private folder.
        QCOMPARE(::chown(QFile::encodeName(dir.path()).constData(), owner, owner), 0);
        const QString path = dir.filePath(name);
        {
            // The server lives in this inner block so that its destructor has run before the
            // folder is checked for leftovers.
            RemoteServer server;
            server.init(path, Key, Constants::Mode::Debug, PeerIdentity::fromString(account));
            server.start();
            QVERIFY(server.isListening());
            struct stat info;
            // With lstat a symbolic link under the public name would be seen as a link and fail
            // the socket check, instead of being followed.
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
            QVERIFY(S_ISSOCK(info.st_mode));
            QCOMPARE(uint(info.st_uid), owner);
            // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those
            // must be clear too.
            QCOMPARE(info.st_mode & 07777, mode_t(0600));
            QCOMPARE(entriesOf(dir.path()), QStringList{name});

            RawClient client;
            // Root may connect whatever the socket's mode says, so a refusal below comes from the
            // server's own check of the peer's account.
            QVERIFY(client.connectTo(path));
            client.send("ProveKey", encodeValues(randomBytes(32)));
            if (owner == uint(::geteuid())) {
                // A length prefix of 4 bytes and a 32-byte proof: the accepted account gets a real
                // answer.
                QCOMPARE(client.reply().size(), 36);
            } else {
                QTest::ignoreMessage(QtWarningMsg,
                                     "Rejected a connection from account 0 - only 65534 is accepted");
                QCOMPARE(client.reply(), QByteArray("\xff\xff\xff\xff"));
                QVERIFY(client.closedWithNothingMore());
            }
        }
        QCOMPARE(entriesOf(dir.path()), QStringList());
    }

    // Root makes nothing for another account where anybody but that account could
    // change it: the folder of the public name is opened once, without following a
    // link, and must be the account's with mode 0700.
    void refusesFoldersNotTheAccounts_data()
    {
        // Each row breaks one condition and keeps the other two: the owner, the mode, or the path
        // that leads there without a link.
        QTest::addColumn<uint>("folderOwner");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<QString>("message");
        const QString notPrivate = QStringLiteral("is not a private folder of account 65534");
        QTest::newRow("a folder of root's") << 0u << 0700 << false << notPrivate;
        QTest::newRow("the account's folder, open to others") << uint(Test::NobodyUid) << 0755 << false
                                                                << notPrivate;
        QTest::newRow("the account's private folder, through a link")
            << uint(Test::NobodyUid) << 0700 << true << "Cannot open the directory for the socket";
    }

    void refusesFoldersNotTheAccounts()
    {
        QFETCH(uint, folderOwner);
        QFETCH(int, folderMode);
        QFETCH(bool, throughLink);
        QFETCH(QString, message);
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/ref-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("f"));
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), folderOwner, folderOwner), 0);
        // Set explicitly because mkdir's mode depends on the umask; the rows need exactly 0700 or
        // 0755.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
        QString named = folder;
        // The link stands in for the folder, not for the socket name, so the path becomes l/sock
        // while the real folder meets the other conditions.
        if (throughLink) {
            named = dir.filePath(QStringLiteral("l"));
            QVERIFY(QFile::link(folder, named));
        }

        // An announced message that never comes fails the case, so these lines also assert why the
        // start failed. Escaping makes the text match literally, anywhere in the message.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QRegularExpression::escape(message)));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("RemoteServer failed to start on"));
        RemoteServer server;
        server.init(named + QStringLiteral("/sock"), Key, Constants::Mode::Debug,
                    PeerIdentity::fromString(QString::number(Test::NobodyUid)));
        server.start();
        QVERIFY(!server.isListening());
        // Looks in the real folder even when a link was used: neither a socket nor a working
        // folder may have been made there.
        QCOMPARE(entriesOf(folder), QStringList());
    }

    void publishingFailsLeavingNothing_data()
    {
        QTest::addColumn<int>("folderLength");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("occupied");
        QTest::addColumn<QString>("message");
        // 40 bytes of folder, a slash and 63 of name make 104.
        QTest::newRow("public name of 104 bytes") << 40 << QString(63, QLatin1Char('n')) << false
                                                  << "the path is too long";
        // The public path is just 91 + 1 + 2 = 94 bytes, shorter than in the row above; it is the
        // longer path through the private folder that does not fit.
        QTest::newRow("no room for the private folder") << 91 << "ab" << false
                                                        << "the path is too long";
        // At 40 + 1 + 4 = 45 bytes length plays no part here, and the failure comes from the
        // existing file.
        QTest::newRow("name in use") << 40 << "sock" << true << "Cannot publish the socket";
    }

    void publishingFailsLeavingNothing()
    {
        QFETCH(int, folderLength);
        QFETCH(QString, name);
        QFETCH(bool, occupied);
        QFETCH(QString, message);
        QString folder = QDir::tempPath() + QStringLiteral("/f");
        // Pads the folder to an exact length in encoded bytes: a base of 10 bytes gets 30 letters
        // to reach 40. If the temporary path is already too long, nothing is added and the
        // comparison below fails the case.
        folder += QString(qMax(0, folderLength - int(QFile::encodeName(folder).size())),
                          QLatin1Char('d'));
        QCOMPARE(QFile::encodeName(folder).size(), folderLength);
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QLatin1Char('/') + name;
        if (occupied) {
            // The file is closed at the end of this block, so its content is on disk before the
            // server tries the name.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
        }
        // Either empty or just the occupying file; the failed start must leave the same listing.
        const QStringList before = entriesOf(folder);

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QRegularExpression::escape(message)));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("RemoteServer failed to start on"));
        RemoteServer server;
        server.init(path, Key, Constants::Mode::Debug, PeerIdentity::ofCurrentProcess());
        server.start();
        QVERIFY(!server.isListening());
        QCOMPARE(entriesOf(folder), before);
        if (occupied)
            QCOMPARE(Test::readFile(path), QByteArray("mine"));
        // Two rows use the same 40-byte folder path, so it has to be gone before the next row
        // runs.
        QVERIFY(QDir(folder).removeRecursively());
    }

    void socketNameAndLateFactories()
    {
        // This server is never started; init alone settles the path, and a bare name is placed in
        // the temporary directory.
        RemoteServer relative;
        relative.init(QStringLiteral("rel-sock"), Key, Constants::Mode::Debug,
                      PeerIdentity::ofCurrentProcess());
        QCOMPARE(relative.socketPath(), QDir::tempPath() + QStringLiteral("/rel-sock"));

        const QString path = QDir::tempPath() + QStringLiteral("/late");
        RemoteServer server;
        server.init(path, Key, Constants::Mode::Debug, PeerIdentity::ofCurrentProcess());
        server.start();
        QVERIFY(server.isListening());
        // A second start on a listening server must leave it listening.
        server.start();
        QVERIFY(server.isListening());
        QTest::ignoreMessage(QtCriticalMsg, "RemoteServer::registerHandlerFactory() called after "
                                            "start() — factory ignored");
        server.registerHandlerFactory(Test::testHandlerFactory());
        RawClient client;
        QVERIFY(client.connectTo(path));
        QVERIFY(client.authorize(Key));
        // The late factory would have answered 3. The default reply shows that the server knows no
        // such operation.
        client.send("Test::echo", encodeValues(3));
        QCOMPARE(client.reply(), utf16Text(QStringLiteral("DefaultReply")));
    }

    // Ending the server ends every connection thread promptly, also those whose clients
    // stay connected, authorised or not.
    void shutdownDoesNotWaitForClients()
    {
        const QString path = QDir::tempPath() + QStringLiteral("/ending");
        // Held by pointer so that the case can end the server at a chosen moment while both
        // clients are still connected.
        auto server = std::make_unique<RemoteServer>();
        server->registerHandlerFactory(Test::testHandlerFactory());
        server->init(path, Key, Constants::Mode::Debug, PeerIdentity::ofCurrentProcess());
        server->start();
        QVERIFY(server->isListening());
        RawClient authorised;
        RawClient idle;
        QVERIFY(authorised.connectTo(path) && idle.connectTo(path));
        QVERIFY(authorised.authorize(Key));
        QElapsedTimer timer;
        timer.start();
        server.reset();
        // Clients that never leave would hold it for the channel's 30 s otherwise.
        QVERIFY2(timer.elapsed() < 15000, QByteArray::number(timer.elapsed()));
        QVERIFY(authorised.closedWithNothingMore() && idle.closedWithNothingMore());
        QVERIFY(!QFile::exists(path));
    }

    // Sixteen remote objects on their own threads at once; one of them keeps its
    // handler busy for 5 s, which holds up none of the others.
    void connectionsAreServedInParallel()
    {
        RemoteClient *client = RemoteClient::instance();
        client->init(m_path, Key, Constants::Mode::Debug, Constants::StartAs::CurrentUser);
        // The shared child already listens, so the session is only marked as running.
        client->setServerRunning(true);

        constexpr int Count = 16;
        // Workers count their failures here and the verdict is given on the test's own thread
        // after they have ended.
        std::atomic<int> failures{0};
        // A plain array is enough: each worker writes its own slot, and the slots are read after
        // the threads have been waited for.
        qint64 elapsed[Count] = {};
        std::vector<std::unique_ptr<QThread>> threads;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < Count; ++i) {
            threads.emplace_back(QThread::create([i, &failures, &elapsed, &clock] {
                // Created inside the worker that needs it, since connecting outside a scope is
                // refused, as the next case shows.
                ElevationScope scope;
                RemoteObject object(QStringLiteral("Test"));
                if (!object.connectToServer()) {
                    ++failures;
                    return;
                }
                if (i == 0) {
                    object.writeData(QStringLiteral("Test::sleep"), 5000);
                    if (!object.waitForWritten() || !object.readData<bool>(QStringLiteral("Test::sleep")))
                        ++failures;
                } else {
                    // Each worker sends its own number, so a reply that reached the wrong
                    // connection would be counted as a failure.
                    object.writeData(QStringLiteral("Test::echo"), i);
                    if (!object.waitForWritten() || object.readData<int>(QStringLiteral("Test::echo")) != i)
                        ++failures;
                }
                elapsed[i] = clock.elapsed();
            }));
        }
        // Started in a loop of their own, after all have been created, so that they overlap as
        // closely as possible.
        for (auto &thread : threads)
            thread->start();
        for (auto &thread : threads)
            QVERIFY(thread->wait(30000));
        // The singleton outlives this case, and a session left marked as running would affect
        // later ones.
        client->setServerRunning(false);

        // Checked before the times, because a worker that gave up early leaves 0 in its slot,
        // which would pass as very fast.
        QCOMPARE(failures.load(), 0);
        // Proves that the busy handler really ran its 5 s. The others finishing under 4000 ms then
        // cannot have waited for it.
        QVERIFY2(elapsed[0] >= 5000, QByteArray::number(elapsed[0]));
        for (int i = 1; i < Count; ++i)
            QVERIFY2(elapsed[i] < 4000, QByteArray::number(elapsed[i]));
    }

    // Outside every elevation scope nothing is routed, even while a session runs; a
    // read that times out drops the connection, so that the late answer never becomes
    // the answer to the next command.
    void routingAndLateAnswers()
    {
        RemoteClient *client = RemoteClient::instance();
        client->init(m_path, Key, Constants::Mode::Debug, Constants::StartAs::CurrentUser);
        client->setServerRunning(true);
        RemoteObject object(QStringLiteral("Test"));
        QVERIFY(!object.connectToServer());
        QVERIFY(!object.isConnectedToServer());

        ElevationScope scope;
        QVERIFY(object.connectToServer());
        // Well short of the handler's 1500 ms, so the read gives up about 1200 ms before the
        // answer can come.
        RemoteObject::setChannelTimeoutMsForTesting(300);
        object.writeData(QStringLiteral("Test::sleep"), 1500);
        QVERIFY(object.waitForWritten());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^RemoteObject: no reply for command "
                                                              "'Test::sleep'"));
        // Without a reply the read yields false, the same value a real false would give; the
        // dropped connection below tells the two apart.
        QCOMPARE(object.readData<bool>(QStringLiteral("Test::sleep")), false);
        RemoteObject::setChannelTimeoutMsForTesting(0);
        QVERIFY(!object.isConnectedToServer());

        // A fresh connection, on which the sleeping handler's late answer cannot turn up; the next
        // reply read is the echo's 42.
        QVERIFY(object.connectToServer());
        object.writeData(QStringLiteral("Test::echo"), 42);
        QVERIFY(object.waitForWritten());
        QCOMPARE(object.readData<int>(QStringLiteral("Test::echo")), 42);
        object.callRemoteMethodDefaultReply(QStringLiteral("Test::nothing"), 1, QStringLiteral("x"));
        client->setServerRunning(false);
    }

    // A connection opened on a thread that has ended is not taken for a live one: after
    // its server was killed, the next authorize from another thread connects afresh and
    // finds no server.
    void connectionOfAnEndedThreadIsDropped()
    {
        const QString path = QDir::tempPath() + QStringLiteral("/chan-killed");
        std::unique_ptr<QProcess> server(
            Test::startChild(QStringLiteral("server"), {path, Key, QStringLiteral("debug"), QString()}));
        QVERIFY(server->waitForReadyRead(10000));
        QCOMPARE(server->readLine().trimmed(), QByteArray("listening"));
        RemoteClient::instance()->init(path, Key, Constants::Mode::Debug, Constants::StartAs::CurrentUser);

        RemoteObject object(QStringLiteral("Test"));
        bool authorized = false;
        // The object belongs to the test, but its connection is opened on this worker, which has
        // ended before the object is used again.
        std::unique_ptr<QThread> worker(QThread::create([&] { authorized = object.authorize(); }));
        worker->start();
        // Waiting also makes the worker's write to the captured flag visible here, so the flag
        // needs no lock.
        QVERIFY(worker->wait(10000));
        QVERIFY(authorized);

        // A kill cannot be handled by the process, so the server gets no chance to say goodbye or
        // tidy up.
        server->kill();
        QVERIFY(server->waitForFinished(5000));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^RemoteObject::authorize \"Test\" failed to connect"));
        // Relying on the earlier success would give true here; false shows that a new connection
        // was tried.
        QVERIFY(!object.authorize());
        // Points the singleton back at the shared child for whatever runs next.
        RemoteClient::instance()->init(m_path, Key, Constants::Mode::Debug, Constants::StartAs::CurrentUser);
    }

    // An authorised "Shutdown" is answered true, and the server ends and takes its
    // socket with it.
    void shutdownEndsTheServer()
    {
        RawClient client;
        QVERIFY(client.connectTo(m_path));
        QVERIFY(client.authorize(Key));
        client.send("Shutdown", QByteArray());
        // The answer arrives before the close, so a client can tell an accepted shutdown from a
        // lost connection.
        QCOMPARE(client.reply(), QByteArray(1, '\1'));
        QVERIFY(client.closedWithNothingMore());
        QVERIFY(m_server->waitForFinished(5000));
        // Together with exit code 0 this shows that the process ended by itself and did not crash.
        QCOMPARE(m_server->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_server->exitCode(), 0);
        QVERIFY(!QFile::exists(m_path));
    }
};

// Ties the role name "server", which the cases pass to startChild, to the function that runs the
// server in the child.
INSTORA_TEST_MAIN(tst_Channel, {QStringLiteral("server"), Instora::Test::runTestServer})
#include "tst_channel.moc"
