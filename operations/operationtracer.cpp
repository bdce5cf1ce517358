/*
 * Writes an operation's state, package, name and arguments to the debug log and closes with "Done"
 * on destruction; for a null operation or the placeholder the base pointer stays null, which
 * silences both.
 */
#include "operations/operationtracer.h"

#include "core/logging.h"
#include "operations/updateoperation.h"

namespace Instora::Operations {

OperationTracer::OperationTracer(UpdateOperation *operation)
{
    // The progress placeholder is not worth a trace.
    if (operation && operation->name() != QLatin1String("MinimumProgress"))
        m_operation = operation;
}

OperationTracer::~OperationTracer()
{
    if (m_operation)
        qCDebug(lcService) << "Done";
}

void OperationTracer::trace(const QString &state)
{
    if (!m_operation)
        return;
    // The three-argument arg() fills all places in one pass, so a "%3" inside a package name stays
    // text.
    qCDebug(lcService).noquote() << QStringLiteral("%1 %2 operation: %3")
                                        .arg(state, m_operation->value(QStringLiteral("package")).toString(),
                                             m_operation->name());
    qCDebug(lcService).noquote() << QStringLiteral("\t- arguments: %1")
                                        .arg(m_operation->arguments().join(QStringLiteral(", ")));
}

} // namespace Instora::Operations
