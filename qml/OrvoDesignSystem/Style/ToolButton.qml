import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

// An icon-only square button.
T.ToolButton {
    id: control

    enum Size {
        Small,
        Medium,
        Large
    }

    property string iconText: ""
    property int size: ToolButton.Size.Large
    property bool showBorder: false

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    padding: size === ToolButton.Size.Small ? 2 : size === ToolButton.Size.Medium ? 4 : 8
    spacing: 0

    contentItem: Text {
        objectName: "glyph"
        text: control.iconText
        font.family: "OrvoIcons"
        font.pixelSize: 16
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: control.enabled ? ThemeManager.colors.text.defaultColor
                               : ThemeManager.colors.text.subtle
        Behavior on color { ColorAnimation { duration: 150 } }
    }

    background: Rectangle {
        objectName: "background"
        readonly property int side: control.size === ToolButton.Size.Small ? 20
                                    : control.size === ToolButton.Size.Medium ? 24 : 32
        implicitWidth: side
        implicitHeight: side
        radius: RadiusTokens.button
        color: !control.enabled ? "transparent"
               : (control.pressed || control.checked) ? ThemeManager.colors.foreground.muted
               : control.hovered ? ThemeManager.colors.foreground.subtle
               : "transparent"
        border.width: control.showBorder ? 1 : 0
        border.color: (!control.enabled || !control.showBorder) ? "transparent"
                      : (control.pressed || control.checked) ? ThemeManager.colors.stroke.strong
                      : control.hovered ? ThemeManager.colors.stroke.muted
                      : ThemeManager.colors.stroke.subtle
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
