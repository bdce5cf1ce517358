import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.RadioButton {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    padding: 6
    spacing: 8

    indicator: Rectangle {
        objectName: "indicator"
        implicitWidth: 16
        implicitHeight: 16
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding
                                            : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: width / 2
        color: "transparent"
        border.width: 1
        border.color: !control.enabled ? ThemeManager.colors.stroke.subtle
                      : control.hovered ? ThemeManager.colors.stroke.strong
                      : control.checked ? ThemeManager.colors.stroke.muted
                      : ThemeManager.colors.stroke.subtle
        Behavior on border.color { ColorAnimation { duration: 150 } }

        Rectangle {
            objectName: "dot"
            width: 10
            height: 10
            radius: 5
            anchors.centerIn: parent
            visible: control.checked
            color: control.enabled ? ThemeManager.colors.primary.defaultColor
                                   : ThemeManager.colors.stroke.subtle
            Behavior on color { ColorAnimation { duration: 150 } }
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
