import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.Slider {
    id: control

    enum Size {
        Small,
        Large
    }

    property int size: Slider.Size.Large
    readonly property int trackHeight: size === Slider.Size.Small ? 4 : 6
    readonly property int thumbSize: size === Slider.Size.Small ? 12 : 16

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitHandleWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitHandleHeight + topPadding + bottomPadding)

    padding: 6

    handle: Rectangle {
        objectName: "handle"
        x: control.leftPadding + (control.horizontal ? control.visualPosition * (control.availableWidth - width)
                                                     : (control.availableWidth - width) / 2)
        y: control.topPadding + (control.horizontal ? (control.availableHeight - height) / 2
                                                    : control.visualPosition * (control.availableHeight - height))
        implicitWidth: control.thumbSize
        implicitHeight: control.thumbSize
        radius: width / 2
        border.width: 0
        color: !control.enabled ? ThemeManager.colors.foreground.muted
               : control.pressed ? ThemeManager.colors.primary.subtle
               : control.hovered ? ThemeManager.colors.primary.muted
               : ThemeManager.colors.primary.defaultColor
        scale: !control.enabled ? 1.0 : control.pressed ? 1.1 : control.hovered ? 1.05 : 1.0
        Behavior on scale { NumberAnimation { duration: 100; easing.type: Easing.OutQuad } }
    }

    background: Rectangle {
        objectName: "track"
        x: control.leftPadding + (control.horizontal ? 0 : (control.availableWidth - width) / 2)
        y: control.topPadding + (control.horizontal ? (control.availableHeight - height) / 2 : 0)
        implicitWidth: control.horizontal ? 200 : control.trackHeight
        implicitHeight: control.horizontal ? control.trackHeight : 200
        width: control.horizontal ? control.availableWidth : implicitWidth
        height: control.horizontal ? implicitHeight : control.availableHeight
        radius: RadiusTokens.button
        color: control.enabled ? ThemeManager.colors.foreground.defaultColor
                               : ThemeManager.colors.foreground.subtle
        scale: control.horizontal && control.mirrored ? -1 : 1

        Rectangle {
            objectName: "fill"
            y: control.horizontal ? 0 : control.visualPosition * parent.height
            width: control.horizontal ? control.position * parent.width : parent.width
            height: control.horizontal ? parent.height : control.position * parent.height
            radius: RadiusTokens.button
            color: control.enabled ? ThemeManager.colors.primary.defaultColor
                                   : ThemeManager.colors.foreground.muted
        }
    }
}
