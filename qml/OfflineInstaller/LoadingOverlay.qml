import QtQuick
import QtQuick.Controls
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller

// Covers an area with a busy indicator and a message while the page waits. It takes
// no input: the user anchors it to the area it covers.
Rectangle {
    id: root

    property string message: qsTr("Loading…")
    property bool active: true

    visible: active
    color: ThemeManager.colors.background.defaultColor

    Column {
        anchors.centerIn: parent
        spacing: SpacingTokens.xxl

        DS.BusyIndicator {
            objectName: "loadingIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            running: root.active
            palette.dark: ThemeManager.colors.primary.defaultColor
        }

        Text {
            objectName: "loadingMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(root.width - 2 * Theme.marginPage, Theme.maxContentWidth)
            text: root.message
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: ThemeManager.colors.text.muted
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
    }
}
