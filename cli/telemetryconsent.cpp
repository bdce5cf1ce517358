// The telemetry consent steps of the command line: the flags of "install" and the
// commands "accept-telemetry", "disable-telemetry" and "telemetry-status". The consent
// lives only in the service's settings.

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "cli/interruption_p.h"
#include "client/settings.h"

namespace Instora::OrvoCLI {

bool CommandLineInterface::applyTelemetryConsentFlags()
{
    const bool accept = m_parser.isSet(QStringLiteral("accept-telemetry"));
    const bool disable = m_parser.isSet(QStringLiteral("disable-telemetry"));
    if (accept && disable) {
        qCWarning(lcCli) << "Cannot pass both --accept-telemetry and --disable-telemetry";
        return false;
    }
    if (!accept && !disable)
        return true;
    if (m_settings->setTelemetryEnabled(accept)) {
        // The install goes on with the choice; only its later runs ask again.
        warnIfNotRemembered("the telemetry choice");
        return true;
    }
    if (!isCancelled())
        qCWarning(lcCli) << "Cannot set telemetry consent:" << m_settings->lastError().message();
    return false;
}

bool CommandLineInterface::telemetryConsentIsSet()
{
    if (m_settings->isTelemetryConsentSet())
        return true;
    if (isCancelled())
        return false;
    qCInfo(lcCli).noquote()
        << "Please choose whether to allow tracking of pseudonymous usage data before continuing:\n"
           "  orvocli accept-telemetry   Enable tracking of pseudonymous usage data\n"
           "  orvocli disable-telemetry  Disable tracking of pseudonymous usage data";
    return false;
}

void CommandLineInterface::acceptTelemetry()
{
    changeTelemetry(true);
}

void CommandLineInterface::disableTelemetry()
{
    changeTelemetry(false);
}

void CommandLineInterface::changeTelemetry(bool enabled)
{
    // Once sent, the change is the service's: an interruption meanwhile cannot undo it, so
    // it waits for the answer, and a stored change is reported as done, not as cancelled.
    m_interruptionDeferred = true;
    const bool stored = m_settings->setTelemetryEnabled(enabled);
    m_interruptionDeferred = false;
    if (!stored) {
        // The settings failure has ended the run; an interruption adds nothing to it.
        takeInterruptionFlag();
        return;
    }
    // Storing the choice is all the command does: a choice that holds only while the
    // service runs is no change.
    if (const QString reason = m_settings->unsavedReason(); !reason.isEmpty()) {
        takeInterruptionFlag();
        if (!isCancelled())
            qCWarning(lcCli) << "Settings error:" << reason;
        exit(1);
        return;
    }
    takeInterruptionFlag();
    qCInfo(lcCli) << (enabled ? "Tracking of pseudonymous usage data enabled."
                              : "Tracking of pseudonymous usage data disabled.");
    exit(0);
}

void CommandLineInterface::telemetryStatus()
{
    const bool enabled = m_settings->telemetryEnabled();
    // An interruption during the read has ended the run with "Cancelled." alone.
    if (isCancelled())
        return;
    if (m_settings->lastError().code() == ClientIPC::ErrorCode::None) {
        qCInfo(lcCli) << (enabled ? "Tracking of pseudonymous usage data is enabled."
                                  : "Tracking of pseudonymous usage data is disabled.");
        exit(0);
        return;
    }
    // The settings error has been said and has ended the run with 1: the state is unknown,
    // which is not the same as undecided.
    if (!isCancelled())
        qCInfo(lcCli) << "Whether tracking of pseudonymous usage data is enabled cannot be read.";
}

} // namespace Instora::OrvoCLI
