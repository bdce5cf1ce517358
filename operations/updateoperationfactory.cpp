/*
 * Keeps one factory for the whole process and registers the three operation kinds under the names
 * that packages use to ask for them.
 */
#include "operations/updateoperationfactory.h"

#include "operations/executeoperation.h"
#include "operations/extractarchiveoperation.h"
#include "operations/replaceoperation.h"

namespace Instora::Operations {

UpdateOperationFactory &UpdateOperationFactory::instance()
{
    // Built on the first call, so it exists whenever another file's code asks for it.
    static UpdateOperationFactory factory;
    return factory;
}

UpdateOperationFactory::UpdateOperationFactory() = default;
UpdateOperationFactory::~UpdateOperationFactory() = default;

void registerOperations(UpdateOperationFactory &factory)
{
    factory.registerType<ExecuteOperation>(QStringLiteral("Execute"));
    factory.registerType<ExtractArchiveOperation>(QStringLiteral("Extract"));
    factory.registerType<ReplaceOperation>(QStringLiteral("Replace"));
}

} // namespace Instora::Operations
