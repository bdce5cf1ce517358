/*
 * Defines the tracker's five log categories; by default four pass warnings and above, the event
 * filter's debug messages too.
 */
#include "telemetry/mercletracker/merclelogging.h"

Q_LOGGING_CATEGORY(lcMercle, "orvo.mercle", QtWarningMsg)
Q_LOGGING_CATEGORY(lcMercleConfig, "orvo.mercle.config", QtWarningMsg)
Q_LOGGING_CATEGORY(lcMercleEvents, "orvo.mercle.events", QtWarningMsg)
Q_LOGGING_CATEGORY(lcMercleStorage, "orvo.mercle.storage", QtWarningMsg)
Q_LOGGING_CATEGORY(lcMercleEventFilter, "orvo.mercle.eventfilter", QtDebugMsg)
