#pragma once

#include "cli/commandlineinterface.h"
#include "core/vendorconfig.h"

// The offline installer's command line: connects to the in-process service and runs
// "install" (every package of the payload) and the three telemetry-consent commands.
// "version" and "help" are answered by main before it exists.
class OfflineCommandLineInterface : public Instora::OrvoCLI::CommandLineInterface
{
public:
    // An empty socket name keeps the session's default socket.
    OfflineCommandLineInterface(const Instora::OrvoCLI::CommandParser &parser,
                                const Instora::Client::ClientInfo &clientInfo, const QString &socketName,
                                Instora::Core::VendorConfig vendorConfig);

    int run() override;

protected:
    // Stores the chosen folder: only an install whose licences were accepted names one.
    bool beforeInstallRequest() override;
    // The offline installer's service is its own.
    bool serviceInThisProcess() const override { return true; }

private:
    int prepareInstall();

    QString m_installFolder; // chosen by prepareInstall, stored by beforeInstallRequest

    Instora::Core::VendorConfig m_vendorConfig;
};
