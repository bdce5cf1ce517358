/*
 * Gives the wizard its telemetry statement address, a string literal compiled in.
 */
#include "app/wizardlinks.h"

namespace Instora::App {

QString WizardLinks::telemetryStatementUrl()
{
    return QStringLiteral(INSTORA_TELEMETRY_STATEMENT_URL);
}

} // namespace Instora::App
