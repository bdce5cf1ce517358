// The wizard road, taken when the program is started without arguments. The window is
// not built yet: the road says so and ends before anything needs a display.

#include "main/roads.h"

#include <cstdio>

namespace Instora::Main {

namespace {

int notBuiltYet()
{
    std::fputs("The installer window is not built yet; run with \"help\".\n", stderr);
    return 1;
}

} // namespace

std::optional<int> prepareWizardRoad(std::vector<char *> &)
{
    return notBuiltYet();
}

// Reached when every argument was one of Qt's own and the application object took
// them all.
int runWizardRoad(const FrontEnd &)
{
    return notBuiltYet();
}

} // namespace Instora::Main
