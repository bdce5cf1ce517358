import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.RangeSlider {
    id: control

    enum Size {
        Small,
        Large
    }

    property int size: RangeSlider.Size.Large
    property bool showValues: true
    readonly property int valueLabelsHeight: showValues ? 20 : 0
    readonly property int trackHeight: size === RangeSlider.Size.Small ? 4 : 6
    readonly property int thumbSize: size === RangeSlider.Size.Small ? 12 : 16

    // The room for handles and track: the available height less the value strip.
    readonly property real _trackRoom: availableHeight - valueLabelsHeight

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            first.implicitHandleWidth + leftPadding + rightPadding,
                            second.implicitHandleWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             first.implicitHandleHeight + topPadding + bottomPadding,
                             second.implicitHandleHeight + topPadding + bottomPadding)
                    + (showValues ? valueLabelsHeight : 0)

    padding: 6

    component Thumb: Rectangle {
        required property var node
        x: control.leftPadding + (control.horizontal ? node.visualPosition * (control.availableWidth - width)
                                                     : (control.availableWidth - width) / 2)
        y: control.topPadding + (control.horizontal ? (control._trackRoom - height) / 2
                                                    : node.visualPosition * (control._trackRoom - height))
        implicitWidth: control.thumbSize
        implicitHeight: control.thumbSize
        radius: width / 2
        border.width: 0
        color: !control.enabled ? ThemeManager.colors.foreground.muted
               : node.pressed ? ThemeManager.colors.primary.subtle
               : node.hovered ? ThemeManager.colors.primary.muted
               : ThemeManager.colors.primary.defaultColor
        scale: !control.enabled ? 1.0 : node.pressed ? 1.1 : node.hovered ? 1.05 : 1.0
        Behavior on scale { NumberAnimation { duration: 100; easing.type: Easing.OutQuad } }
    }

    first.handle: Thumb {
        objectName: "firstHandle"
        node: control.first
    }

    second.handle: Thumb {
        objectName: "secondHandle"
        node: control.second
    }

    background: Item {
        implicitWidth: control.horizontal ? 200 : control.trackHeight
        implicitHeight: control.horizontal ? control.trackHeight : 200

        Rectangle {
            objectName: "track"
            x: control.leftPadding + (control.horizontal ? 0 : (control.availableWidth - width) / 2)
            y: control.topPadding + (control.horizontal ? (control._trackRoom - height) / 2 : 0)
            width: control.horizontal ? control.availableWidth : control.trackHeight
            height: control.horizontal ? control.trackHeight : control.availableHeight - control.valueLabelsHeight
            radius: RadiusTokens.button
            color: control.enabled ? ThemeManager.colors.foreground.defaultColor
                                   : ThemeManager.colors.foreground.subtle
            scale: control.horizontal && control.mirrored ? -1 : 1

            Rectangle {
                objectName: "fill"
                x: control.horizontal ? control.first.position * parent.width : 0
                y: control.horizontal ? 0 : control.second.visualPosition * parent.height
                width: control.horizontal ? (control.second.position - control.first.position) * parent.width
                                          : parent.width
                height: control.horizontal ? parent.height
                                           : (control.second.position - control.first.position) * parent.height
                radius: RadiusTokens.button
                color: control.enabled ? ThemeManager.colors.primary.defaultColor
                                       : ThemeManager.colors.foreground.muted
            }
        }

        Item {
            objectName: "valueLabels"
            visible: control.showValues
            x: control.leftPadding
            width: control.width - control.leftPadding - control.rightPadding
            height: control.valueLabelsHeight
            y: control.height - control.bottomPadding - height

            Text {
                objectName: "firstValue"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: Math.round(control.first.value)
                font: TypographyTokens.caption.font
                color: ThemeManager.colors.text.defaultColor
            }

            Text {
                objectName: "secondValue"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: Math.round(control.second.value)
                font: TypographyTokens.caption.font
                color: ThemeManager.colors.text.defaultColor
            }
        }
    }
}
