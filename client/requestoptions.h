#pragma once

#include "client/requirements.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace Instora::Client {

// What tunes one package call: a time limit sent with queries (0 or less sends none),
// licence answers and a vendor configuration sent with commands.
class PackageRequestOptions
{
    Q_GADGET
    Q_PROPERTY(int timeoutMs READ timeoutMs WRITE setTimeoutMs)
    Q_PROPERTY(QString vendorConfigPath READ vendorConfigPath WRITE setVendorConfigPath)
public:
    int timeoutMs() const { return m_timeoutMs; }
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    QString vendorConfigPath() const { return m_vendorConfigPath; }
    void setVendorConfigPath(const QString &path) { m_vendorConfigPath = path; }

    QList<LicenseAnswer> licenseAnswers;

private:
    int m_timeoutMs = 0;
    QString m_vendorConfigPath;
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::PackageRequestOptions)
