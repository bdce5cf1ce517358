#pragma once

#include "client/requirements.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace Instora::Client {

// What tunes one package call: a time limit sent with queries (0 or less sends none),
// licence answers, a vendor configuration and the folder to install into sent with
// commands.
class PackageRequestOptions
{
    Q_GADGET
    Q_PROPERTY(int timeoutMs READ timeoutMs WRITE setTimeoutMs)
    Q_PROPERTY(QString vendorConfigPath READ vendorConfigPath WRITE setVendorConfigPath)
    Q_PROPERTY(QString installationPath READ installationPath WRITE setInstallationPath)
public:
    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    QString vendorConfigPath() const { return m_vendorConfigPath; }
    void setVendorConfigPath(const QString &path) { m_vendorConfigPath = path; }
    // The folder this call installs into, whatever the service's stored setting is by
    // then; empty (the default): the stored one.
    QString installationPath() const { return m_installationPath; }
    void setInstallationPath(const QString &path) { m_installationPath = path; }

    QList<LicenseAnswer> licenseAnswers;

private:
    int m_timeoutMs = 0;
    QString m_vendorConfigPath;
    QString m_installationPath;
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::PackageRequestOptions)
