#pragma once

#include <QMetaType>
#include <QString>

namespace MercleTracker {

// One named datum attached to an event (text or number).
template<typename T>
struct ContextData
{
    QString key;
    T value;
};

// A position or a size.
struct EventCoordinates
{
    qint32 x = 0;
    qint32 y = 0;
};

} // namespace MercleTracker
