#pragma once

// A self-signed certificate for 127.0.0.1 and localhost, made at run time with the
// openssl tool, for the loopback HTTPS servers of the tests.

#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace Instora::Test {

// A server configuration holding the new certificate and its key (no peer checks);
// nothing when openssl fails, with the reason in `error`. With a host name the
// certificate names that host alone (for tests of a certificate for another host).
std::optional<QSslConfiguration> makeTestTlsConfiguration(QString *error = nullptr,
                                                          const QString &hostName = QString());

} // namespace Instora::Test
