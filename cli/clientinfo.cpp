/*
 * Builds the client identity from the vendor configuration, replacing an empty vendor or version
 * while passing the user agent and product name on unchanged.
 */
#include "cli/clientinfo.h"

namespace Instora::OrvoCLI {

Client::ClientInfo clientInfoFromVendorConfig(const Core::VendorConfig &config, const QString &userAgent,
                                              const QString &fallbackVersion)
{
    Client::ClientInfo info;
    info.setUserAgent(userAgent);
    const QString vendor = config.vendorName();
    info.setAuthor(vendor.isEmpty() ? QStringLiteral("unknown") : vendor);
    info.setName(config.productName());
    const QString version = config.productVersion();
    // The configured version wins; the fallback counts only when it is empty.
    info.setVersion(version.isEmpty() ? fallbackVersion : version);
    return info;
}

} // namespace Instora::OrvoCLI
