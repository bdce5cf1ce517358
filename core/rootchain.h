#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

struct stat;

namespace Instora::Core {

// Work done as root for another account (the requester) treats that account's folders as
// hostile. The chain from "/" to what root acts on must be changeable by nobody but root
// and the requester; this unit holds that rule once, for the service's judgment before
// rights are asked and for the privileged server as it opens each component.

// What root does with the last component of a path it judges.
enum class ChainEnd {
    // Root passes through it, reads there or works in it: a folder of root or the
    // requester, writable by nobody else unless it carries the sticky bit (which keeps
    // others from renaming or removing what exists there).
    Passage,
    // Root writes into it: a folder of root or the requester that nobody else can write,
    // sticky or not (others could plant names in a sticky folder before root writes).
    WrittenInto,
    // Root runs it: a file of root or the requester that nobody else can write.
    Program,
};

// Whether anyone but root and the requester can change the component at `shown`, as it
// stands (`info` from lstat or fstat), for the role it plays at the end of a chain or
// (Passage) on the way. Returns the refusal ("\"<shown>\" is writable by other accounts",
// "\"<shown>\" belongs to another account and is writable by other accounts") or nothing.
std::optional<QString> foreignWriterOf(const QString &shown, const struct stat &info, uint requester, ChainEnd role);

// Whether work done as root for the account `requester` may act at `path`, judged on the
// disk before rights are asked. Every folder from "/" down that exists belongs to root or
// the requester and is writable by nobody else unless sticky; a link on the way is judged
// where it stands (in a folder others can write, it must belong to root or the
// requester, or its owner could point it elsewhere) and the path it leads to is judged
// again, resolved. The last component is judged as `end` says when it exists; where the
// path does not exist yet, the folder its first missing component would be made in must
// be writable by root and the requester alone, sticky or not (a free name is anybody's
// to take). Returns the first component that fails and why, or nothing when the chain is
// safe.
std::optional<QString> foreignWriterInChain(const QString &path, uint requester, ChainEnd end = ChainEnd::Passage);

// A descriptor that closes itself; -1 holds none.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

// The privileged server's side of the rule: root reaches exactly the path it was given.
// From "/", every component is opened by its name relative to the folder above it,
// never following a link (a link anywhere ends the walk with an error), and each opened
// folder is judged by foreignWriterOf for the account root works for: Passage on the
// way, `end` for the last one. Only absolute paths are walked. ".." goes to the parent of
// the folder opened last, which is judged again.
struct ExactWalk
{
    uint requester = 0;
    ChainEnd end = ChainEnd::Passage;
    // Missing folders are made in the folder above them, which is then written into and
    // judged as such.
    bool createMissing = false;
    // The mode folders are made with (reduced by the umask).
    mode_t mode = 0755;
    // Receives the absolute path of each folder made, outermost first.
    QStringList *created = nullptr;
};

// The privileged server's refusal of a component it has opened or looked at (`info`, not
// through a link) for its role, naming the owner's user id; nothing when it is safe.
std::optional<QString> rootSideRefusal(const QString &shown, const struct stat &info, uint requester, ChainEnd role);
// The privileged server's refusal of a link it met on its way.
QString symbolicLinkRefusal(const QString &shown);

// The folder `path` names, opened O_PATH; invalid, with the reason in *error, otherwise.
UniqueFd openFolderExactly(const QString &path, const ExactWalk &walk, QString *error);

// A component reached exactly: the folder that holds it (opened O_PATH, judged as the
// walk's `end`) and its name there. The component itself is not looked at.
struct ExactEntry
{
    UniqueFd folder;
    QByteArray name;
    QString shown; // the path as given, for messages
};

// The folder holding the last component of `path`, walked as ExactWalk says, and the
// component's name; nothing, with the reason in *error, for "/" or a last component "."
// or "..", or when the walk fails.
std::optional<ExactEntry> reachEntryExactly(const QString &path, const ExactWalk &walk, QString *error);

// A program root runs for `requester`: its folder reached exactly (each folder judged as
// a passage), the file itself a regular file that is no link, of root or the requester,
// writable by nobody else. The descriptor of the folder stays valid for the start, so the
// program is started through it ("/proc/self/fd/<folder>/<name>") and no component on the
// way can be swapped between the judgment and the start.
std::optional<ExactEntry> reachProgramExactly(const QString &path, uint requester, QString *error);

// The name by which a process started now finds an entry through the folder descriptor
// (which must stay open, and be inherited by the program when it is a script that its
// interpreter opens again by that name).
QString pathThroughDescriptor(const ExactEntry &entry);
QString pathThroughDescriptor(int folder);

} // namespace Instora::Core
