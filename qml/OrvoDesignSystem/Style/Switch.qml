import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.Switch {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            implicitIndicatorWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    padding: 6
    spacing: 6

    indicator: Item {
        id: indicatorItem
        objectName: "indicator"
        implicitWidth: 48
        implicitHeight: 24
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding
                                            : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            id: track
            objectName: "track"
            anchors.fill: parent
            radius: height / 2
            color: !control.enabled ? ThemeManager.colors.background.subtle
                   : control.checked ? (control.pressed ? ThemeManager.colors.primary.subtle
                                        : control.hovered ? ThemeManager.colors.primary.defaultColor
                                        : ThemeManager.colors.primary.muted)
                   : control.hovered ? ThemeManager.colors.stroke.muted
                   : ThemeManager.colors.foreground.defaultColor
            Behavior on color { ColorAnimation { duration: 150 } }
        }

        Rectangle {
            id: knob
            objectName: "knob"

            // After a release the knob stays stretched for a moment while it travels,
            // then shrinks; pressing again within that time cancels the shrink.
            property bool stretchHeld: false
            readonly property real baseWidth: track.height * 0.75
            readonly property real inset: track.width * 0.0625
            property real targetX: inset + control.visualPosition
                                   * (track.width - baseWidth - 2 * inset)
            Behavior on targetX {
                enabled: !control.down
                SmoothedAnimation { velocity: 150 }
            }

            height: baseWidth
            width: (control.down || stretchHeld) ? baseWidth * 1.5 : baseWidth
            Behavior on width { NumberAnimation { duration: 100; easing.type: Easing.InQuad } }
            radius: height / 2
            y: (track.height - height) / 2
            x: width > baseWidth && control.visualPosition > 0.5 ? targetX - (width - baseWidth)
                                                                  : targetX
            color: control.enabled ? ThemeManager.colors.text.onAccent
                                   : ThemeManager.colors.text.subtle
            Behavior on color { ColorAnimation { duration: 150 } }

            Timer {
                id: stretchTimer
                interval: 250
                onTriggered: knob.stretchHeld = false
            }

            Connections {
                target: control
                function onDownChanged() {
                    if (control.down) {
                        stretchTimer.stop()
                        knob.stretchHeld = false
                    } else {
                        knob.stretchHeld = true
                        stretchTimer.restart()
                    }
                }
            }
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
