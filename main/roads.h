#pragma once

// The two front ends main hands over to. Each road lives in its own file, together with
// the platform choice it makes before the application object exists.

#include <QString>

QT_BEGIN_NAMESPACE
class QObject;
QT_END_NAMESPACE

#include <optional>
#include <vector>

namespace Instora {
namespace Core {
class VendorConfig;
}
namespace OrvoCLI {
class CommandParser;
}
namespace Service {
class ServiceManager;
}
} // namespace Instora

namespace Instora::Main {

// What a front end is given once the in-process service serves: `socketName` is the
// name its session connects by (the service of this process). Everything belongs to
// main and outlives the front end.
struct FrontEnd
{
    OrvoCLI::CommandParser &parser;
    const QString &socketName;
    Service::ServiceManager &service;
    const Core::VendorConfig &vendorConfig;
};

// Before the application object exists: `arguments` is the argument vector (program
// path first) the object will be made from; a road may add its platform's arguments.
// A value ends the run at once with that exit code.
std::optional<int> prepareWizardRoad(std::vector<char *> &arguments);
std::optional<int> prepareCommandLineRoad(std::vector<char *> &arguments);

// After the application object exists and before the lock and the payload: a value ends
// the run at once with that exit code (no display for the wizard).
std::optional<int> checkWizardDisplay();

// On the wizard road with a display: shows `text` in a small window titled `title` and
// returns once it is closed, or a termination signal has come. Without a display (the
// text is in the log then), or after such a signal, it does nothing.
void showWizardMessage(const QString &text, const QString &title);

// The front end itself; its result is the process's exit code.
int runWizardRoad(const FrontEnd &frontEnd);
int runCommandLineRoad(const FrontEnd &frontEnd);

} // namespace Instora::Main
