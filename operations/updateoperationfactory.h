#pragma once

#include "core/genericfactory.h"
#include "operations/updateoperation.h"

namespace Instora::Operations {

// Makes operations by name. Starts empty; the package executor registers the kinds
// (registerOperations) before any operation is made.
class UpdateOperationFactory : public Core::GenericFactory<UpdateOperation, QString>
{
public:
    static UpdateOperationFactory &instance();

    UpdateOperationFactory();
    ~UpdateOperationFactory() override;
};

// Registers "Execute", "Extract" and "Replace" in the factory.
void registerOperations(UpdateOperationFactory &factory = UpdateOperationFactory::instance());

} // namespace Instora::Operations
