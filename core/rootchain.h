#pragma once

#include "core/regularfile.h"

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
    // Work a process does for its own account (an extraction of the user's own): nothing
    // is judged and the links on the way are followed, so the walk only opens each folder
    // by its name in the one above it.
    bool ownWork = false;
    // Set when the walk failed because of what it judged (a link on the way, a folder
    // another account could change) rather than because the disk refused.
    bool *refused = nullptr;
    // Set to whether every folder of the walk is root's and nobody else can move what it
    // holds (not writable by others; or sticky, where only the owner of an entry can
    // rename it, and the next folder is root's too): no component of the path can then be
    // swapped by anybody but root.
    bool *rootsOnly = nullptr;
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
    // Every folder on the way is root's and nothing in them can be swapped by anybody else
    // (ExactWalk::rootsOnly), the entry included: its path names what was reached.
    bool rootsOnly = false;
};

// The folder holding the last component of `path`, walked as ExactWalk says, and the
// component's name; nothing, with the reason in *error, for "/" or a last component "."
// or "..", or when the walk fails.
std::optional<ExactEntry> reachEntryExactly(const QString &path, const ExactWalk &walk, QString *error);

// A program root runs for `requester`: its folder reached exactly (each folder judged as
// a passage), the file itself a regular file that is no link, of root or the requester,
// writable by nobody else. Where a folder of the requester lies on the way (rootsOnly
// false), the descriptor of the folder stays valid for the start, so the program is
// started through it and no component on the way can be swapped between the judgment and
// the start; otherwise nothing there can be swapped and its path serves.
std::optional<ExactEntry> reachProgramExactly(const QString &path, uint requester, QString *error);

// The name by which this process, or a process it starts that inherits the folder
// descriptor, finds an entry through that descriptor ("/proc/self/fd/<folder>/<name>").
QString pathThroughDescriptor(const ExactEntry &entry);
QString pathThroughDescriptor(int folder);
// The name by which any process of root finds the entry through this process's folder
// descriptor ("/proc/<this pid>/fd/<folder>/<name>") while this process holds it open:
// a program started by it needs no descriptor of its own (its descendants inherit none),
// and a script's interpreter opens the script again by that name.
QString pathThroughHeldDescriptor(const ExactEntry &entry);

} // namespace Instora::Core
