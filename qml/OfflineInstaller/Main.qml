import QtQuick
import QtQuick.Controls
import OfflineInstaller

// The wizard's window. The pages come with the page flow; until then it is an empty
// window carrying the vendor's title.
ApplicationWindow {
    id: root

    width: 1000
    height: 780
    visible: true
    title: Branding.windowTitle
}
