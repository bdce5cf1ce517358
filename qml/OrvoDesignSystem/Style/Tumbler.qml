import QtQuick
import QtQuick.Controls.impl as Impl
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.Tumbler {
    id: control

    enum Size {
        Small,
        Medium,
        Large
    }

    enum Variant {
        Default,
        Stroke,
        Accent
    }

    property int size: Tumbler.Size.Medium
    property int variant: Tumbler.Variant.Default

    readonly property int _delegateHeight: size === Tumbler.Size.Large ? 40
                                           : size === Tumbler.Size.Small ? 24 : 32

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    delegate: Rectangle {
        id: entry
        required property var modelData
        required property int index
        readonly property bool isCurrent: index === control.currentIndex

        width: control.contentItem ? control.contentItem.width : 0
        height: control._delegateHeight
        radius: RadiusTokens.button
        // An entry half the visible count away from the middle has faded out entirely.
        readonly property real displacement: T.Tumbler.displacement
        objectName: "tumblerDelegate"
        opacity: 1 - Math.abs(displacement) / (control.visibleItemCount / 2)
        color: !isCurrent ? "transparent"
               : control.variant === Tumbler.Variant.Accent ? ThemeManager.colors.primary.defaultColor
               : control.variant === Tumbler.Variant.Stroke ? "transparent"
               : ThemeManager.colors.foreground.subtle
        border.width: isCurrent && control.variant === Tumbler.Variant.Stroke ? 1 : 0
        border.color: ThemeManager.colors.stroke.strong

        Text {
            anchors.fill: parent
            anchors.leftMargin: SpacingTokens.m
            anchors.rightMargin: SpacingTokens.m
            text: entry.modelData
            font.family: "Inter"
            font.pixelSize: control.size === Tumbler.Size.Large ? 14
                            : control.size === Tumbler.Size.Small ? 10 : 12
            font.weight: entry.isCurrent ? Font.DemiBold : Font.Normal
            color: !control.enabled ? ThemeManager.colors.text.subtle
                   : entry.isCurrent && control.variant === Tumbler.Variant.Accent
                     ? ThemeManager.colors.text.onAccent
                   : ThemeManager.colors.text.defaultColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    contentItem: Impl.TumblerView {
        id: view
        implicitWidth: control.size === Tumbler.Size.Large ? 80
                       : control.size === Tumbler.Size.Small ? 50 : 60
        implicitHeight: control.visibleItemCount * control._delegateHeight
        model: control.model
        delegate: control.delegate
        path: Path {
            startX: view.width / 2
            startY: -control._delegateHeight / 2
            PathLine {
                x: view.width / 2
                y: (control.visibleItemCount + 1) * control._delegateHeight - control._delegateHeight / 2
            }
        }
    }
}
