import QtQuick
import QtQuick.Shapes
import OrvoDesignSystem.Tokens

// An outlined status glyph drawn as strokes on a 48 x 48 grid and scaled to `size`:
// check in a circle (success), exclamation mark in a triangle (warning), cross in a
// circle (error). The outline never gets thinner than 1.75 pixels.
Item {
    id: root

    property string kind: "success"
    property real size: 48

    readonly property color tone: kind === "success" ? ThemeManager.colors.notification.success.defaultColor
                                 : kind === "error" ? ThemeManager.colors.notification.danger.defaultColor
                                 : ThemeManager.colors.notification.alert.defaultColor
    readonly property real strokeWidth: Math.max(2.5, 1.75 * 48 / size)

    implicitWidth: size
    implicitHeight: size

    Item {
        width: 48
        height: 48
        transform: Scale {
            xScale: root.size / 48
            yScale: root.size / 48
        }

        Shape {
            objectName: "circleShape"
            anchors.fill: parent
            antialiasing: true
            visible: root.kind !== "warning"

            ShapePath {
                strokeColor: root.tone
                strokeWidth: root.strokeWidth
                fillColor: "transparent"
                PathAngleArc {
                    centerX: 24
                    centerY: 24
                    radiusX: 21
                    radiusY: 21
                    startAngle: 0
                    sweepAngle: 360
                }
            }

            ShapePath {
                strokeColor: root.tone
                strokeWidth: root.strokeWidth * 1.1
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin
                startX: root.kind === "success" ? 14 : 17
                startY: root.kind === "success" ? 25 : 17
                PathLine {
                    x: root.kind === "success" ? 21 : 31
                    y: root.kind === "success" ? 32 : 31
                }
                PathLine {
                    x: root.kind === "success" ? 34 : 31
                    y: root.kind === "success" ? 17 : 31
                }
            }

            ShapePath {
                strokeColor: root.kind === "error" ? root.tone : "transparent"
                strokeWidth: root.strokeWidth * 1.1
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                startX: 31
                startY: 17
                PathLine {
                    x: 17
                    y: 31
                }
            }
        }

        Shape {
            objectName: "triangleShape"
            anchors.fill: parent
            antialiasing: true
            visible: root.kind === "warning"

            ShapePath {
                strokeColor: root.tone
                strokeWidth: root.strokeWidth
                fillColor: "transparent"
                joinStyle: ShapePath.RoundJoin
                startX: 24
                startY: 6
                PathLine { x: 44; y: 40 }
                PathLine { x: 4; y: 40 }
                PathLine { x: 24; y: 6 }
            }

            ShapePath {
                strokeColor: root.tone
                strokeWidth: root.strokeWidth * 1.1
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                startX: 24
                startY: 17
                PathLine { x: 24; y: 27 }
            }

            ShapePath {
                strokeColor: root.tone
                strokeWidth: root.strokeWidth * 1.4
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                startX: 24
                startY: 33
                PathLine { x: 24; y: 33.1 }
            }
        }
    }
}
