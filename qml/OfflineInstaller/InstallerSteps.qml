pragma Singleton
import QtQuick

// The wizard's steps in their order. Pages name their step from here, never by number;
// the number drawn for a step is its index plus one.
QtObject {
    readonly property int location: 0
    readonly property int account: 1
    readonly property int license: 2
    readonly property int install: 3
    readonly property int finish: 4
    readonly property var labels: [qsTr("Location"), qsTr("Account"), qsTr("License"),
                                   qsTr("Install"), qsTr("Finish")]
}
