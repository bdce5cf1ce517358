#include "client/servicepath_p.h"

#include "core/paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace Instora::Client {

QString serviceExecutableIn(const QString &directory)
{
    return directory + QLatin1Char('/') + scServiceExecutable;
}

QString defaultServiceExecutablePath()
{
    const QSettings settings(Core::sharedSettingsPath(), QSettings::IniFormat);
    const QString installed = settings.value(QStringLiteral("serviceInstallPath")).toString();
    if (!installed.isEmpty()) {
        const QString candidate = serviceExecutableIn(installed);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return serviceExecutableIn(QCoreApplication::applicationDirPath());
}

} // namespace Instora::Client
