pragma ComponentBehavior: Bound
import QtQuick
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts

// The header's row of numbered steps: ticks for done steps, a ring around the current
// one, accent connectors up to it. All cells share one pitch, so labels never move the
// circles; the pitch only shrinks to honour maxRowWidth.
Item {
    id: root

    required property int currentStep
    required property var labels
    property int maxRowWidth: -1

    readonly property int ringSize: 36
    readonly property int circleSize: 28
    readonly property int connectorInset: SpacingTokens.l
    readonly property int stepCount: labels ? labels.length : 0
    readonly property int stepWidth: maxRowWidth === -1
                                     ? 96
                                     : Math.max(ringSize + 2 * connectorInset + 8,
                                                Math.min(96, Math.floor(maxRowWidth / stepCount)))
    readonly property real labelBaseline: ringSize + SpacingTokens.gapVertical.xs + labelMetrics.ascent

    implicitWidth: stepWidth * stepCount
    implicitHeight: ringSize + SpacingTokens.gapVertical.xs + TypographyTokens.labelMDefault.lineHeight

    Accessible.role: Accessible.ProgressBar
    Accessible.name: currentStep >= 0 && currentStep < stepCount
                     ? qsTr("Step %1 of %2: %3").arg(currentStep + 1).arg(stepCount).arg(labels[currentStep])
                     : ""

    FontMetrics {
        id: labelMetrics
        font: TypographyTokens.labelMDefault.font
    }

    Item {
        id: row
        objectName: "stepRow"
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.stepWidth * root.stepCount
        height: root.height

        Repeater {
            model: Math.max(0, root.stepCount - 1)
            delegate: Rectangle {
                required property int index
                objectName: "stepConnector" + index
                x: (index + 0.5) * root.stepWidth + root.ringSize / 2 + root.connectorInset
                y: (root.ringSize - 2) / 2
                width: root.stepWidth - root.ringSize - 2 * root.connectorInset
                height: 2
                color: index < root.currentStep ? ThemeManager.colors.primary.defaultColor
                                                : ThemeManager.colors.foreground.subtle
            }
        }

        Repeater {
            model: root.labels
            delegate: Item {
                id: cell
                required property int index
                required property var modelData
                readonly property bool done: index < root.currentStep
                readonly property bool current: index === root.currentStep

                objectName: "stepCell" + index
                x: index * root.stepWidth
                width: root.stepWidth
                height: row.height

                Rectangle {
                    objectName: "ring"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 0
                    width: root.ringSize
                    height: root.ringSize
                    radius: root.ringSize / 2
                    color: "transparent"
                    border.width: 2
                    border.color: ThemeManager.colors.primary.defaultColor
                    visible: cell.current
                }

                Rectangle {
                    objectName: "circle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: (root.ringSize - root.circleSize) / 2
                    width: root.circleSize
                    height: root.circleSize
                    radius: root.circleSize / 2
                    border.width: 1
                    border.color: ThemeManager.colors.stroke.subtle
                    color: cell.done || cell.current ? ThemeManager.colors.primary.defaultColor
                                                     : ThemeManager.colors.foreground.subtle

                    Text {
                        objectName: "number"
                        anchors.centerIn: parent
                        visible: !cell.done
                        text: cell.index + 1
                        font: TypographyTokens.labelMActive.font
                        color: cell.current ? ThemeManager.colors.text.onAccent
                                            : ThemeManager.colors.text.muted
                    }

                    Text {
                        objectName: "tick"
                        anchors.centerIn: parent
                        visible: cell.done
                        text: FontService.icon("action-check")
                        font.family: FontService.iconFont
                        font.pixelSize: 14
                        color: ThemeManager.colors.text.onAccent
                    }
                }

                Text {
                    objectName: "label"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: root.ringSize + SpacingTokens.gapVertical.xs
                    width: root.stepWidth - SpacingTokens.m
                    text: cell.modelData
                    font: cell.current ? TypographyTokens.labelMActive.font
                                       : TypographyTokens.labelMDefault.font
                    color: cell.current ? ThemeManager.colors.text.defaultColor
                                        : ThemeManager.colors.text.muted
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                }
            }
        }
    }
}
