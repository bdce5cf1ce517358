// The commands that change what is installed, and "remove-installation".

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "client/packages.h"
#include "client/settings.h"
#include "core/error.h"
#include "cli/terminalio.h"
#include "core/fileutils.h"
#include "core/installfolderlock.h"
#include "core/pathintegration.h"
#include "core/paths.h"
#include "core/variablestore.h"
#include "core/vendorconfig.h"
#include "packageformat/localdeviceinfo.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>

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

// What is left of a folder a removal could not take whole, as paths below it: the
// entries that are not folders, else the folders (the innermost ones); at most a few,
// with a count of the others. Empty when the folder is gone.
QStringList entriesLeft(const QString &folder)
{
    constexpr int Shown = 10;
    const QFileInfo top(folder);
    if (!top.exists() && !top.isSymLink())
        return {};
    QStringList files;
    QStringList folders;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        (entry.isDir() && !entry.isSymLink() ? folders : files).append(entry.filePath());
    }
    std::reverse(folders.begin(), folders.end());
    QStringList left = files.isEmpty() ? folders : files;
    if (left.isEmpty())
        left.append(folder);
    if (left.size() > Shown) {
        const qsizetype more = left.size() - Shown;
        left = left.first(Shown);
        left.append(QStringLiteral("(and %1 more)").arg(more));
    }
    return left;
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
    // The folder as the service took it: resolved on the disk, so that the lock and the
    // records of every spelling of it are found.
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
    if (const QString refusal = refusalFor(folder); !refusal.isEmpty())
        return refuse(refusal);
    // An installation into the folder holds its lock for its whole run.
    QString unusableLock;
    const std::unique_ptr<Core::LockFile> lock = Core::lockInstallationFolder(folder, &unusableLock);
    if (!lock) {
        return refuse(unusableLock.isEmpty() ? QStringLiteral("an installation into this folder is running")
                                             : QStringLiteral("its lock file cannot be used: %1").arg(unusableLock));
    }
    // Only a folder the journal records as an installation root is ours to delete: a
    // folder an aborted install merely named may hold anything.
    Storage::LocalDeviceInfo journal;
    journal.setFileName(Core::installationJournalPath());
    if (journal.knownInstallation(folder) != Storage::LocalDeviceInfo::KnownInstallation::RecordedRoot)
        return refuse(QStringLiteral("no installation is recorded there"));

    if (QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink()) {
        qCInfo(lcCli) << "Removing installation folder:" << folder;
        Core::removeDirectory(folder, true);
        const QStringList left = entriesLeft(folder);
        if (!left.isEmpty()) {
            qCWarning(lcCli).noquote() << QStringLiteral("Cannot remove the installation folder %1 whole; what is "
                                                         "left stays recorded as the installation:")
                                              .arg(quoted);
            for (const QString &entry : left)
                qCWarning(lcCli).noquote() << QStringLiteral("  ") + visibleText(entry);
            return end(true);
        }
    } else {
        qCInfo(lcCli) << "Installation folder not found, skipping:" << folder;
    }
    bool failed = false;
    QString error;
    if (!journal.removeInstallationRoot(folder, error)) {
        qCWarning(lcCli).noquote() << "Cannot remove the installation's records from the journal:" << error;
        failed = true;
    }
    if (!Core::removeDirectoryFromPath(tools, &error)) {
        qCWarning(lcCli) << "Cannot remove" << tools << "from PATH:" << error;
        failed = true;
    }
    for (const char *name : {"OrvoSoftwareManagementService", "orvocli"}) {
        const QString path = tools + QLatin1Char('/') + QLatin1String(name);
        if (!QFileInfo(path).isSymLink() && !QFileInfo::exists(path))
            continue;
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
