#pragma once

#include "client/error.h"
#include "core/vendorconfig.h"

namespace Instora::OrvoCLI {

// The identity both front ends present to the service, taken from the installer's
// branding: the vendor as author ("unknown" when none is configured), the product as
// name, and its version or the given fallback.
Client::ClientInfo clientInfoFromVendorConfig(const Core::VendorConfig &config, const QString &userAgent,
                                              const QString &fallbackVersion);

} // namespace Instora::OrvoCLI
