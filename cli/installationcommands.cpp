// The commands that change what is installed, and "remove-installation".

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "client/packages.h"
#include "client/settings.h"
#include "core/error.h"
#include "cli/terminalio.h"
#include "core/fileutils.h"
#include "core/installationrecord.h"
#include "core/installationremoval.h"
#include "core/installfolderlock.h"
#include "core/pathintegration.h"
#include "core/paths.h"
#include "core/toolrecord.h"
#include "core/variablestore.h"
#include "core/vendorconfig.h"
#include "packageformat/localdeviceinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace Instora::OrvoCLI {

namespace {

const QString ConfigOption = QStringLiteral("config");

// Folders whose removal would take more than one installation with it: the root, the
// home folder and everything above it, and the top-level folders of the system.
QString refusalFor(const QString &folder)
{
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return QStringLiteral("not an absolute path");
    if (folder == QLatin1String("/"))
        return QStringLiteral("the root folder");
    const QString home = QDir::cleanPath(QDir::homePath());
    if (folder == home || home.startsWith(folder + QLatin1Char('/')))
        return QStringLiteral("the home folder or one above it");
    if (folder.count(QLatin1Char('/')) == 1)
        return QStringLiteral("a top-level system folder");
    return QString();
}

// At most a few paths, with a count of the others.
QStringList someOf(QStringList paths)
{
    constexpr int Shown = 10;
    if (paths.size() > Shown) {
        const qsizetype more = paths.size() - Shown;
        paths = paths.first(Shown);
        paths.append(QStringLiteral("(and %1 more)").arg(more));
    }
    return paths;
}

// A path of the removal as the user reads it, in the installation folder.
QString shownPath(const QString &folder, const QByteArray &relative)
{
    return visibleText(relative == "." ? folder : folder + QLatin1Char('/') + Core::readableName(relative));
}

QStringList shownPaths(const QString &folder, const QList<QByteArray> &paths)
{
    QStringList shown;
    for (const QByteArray &path : paths)
        shown.append(shownPath(folder, path));
    return shown;
}

} // namespace

bool CommandLineInterface::resolveVendorConfigPath()
{
    m_vendorConfigPath.clear();
    if (!m_parser.isSet(ConfigOption))
        return true;
    const QString createOffline = QStringLiteral("create-offline");
    if (m_parser.activeCommand() != createOffline) {
        qCWarning(lcCli) << QStringLiteral("'--%1' is only supported by '%2'.").arg(ConfigOption, createOffline);
        return false;
    }
    const QString value = m_parser.value(ConfigOption);
    if (value.isEmpty()) {
        qCWarning(lcCli) << QStringLiteral("'--%1' requires a file name.").arg(ConfigOption);
        return false;
    }
    const QString path = QFileInfo(value).absoluteFilePath();
    QStringList warnings;
    if (Core::VendorConfig::fromFile(path, Core::VendorConfig::Strict, &warnings)) {
        m_vendorConfigPath = path;
        return true;
    }
    qCWarning(lcCli).noquote() << QStringLiteral("Cannot use vendor configuration '") + QDir::toNativeSeparators(path)
            + QStringLiteral("':");
    for (const QString &warning : std::as_const(warnings))
        qCWarning(lcCli).noquote() << QStringLiteral("  ") + warning;
    return false;
}

void CommandLineInterface::install()
{
    const QString folderOption = QStringLiteral("install-folder");
    if (m_parser.isSet(folderOption)) {
        if (!m_settings->setInstallationPath(m_parser.value(folderOption))) {
            if (!isCancelled())
                qCWarning(lcCli) << "Cannot set installation path:" << m_settings->lastError().message();
            exit(1);
            return;
        }
        if (exitCode())
            return;
        // Stored above for the commands that follow (remove-installation, an install
        // without the option); this install names it itself, stored or not.
        warnIfNotRemembered("the installation folder");
        m_requestFolder = m_parser.value(folderOption);
    }
    fetchRequirementsAndInstall(m_packageReferences);
}

void CommandLineInterface::remove()
{
    addConnectionsAndParent(m_packages->remove(m_packageReferences, {}));
}

void CommandLineInterface::update()
{
    if (m_arguments.isEmpty())
        qCInfo(lcCli) << "Updating all packages as no specific packages were specified";
    addConnectionsAndParent(m_packages->update(m_packageReferences, {}));
}

void CommandLineInterface::createOffline()
{
    Client::PackageRequestOptions options;
    options.setVendorConfigPath(m_vendorConfigPath);
    addConnectionsAndParent(m_packages->createOffline(m_packageReferences, options));
}

