#pragma once

#include <QLoggingCategory>

namespace Instora {
// "orvo.installer.auth": sign-in, renewal and the token store.
Q_DECLARE_LOGGING_CATEGORY(lcAuth)
} // namespace Instora
