#pragma once

#include <QString>

namespace Instora::Client {

// The service executable's file name.
inline const QString scServiceExecutable = QStringLiteral("OrvoSoftwareManagementService");

// The directory, "/" and the service executable's file name.
QString serviceExecutableIn(const QString &directory);

// The service executable in the folder the shared settings name under
// "serviceInstallPath" when it exists there, else the one beside the running program
// (whether or not it exists).
QString defaultServiceExecutablePath();

} // namespace Instora::Client
