import QtQuick

// The licence texts and their acceptance box. For now an empty area.
Item {
    id: root

    property var licenses: []
    property bool accepted: false
}
