/*
 * Judges whether work done as root would touch a folder or start a program that somebody besides
 * the requester and the administrator could change. rootPrograms() turns exec directives into
 * programs with resolved paths, and packageFolders() gathers the install folders.
 * foreignChainRefusal() takes such programs and folders in a RootWork and returns the text of the
 * first refusal, or nothing. keepJudgedPrograms() records the resolved paths on the packages
 * themselves. The functions share no state beyond that property.
 */
#include "service/rootpolicy.h"

#include "core/paths.h"
#include "core/rootchain.h"
#include "core/variablestore.h"
#include "operations/executeoperation.h"
#include "packageformat/archivepackage.h"
#include "service/packageexecutor.h"

#include <QDir>
#include <QStandardPaths>

namespace Instora::Service {

using PackageFormat::ArchivePackage;
using PackageFormat::IPackage;

QList<RootProgram> rootPrograms(const QList<IPackage *> &packages, const QString &installRoot, bool allElevated)
{
    QList<RootProgram> programs;
    for (IPackage *package : packages) {
        auto *archive = qobject_cast<ArchivePackage *>(package);
        if (!archive)
            continue;
        Storage::VariableStore variables;
        variables.setValue(QStringLiteral("INSTALL_ROOT"), installRoot);
        variables.setValue(QStringLiteral("PACKAGE_ROOT"), resolvedInstallPath(archive->installPath(), installRoot));
        for (const PackageFormat::ExecDirective &exec : archive->installDirectives().exec) {
            // With allElevated set, directives that did not ask for elevated rights are listed
            // too; `declared` keeps the two kinds apart.
            if (!exec.elevatedRights && !allElevated)
                continue;
            RootProgram program;
            program.declared = exec.elevatedRights;
            program.package = package;
            program.command = variables.replaceVariables(exec.cmd);
            // Three forms of command: "/bin/sh" is taken as it stands, "sh" is looked up, and
            // "bin/setup" with working folder "/opt/app" becomes "/opt/app/bin/setup".
            if (program.command.startsWith(QLatin1Char('/'))) {
                program.named = program.command;
            } else if (!program.command.contains(QLatin1Char('/'))) {
                // Given explicit folders, the lookup ignores the service's own PATH; a name not
                // found there leaves both named and path empty.
                program.named =
                    QStandardPaths::findExecutable(program.command, Operations::elevatedProgramSearchPath());
            } else {
                // Started from its working folder, else from where the server was started.
                const QString workingDir = variables.replaceVariables(exec.workingDir);
                program.named =
                    (workingDir.isEmpty() ? QDir::currentPath() : workingDir) + QLatin1Char('/') + program.command;
            }
            // Resolved once, now: links of the system (/bin, /usr/bin/sh, alternatives)
            // lead to the file that is judged and that root then reaches without them.
            if (!program.named.isEmpty())
                program.path = Core::resolvedPath(program.named);
            programs.append(program);
        }
    }
    return programs;
}

void keepJudgedPrograms(const QList<RootProgram> &programs)
{
    for (const RootProgram &program : programs) {
        if (!program.package || program.path.isEmpty())
            continue;
        const QByteArray key = Operations::JudgedProgramsValue.toLatin1();
        // toMap() returns a copy, so the extended map has to be set again below. Starting from the
        // stored map keeps entries for the package's other commands; the same command text again
        // replaces its path.
        QVariantMap judged = program.package->property(key).toMap();
        judged.insert(program.command, program.path);
        program.package->setProperty(key, judged);
    }
}

QStringList packageFolders(const QList<IPackage *> &packages, const QString &installRoot)
{
    QStringList folders;
    for (IPackage *package : packages) {
        if (!qobject_cast<ArchivePackage *>(package))
            continue;
        const QString folder = resolvedInstallPath(package->installPath(), installRoot);
        // Packages that share a folder yield one entry, at its first position; paths are compared
        // as text.
        if (!folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

std::optional<QString> foreignChainRefusal(const QString &installRoot, const RootWork &work, uint requester)
{
    const auto folderRefusal = [&installRoot](const QString &foreign) {
        // Both texts go into one arg() call, so a "%2" inside a folder name is not taken for a
        // placeholder.
        return QStringLiteral("Cannot install to \"%1\": %2; choose a folder only you and the administrator can "
                              "change.")
            .arg(QDir::toNativeSeparators(installRoot), foreign);
    };
    // A root that nothing is written into is judged only as a way through to what lies below.
    const Core::ChainEnd rootRole = work.writesFolders ? Core::ChainEnd::WrittenInto : Core::ChainEnd::Passage;
    if (const std::optional<QString> foreign = Core::foreignWriterInChain(installRoot, requester, rootRole))
        return folderRefusal(*foreign);
    if (work.writesFolders) {
        QStringList written{installRoot + QStringLiteral("/LicenseAgreements")};
        // Judged one by one, because a declared path need not lie below the root, and a subfolder
        // can have another owner than its parent.
        written += work.packageFolders;
        for (const QString &folder : std::as_const(written)) {
            if (const std::optional<QString> foreign =
                    Core::foreignWriterInChain(folder, requester, Core::ChainEnd::WrittenInto))
                return folderRefusal(*foreign);
        }
    }
    for (const RootProgram &program : work.programs) {
        if (program.named.isEmpty())
            continue;
        // As named: a link on the way is judged where it stands, and the path it leads to
        // (the one root walks) again, resolved.
        if (const std::optional<QString> foreign =
                Core::foreignWriterInChain(program.named, requester, Core::ChainEnd::Program)) {
            return QStringLiteral("Cannot run \"%1\" with administrator rights: %2; only a program that nobody but "
                                  "you and the administrator can change runs that way.")
                .arg(program.command, *foreign);
        }
    }
    return std::nullopt;
}

} // namespace Instora::Service
