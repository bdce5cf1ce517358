import QtQuick
import QtQuick.Layouts
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// A status card: icon, title, optional body, a main action, an optional line of links
// and an optional secondary action. It only reports what the user did.
Rectangle {
    id: root

    property string kind: "warning"
    property string title: ""
    property string body: ""
    property string linkMarkup: ""
    property string linkObjectName: ""
    property string actionText: ""
    property string actionObjectName: ""
    property string secondaryActionText: ""
    property string secondaryActionObjectName: ""

    signal actionTriggered()
    signal secondaryActionTriggered()
    signal linkTriggered(string link)

    // The main action takes the keyboard focus with its ring: the user sees what Return
    // presses.
    function focusAction() {
        Keyboard.showFocus(actionButton)
    }

    implicitHeight: column.implicitHeight + 2 * SpacingTokens.xxl
    color: ThemeManager.colors.background.muted
    radius: RadiusTokens.s
    border.width: 1
    border.color: ThemeManager.colors.stroke.subtle

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: SpacingTokens.xxl
        spacing: SpacingTokens.l

        StatusIcon {
            objectName: "cardIcon"
            Layout.alignment: Qt.AlignHCenter
            kind: root.kind
            size: 44
        }

        Text {
            objectName: "cardTitle"
            Layout.fillWidth: true
            text: root.title
            textFormat: Text.PlainText
            color: ThemeManager.colors.text.defaultColor
            font.pixelSize: 15
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Text {
            objectName: "cardBody"
            Layout.fillWidth: true
            visible: root.body !== ""
            // The body may carry text from the network or the service: never markup.
            text: root.body
            textFormat: Text.PlainText
            color: ThemeManager.colors.text.muted
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        DS.Button {
            id: actionButton
            objectName: root.actionObjectName
            Layout.fillWidth: true
            Layout.topMargin: SpacingTokens.xs
            text: root.actionText
            variant: DS.Button.Variant.Primary
            size: DS.Button.Size.Large
            onClicked: root.actionTriggered()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }

        LinkText {
            objectName: root.linkObjectName
            // Its own width, not the column's (see LinkText).
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            visible: root.linkMarkup !== ""
            text: root.linkMarkup
            onLinkActivated: (link) => root.linkTriggered(link)
        }

        DS.Button {
            objectName: root.secondaryActionObjectName
            Layout.alignment: Qt.AlignHCenter
            visible: root.secondaryActionText !== ""
            text: root.secondaryActionText
            variant: DS.Button.Variant.Secondary
            onClicked: root.secondaryActionTriggered()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
    }
}