void CommandLineInterface::removeInstallation()
{
    Storage::SettingsStore shared;
    shared.load(Core::sharedSettingsPath());
    // The folder as the disk resolves it, so that the lock, the records of every spelling
    // of it and what the installations wrote there are found.
    const QString folder =
        Core::resolvedPath(shared.value(QStringLiteral("installationPath"), Core::defaultInstallationPath()));
    const QString tools = Core::defaultBinInstallPath();
    const QString quoted = QStringLiteral("\"%1\"").arg(folder);
    const auto end = [this](bool failed) {
        if (failed)
            QTimer::singleShot(0, this, [this] { exit(1); });
        else
            QTimer::singleShot(0, this, &CommandLineInterface::onFinished);
    };
    // A refusal touches nothing: not the folder, the records, the tools or the PATH block.
    const auto refuse = [&](const QString &reason) {
        qCWarning(lcCli).noquote() << "Refusing to remove the installation folder" << quoted
                                   << QStringLiteral("(%1).").arg(reason);
        end(true);
    };
    const auto named = [](const QString &path) { return QStringLiteral("\"%1\"").arg(visibleText(path)); };
    if (const QString refusal = refusalFor(folder); !refusal.isEmpty())
        return refuse(refusal);
    // An installation into the folder holds its lock for its whole run.
    QString unusableLock;
    const std::unique_ptr<Core::LockFile> lock = Core::lockInstallationFolder(folder, &unusableLock);
    if (!lock) {
        return refuse(unusableLock.isEmpty() ? QStringLiteral("an installation into this folder is running")
                                             : QStringLiteral("its lock file cannot be used: %1").arg(unusableLock));
    }
    // Only an installation the journal knows is ours to remove: a folder an aborted
    // install merely named may hold anything. Known as the service knows it when it
    // accepts a folder to install into.
    Storage::LocalDeviceInfo journal;
    journal.setFileName(Core::installationJournalPath());
    const QList<PackageFormat::IPackage *> installation = journal.installationAt(folder);
    if (installation.isEmpty())
        return refuse(QStringLiteral("no installation is recorded there"));
    // Installations never nest: another one inside would lose its files (or its running
    // install its folder).
    if (const Storage::LocalDeviceInfo::Nesting nesting = journal.nestedInstallation(folder);
        nesting.kind == Storage::LocalDeviceInfo::Nesting::Holds) {
        return refuse(QStringLiteral("it holds another installation, %1").arg(named(nesting.other)));
    }

    Core::InstallationRecord record(folder);
    const bool recordsKept = journal.keepsRecords(folder);
    // The tools in the local binary folder that this installation brought; for one made
    // before records were kept, the ones the product brings.
    const QStringList brought = recordsKept || record.exists()
        ? record.tools()
        : QStringList{QStringLiteral("OrvoSoftwareManagementService"), QStringLiteral("orvocli")};
    const QFileInfo folderInfo(folder);
    if (folderInfo.isDir() && !folderInfo.isSymLink()) {
        // What the installations provably wrote; nothing else is deleted. Evidence that is
        // missing or damaged deletes nothing.
        QString error;
        std::optional<Core::RemovalEvidence> evidence;
        if (recordsKept) {
            evidence = record.evidence(&error);
            if (!evidence) {
                return refuse(QStringLiteral("the record of what its installations wrote cannot be used: %1")
                                  .arg(error));
            }
        } else {
            // Installed by an earlier build: what the records it kept say its installs
            // unpacked, and the package folders the journal names, once they are empty.
            evidence.emplace();
            if (record.exists()) {
                std::optional<Core::RemovalEvidence> kept = record.evidence(&error);
                if (!kept) {
                    return refuse(QStringLiteral("the record of what its installations wrote cannot be used: %1")
                                      .arg(error));
                }
                evidence = std::move(kept);
            }
            QStringList ids;
            for (const PackageFormat::IPackage *product : installation) {
                for (const PackageFormat::IPackage *package : product->childPackages())
                    ids.append(package->id());
            }
            const QByteArray prefix = QFile::encodeName(folder) + '/';
            for (const QString &path : Core::earlierExtractionRecords(folder, ids))
                evidence->written.insert(Core::nameOnDisk(path).mid(prefix.size()));
            if (evidence->written.isEmpty() && !evidence->presentBeforeInterruptedRun) {
                const std::optional<Core::FolderEntries> entries = Core::walkFolder(folder, &error);
                qCWarning(lcCli).noquote()
                    << QStringLiteral("Keeping the installation at %1: no record says what its installations wrote "
                                      "there; it stays recorded, with:")
                           .arg(quoted);
                QList<QByteArray> paths;
                if (entries) {
                    for (const Core::FolderEntry &entry : *entries)
                        paths.append(entry.path);
                }
                for (const QString &entry : someOf(shownPaths(folder, paths)))
                    qCWarning(lcCli).noquote() << QStringLiteral("  ") + entry;
                return end(true);
            }
            for (const PackageFormat::IPackage *product : installation) {
                for (const PackageFormat::IPackage *package : product->childPackages()) {
                    const QByteArray area = QFile::encodeName(Core::resolvedPath(package->installPath()));
                    if (area.startsWith(prefix))
                        evidence->written.insert(area.mid(prefix.size()));
                }
            }
        }
        qCInfo(lcCli) << "Removing installation folder:" << folder;
        if (evidence->presentBeforeInterruptedRun) {
            qCWarning(lcCli).noquote()
                << QStringLiteral("An installation into %1 was interrupted: what it wrote is removed too.").arg(quoted);
        }
        const Core::RemovalOutcome left = Core::removeWrittenEntries(folder, *evidence);
        if (!left.kept.isEmpty()) {
            qCWarning(lcCli).noquote() << QStringLiteral("Keeping what no installation wrote in %1; the folder stays:")
                                              .arg(quoted);
            for (const QString &entry : someOf(shownPaths(folder, left.kept)))
                qCWarning(lcCli).noquote() << QStringLiteral("  ") + entry;
        }
        if (!left.changed.isEmpty()) {
            qCWarning(lcCli).noquote()
                << QStringLiteral("Keeping files changed since they were installed in %1; the folder stays:")
                       .arg(quoted);
            for (const QString &entry : someOf(shownPaths(folder, left.changed)))
                qCWarning(lcCli).noquote() << QStringLiteral("  ") + entry;
        }
        if (!left.complete()) {
            qCWarning(lcCli).noquote() << QStringLiteral("Cannot remove everything the installation wrote in %1; it "
                                                         "stays recorded as the installation:")
                                              .arg(quoted);
            QStringList failures;
            for (const auto &failure : left.failed)
                failures.append(shownPath(folder, failure.first) + QStringLiteral(" (%1)").arg(failure.second));
            for (const QString &entry : someOf(failures))
                qCWarning(lcCli).noquote() << QStringLiteral("  ") + entry;
            return end(true);
        }
    } else {
        qCInfo(lcCli) << "Installation folder not found, skipping:" << folder;
    }
    bool failed = false;
    QString error;
    if (!journal.removeInstallationRoot(folder, error)) {
        qCWarning(lcCli).noquote() << "Cannot remove the installation's records from the journal:" << error;
        return end(true);
    }
    if (!record.remove(&error))
        qCWarning(lcCli).noquote() << "Cannot remove the record of what the installation wrote:" << error;

    // A tool no run of the product put there is not the product's to delete.
    if (brought.isEmpty())
        return end(false);
    // The tools and their PATH block serve every installation that brought them.
    QStringList users;
    for (const QString &root : journal.installationRoots()) {
        Core::InstallationRecord other(root);
        // One made by a version that kept no record may have brought them too.
        if (other.exists() && other.tools().isEmpty())
            continue;
        users.append(named(root));
        // The tools are one set: the last installation that uses them takes them along.
        if (other.exists() && !other.addTools(brought, &error))
            qCWarning(lcCli).noquote() << "Cannot record that" << named(root) << "uses the tools:" << error;
    }
    if (!users.isEmpty()) {
        qCInfo(lcCli).noquote() << QStringLiteral("Keeping the tools in %1 and their PATH block: the installation at %2 "
                                                  "still uses them.")
                                       .arg(named(tools), users.join(QStringLiteral(", ")));
        return end(false);
    }
    if (!Core::removeDirectoryFromPath(tools, &error)) {
        qCWarning(lcCli) << "Cannot remove" << tools << "from PATH:" << error;
        failed = true;
    }
    for (const QString &entry : brought) {
        const Core::RecordedTool tool = Core::RecordedTool::fromEntry(entry);
        const QString path = tools + QLatin1Char('/') + tool.name;
        if (!Core::isPlainFileName(tool.name) || (!QFileInfo(path).isSymLink() && !QFileInfo::exists(path)))
            continue;
        // A tool is the installation's only while its bytes are those it put there.
        if (!Core::isRecordedTool(path, tool)) {
            qCWarning(lcCli).noquote()
                << QStringLiteral("Keeping %1: it is not the tool the installation put there.").arg(named(path));
            continue;
        }
        qCInfo(lcCli) << "Removing binary:" << path;
        bool removed = false;
        for (int attempt = 0; attempt < 3 && !removed; ++attempt) {
            removed = QFile::remove(path);
            if (!removed)
                QThread::msleep(500);
        }
        if (!removed) {
            qCWarning(lcCli) << "Cannot to remove:" << path;
            failed = true;
        }
    }
    end(failed);
}

} // namespace Instora::OrvoCLI
