#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace Instora::PrivilegeManager {

// An account named by its numeric user id in decimal, as QString::number writes it.
// Empty means "unknown account"; an empty identity matches nothing.
class PeerIdentity
{
public:
    PeerIdentity() = default;

    // The text read as a decimal number below 2^32; anything else gives the empty
    // identity.
    static PeerIdentity fromString(const QString &text);
    // The effective user id of this process.
    static PeerIdentity ofCurrentProcess();
    // The effective user id of the process at the other end of a connected Unix socket
    // (SO_PEERCRED); empty when it cannot be read.
    static PeerIdentity ofSocketPeer(qint64 socketDescriptor);
    // The peer of the socket runs as the administrator account (user id 0).
    static bool isPrivilegedSocketPeer(qint64 socketDescriptor);

    bool matches(const PeerIdentity &other) const;
    bool isEmpty() const { return m_uid.isEmpty(); }
    QString toString() const { return m_uid; }

private:
    explicit PeerIdentity(const QString &uid) : m_uid(uid) {}

    QString m_uid;
};

// Starting this program's privileged copy with administrator rights, and telling a
// started server which account asked for it.
class AdminAuthorization
{
public:
    // Starts the program with administrator rights and waits until its first process
    // ends: true when it ended with exit code 0. The program is judged first, like every
    // program root runs: as it lies on the disk (its links resolved), it and every
    // folder above it must be changeable by nobody but root and this account (a sticky
    // folder counts for an entry of theirs that exists); otherwise nothing is started.
    // What is started is that resolved path. Already root: the program is started
    // directly, without PKEXEC_UID and SUDO_UID in its environment (the request names
    // the requester). Otherwise through the system's privilege tool (pkexec), which asks
    // the user; without one, fails with a warning. The arguments are passed as an
    // argument vector, never through a shell; `input` (a secret, never on a command line)
    // is written to the program's standard input, which is then closed. What the
    // program writes to standard error is logged as warnings. On failure, *failure
    // (when given) says what failed, as a clause to follow "rights were not obtained:";
    // empty when the test starter refused without a reason.
    static bool execute(const QString &program, const QStringList &arguments,
                        const QByteArray &input = QByteArray(), QString *failure = nullptr);

    // This process is not root and has no privilege tool to ask for rights with: every
    // execute() fails.
    static bool privilegeToolMissing();

    // The account that had this process started with administrator rights: the real
    // user id when it is not 0; else PKEXEC_UID; else SUDO_UID; else the given text
    // (the requester named in the start request). Empty when none of them names an
    // account. Read it before the environment or the identity changes.
    static PeerIdentity requester(const QString &text);

    // Test seams. A starter replaces the whole start (to simulate a refusal, or a start
    // that starts nothing); an empty function restores the real one. The privilege
    // tool's path replaces "/usr/bin/pkexec".
    using Starter = std::function<bool(const QString &program, const QStringList &arguments,
                                       const QByteArray &input)>;
    static void setStarterForTesting(Starter starter);
    static void setPrivilegeToolForTesting(const QString &path);
};

} // namespace Instora::PrivilegeManager
