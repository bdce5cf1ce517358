#pragma once

#include "packageformat/ipackage.h"

#include <QString>

#include <functional>

namespace Instora::Service {

// The step that failed.
enum class FailureType {
    DownloadFailure = 0,
    InstallFailure = 1,
    RemoveFailure = 2,
};

// What the scheduler does with a failed task. Any value other than Retry and Skip
// aborts the run.
enum class FailureDecision {
    Retry = 0, // the task goes back to Pending
    Skip = 1,  // the task counts as complete for its layer
    Abort = 2, // the whole run ends
};

struct FailureContext
{
    PackageFormat::IPackage *package = nullptr;
    FailureType type = FailureType::DownloadFailure;
    QString message;  // the executor's text for the failed step
    int attempts = 0; // failures of the task including this one
};

// Asked by the scheduler after every failed task. Implementations inherit QObject first.
class IFailureHandler
{
public:
    using DecisionCallback = std::function<void(FailureDecision decision)>;

    virtual ~IFailureHandler() = default;

    // Must call the callback exactly once, at once or later, on the scheduler's thread;
    // until then the scheduler hands no further work to the executor.
    virtual void queryFailureDecision(const FailureContext &context, DecisionCallback decide) = 0;
};

} // namespace Instora::Service
