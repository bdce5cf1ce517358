#pragma once

// Addresses the wizard's pages open, fixed when the program is configured.

#include <QObject>
#include <QString>

namespace Instora::App {

class WizardLinks : public QObject
{
    Q_OBJECT
    // The maker's telemetry statement behind the login page's "Learn more".
    Q_PROPERTY(QString telemetryStatementUrl READ telemetryStatementUrl CONSTANT)

public:
    using QObject::QObject;

    static QString telemetryStatementUrl();
};

} // namespace Instora::App
