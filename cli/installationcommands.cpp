// The commands that change what is installed, and "remove-installation".

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "client/packages.h"
#include "client/settings.h"
#include "core/error.h"
#include "core/fileutils.h"
#include "core/pathintegration.h"
#include "core/paths.h"
#include "core/variablestore.h"
#include "core/vendorconfig.h"
#include "packageformat/localdeviceinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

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
    const QString folder =
        QDir::cleanPath(shared.value(QStringLiteral("installationPath"), Core::defaultInstallationPath()));
    const QString tools = Core::defaultBinInstallPath();

    // Only a folder the journal records as an installation root is ours to delete: a
    // folder an aborted install merely named may hold anything.
    Storage::LocalDeviceInfo journal;
    journal.setFileName(Core::installationJournalPath());
    if (!journal.isRecordedInstallationRoot(folder)) {
        qCWarning(lcCli).noquote() << "Refusing to remove the installation folder"
                                   << QStringLiteral("\"%1\"").arg(folder)
                                   << "(no installation is recorded there).";
        QTimer::singleShot(0, this, [this] { exit(1); });
        return;
    }

    QString error;
    if (!Core::removeDirectoryFromPath(tools, &error))
        qCWarning(lcCli) << "Cannot remove" << tools << "from PATH:" << error;

    const QString refusal = refusalFor(folder);
    bool removed = false;
    if (!refusal.isEmpty()) {
        qCWarning(lcCli).noquote() << "Refusing to remove the installation folder" << QStringLiteral("\"%1\"").arg(folder)
                                   << QStringLiteral("(%1).").arg(refusal);
    } else if (QFileInfo(folder).isDir()) {
        qCInfo(lcCli) << "Removing installation folder:" << folder;
        try {
            Core::removeDirectory(folder, true);
            removed = true;
        } catch (const Core::Error &failure) {
            qCWarning(lcCli) << failure.message();
        }
    } else {
        qCInfo(lcCli) << "Installation folder not found, skipping:" << folder;
        removed = true;
    }
    if (removed && !journal.removeInstallationRoot(folder, error))
        qCWarning(lcCli).noquote() << "Cannot remove the installation's records from the journal:" << error;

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
        if (!removed)
            qCWarning(lcCli) << "Cannot to remove:" << path;
    }
    QTimer::singleShot(0, this, &CommandLineInterface::onFinished);
}

} // namespace Instora::OrvoCLI
