#include "client/servicepath_p.h"

#include "core/paths.h"
#include "core/variablestore.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace Instora::Client {

QString serviceExecutableIn(const QString &directory)
{
    return directory + QLatin1Char('/') + scServiceExecutable;
}

QString defaultServiceExecutablePath()
{
    // Read as every kept file is: a FIFO or a device in its place must not hang us.
    Storage::SettingsStore settings;
    settings.load(Core::sharedSettingsPath());
    const QString installed = settings.value(QStringLiteral("serviceInstallPath"));
    if (!installed.isEmpty()) {
        const QString candidate = serviceExecutableIn(installed);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return serviceExecutableIn(QCoreApplication::applicationDirPath());
}

} // namespace Instora::Client
