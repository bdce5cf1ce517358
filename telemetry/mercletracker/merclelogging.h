#pragma once

#include <QLoggingCategory>

// Categories of the tracker library. All but the event filter's show warnings and
// above unless logging rules enable more.
Q_DECLARE_LOGGING_CATEGORY(lcMercle)
Q_DECLARE_LOGGING_CATEGORY(lcMercleConfig)
Q_DECLARE_LOGGING_CATEGORY(lcMercleEvents)
Q_DECLARE_LOGGING_CATEGORY(lcMercleStorage)
Q_DECLARE_LOGGING_CATEGORY(lcMercleEventFilter)
