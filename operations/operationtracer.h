#pragma once

#include <QString>

namespace Instora::Operations {

class UpdateOperation;

class AbstractOperationTracer
{
public:
    explicit AbstractOperationTracer(UpdateOperation *operation = nullptr) : m_operation(operation) {}
    virtual ~AbstractOperationTracer() = default;
    virtual void trace(const QString &state) = 0;

protected:
    UpdateOperation *m_operation = nullptr;
};

// Logs one step of an operation at debug level in the service category: the state,
// the package and the operation's name, its arguments, and "Done" when the step ends.
class OperationTracer : public AbstractOperationTracer
{
public:
    explicit OperationTracer(UpdateOperation *operation);
    ~OperationTracer() override;
    void trace(const QString &state) override;
};

} // namespace Instora::Operations
