import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

// A short styled text with one link that the keyboard reaches as well as the mouse: Tab
// gives it the focus, shown by a ring, and Return (or the keypad's Enter) or Space follows
// the link as a click on
// it does. The text is markup the wizard writes, never text from outside.
T.Control {
    id: control

    property string text: ""
    property color color: ThemeManager.colors.text.muted
    property color linkColor: ThemeManager.colors.text.defaultColor
    property int pixelSize: 12
    property int horizontalAlignment: Text.AlignHCenter
    // The address of the first link in the text: what a key follows.
    readonly property string link: {
        const found = /<a\s+href="([^"]*)"/.exec(control.text)
        return found ? found[1] : ""
    }

    signal linkActivated(string link)

    // Its own width, not its column's: a wider styled text keeps a link's clickable area
    // where the text would sit without centring, so a caller aligns it in its layout.
    implicitWidth: label.implicitWidth + leftPadding + rightPadding
    implicitHeight: label.implicitHeight + topPadding + bottomPadding
    padding: 0
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Link
    Accessible.name: label.text.replace(/<[^>]*>/g, "")

    Keys.onPressed: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                && control.link !== "") {
            event.accepted = true
            control.linkActivated(control.link)
        }
    }

    contentItem: Text {
        id: label
        text: control.text
        textFormat: Text.StyledText
        color: control.color
        linkColor: control.linkColor
        font.pixelSize: control.pixelSize
        horizontalAlignment: control.horizontalAlignment
        wrapMode: Text.WordWrap
        onLinkActivated: (link) => control.linkActivated(link)

        HoverHandler {
            cursorShape: label.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }

    // Keyboard focus only, drawn just outside the text.
    background: Rectangle {
        objectName: "focusRing"
        x: -3
        y: -2
        width: control.width + 6
        height: control.height + 4
        radius: RadiusTokens.s
        color: "transparent"
        border.width: 2
        border.color: ThemeManager.colors.primary.defaultColor
        visible: control.visualFocus
    }
}
