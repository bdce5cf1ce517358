/*
 * Turns a program name and an optional working folder into held entries, and later into the paths
 * to start by. reach() is the only way to get a filled object; it stops at the first thing it
 * cannot accept. The accessors then choose between the plain path and one through a descriptor,
 * all by the same rootsOnly flag.
 */
#include "operations/rootprogram.h"

#include "operations/executeoperation.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <climits>
#include <cstdlib>


namespace Instora::Operations {

// The working folder is settled before the program, so its error is the one reported when both are
// bad. The error pointer may be null in the checks made here.
std::optional<RootProgram> RootProgram::reach(const QString &program, const QString &workingDirectory, uint account,
                                              QString *error)
{
    RootProgram reached;
    if (!workingDirectory.isEmpty()) {
        reached.m_workingDirectory = Core::openFolderExactly(workingDirectory, Core::ExactWalk{account}, error);
        if (!reached.m_workingDirectory.isValid())
            return std::nullopt;
    }
    QString path = program;
    if (program.isEmpty()) {
        if (error)
            *error = QStringLiteral("No program was named");
        return std::nullopt;
    }
    // Three forms end in one path: "tool" is searched for, "bin/tool" with the folder "/opt/app"
    // becomes "/opt/app/bin/tool", and "/usr/bin/tool" stays as it is.
    if (!program.contains(QLatin1Char('/'))) {
        // Root's own search path: its folders and the links in them belong to root, and
        // the chain to what they lead to is judged before it is resolved.
        const QString found = QStandardPaths::findExecutable(program, elevatedProgramSearchPath());
        if (found.isEmpty()) {
            if (error)
                *error = QStringLiteral("\"%1\" is not in the administrator's search path").arg(program);
            return std::nullopt;
        }
        if (const std::optional<QString> foreign = Core::foreignWriterInChain(found, account, Core::ChainEnd::Program)) {
            if (error)
                *error = *foreign;
            return std::nullopt;
        }
        char resolved[PATH_MAX];
        // The exact walk follows no links, so they are resolved here. If that fails, the
        // unresolved path goes on and is judged by the walk.
        path = ::realpath(QFile::encodeName(found).constData(), resolved) ? QFile::decodeName(resolved) : found;
    } else if (!program.startsWith(QLatin1Char('/'))) {
        // With no working folder given, a relative program is taken from this process's current
        // one.
        path = (workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory) + QLatin1Char('/') + program;
    }
    std::optional<Core::ExactEntry> entry = Core::reachProgramExactly(path, account, error);
    if (!entry)
        return std::nullopt;
    reached.m_program = std::move(*entry);
    return reached;
}

QString RootProgram::program() const
{
    return m_program.rootsOnly ? m_program.shown : Core::pathThroughHeldDescriptor(m_program);
}

QString RootProgram::detachedProgram() const
{
    return m_program.rootsOnly ? m_program.shown : Core::pathThroughDescriptor(m_program);
}

// Returns -1 exactly when detachedProgram() gives the plain path. Otherwise the descriptor still
// belongs to this object, and its number is valid only while the object lives.
int RootProgram::detachedDescriptor() const
{
    return m_program.rootsOnly ? -1 : m_program.folder.get();
}

QString RootProgram::workingDirectory() const
{
    return m_workingDirectory.isValid() ? Core::pathThroughDescriptor(m_workingDirectory.get()) : QString();
}

} // namespace Instora::Operations
