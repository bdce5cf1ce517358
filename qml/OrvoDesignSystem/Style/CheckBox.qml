import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts

T.CheckBox {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    padding: 0
    spacing: 8
    tristate: false

    readonly property bool _marked: checkState !== Qt.Unchecked

    indicator: Rectangle {
        objectName: "indicator"
        implicitWidth: 16
        implicitHeight: 16
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding
                                            : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: RadiusTokens.button
        color: !control.enabled ? (control._marked ? ThemeManager.colors.foreground.muted : "transparent")
               : control._marked ? (control.hovered ? ThemeManager.colors.primary.muted
                                                    : ThemeManager.colors.primary.defaultColor)
               : "transparent"
        border.width: control._marked ? 0 : 1
        border.color: !control.enabled ? ThemeManager.colors.stroke.subtle
                      : control.hovered ? ThemeManager.colors.stroke.strong
                      : ThemeManager.colors.stroke.muted

        // Keyboard focus only (not after a click), drawn just outside the control.
        Rectangle {
            objectName: "focusRing"
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: ThemeManager.colors.primary.defaultColor
            visible: control.visualFocus
        }

        Text {
            objectName: "checkGlyph"
            anchors.centerIn: parent
            visible: control.checkState === Qt.Checked
            text: FontService.icon("action-check")
            font.family: FontService.iconFont
            font.pixelSize: 16
            color: control.enabled ? ThemeManager.colors.text.onAccent
                                   : ThemeManager.colors.background.defaultColor
        }

        Text {
            objectName: "partialGlyph"
            anchors.centerIn: parent
            visible: control.checkState === Qt.PartiallyChecked
            text: FontService.icon("file-minus")
            font.family: FontService.iconFont
            font.pixelSize: 16
            color: control.enabled ? ThemeManager.colors.text.onAccent
                                   : ThemeManager.colors.background.defaultColor
        }
    }

    contentItem: Text {
        objectName: "label"
        text: control.text
        font: TypographyTokens.body2.font
        color: control.enabled ? ThemeManager.colors.text.defaultColor
                               : ThemeManager.colors.text.subtle
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator && !control.mirrored
                     ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored
                      ? control.indicator.width + control.spacing : 0
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
