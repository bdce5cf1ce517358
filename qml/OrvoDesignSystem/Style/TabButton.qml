import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts

T.TabButton {
    id: control

    enum Type {
        Underlined,
        Filled
    }

    enum Size {
        Small,
        Large
    }

    property int tabButtonType: TabButton.Type.Underlined
    property int size: TabButton.Size.Large
    property string iconText: ""

    // A small tab turns DemiBold on hover; its width is measured at DemiBold from the
    // start, so hovering does not make it grow.
    TextMetrics {
        id: widestLabel
        text: control.text
        font.family: TypographyTokens.uiFont
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
    readonly property real _minimumContentWidth: size === TabButton.Size.Small
        ? widestLabel.advanceWidth + (iconText !== "" ? 16 + spacing : 0) : 0

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding,
                            _minimumContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    leftPadding: SpacingTokens.paddingHorizontal.l
    rightPadding: SpacingTokens.paddingHorizontal.l
    topPadding: SpacingTokens.paddingVertical.m
    bottomPadding: SpacingTokens.paddingVertical.m
    spacing: SpacingTokens.gapHorizontal.xs

    font.family: TypographyTokens.uiFont
    font.pixelSize: size === TabButton.Size.Small ? 12 : 14
    font.weight: getWeight()

    function getWeight() {
        if (size !== TabButton.Size.Small)
            return Font.DemiBold
        return (checked || hovered) ? Font.DemiBold : Font.Medium
    }

    function getTextColor() {
        if (!enabled)
            return ThemeManager.colors.text.subtle
        return checked ? ThemeManager.colors.text.defaultColor : ThemeManager.colors.text.muted
    }

    function getIconColor() {
        return getTextColor()
    }

    icon.width: 16
    icon.height: 16
    icon.color: getIconColor()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        Row {
            id: row
            anchors.centerIn: parent
            spacing: control.spacing

            Text {
                objectName: "glyph"
                visible: control.iconText !== ""
                text: control.iconText
                font.family: FontService.iconFont
                font.pixelSize: 16
                color: control.getIconColor()
                anchors.verticalCenter: parent.verticalCenter
            }

            Text {
                objectName: "label"
                visible: control.text !== ""
                text: control.text
                font: control.font
                color: control.getTextColor()
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        objectName: "background"
        implicitHeight: 40
        radius: 4
        color: getBackgroundColor()

        function getBackgroundColor() {
            if (!control.enabled)
                return "transparent"
            if (control.tabButtonType === TabButton.Type.Filled)
                return control.checked ? ThemeManager.colors.foreground.muted
                     : control.hovered ? ThemeManager.colors.foreground.subtle : "transparent"
            return (control.hovered && !control.checked) ? ThemeManager.colors.foreground.subtle
                                                         : "transparent"
        }

        function getBottomBorderColor() {
            if (!control.enabled)
                return "transparent"
            return control.checked ? ThemeManager.colors.primary.defaultColor
                 : control.hovered ? ThemeManager.colors.stroke.subtle : "transparent"
        }

        Rectangle {
            objectName: "underline"
            visible: control.tabButtonType === TabButton.Type.Underlined
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 3
            color: parent.getBottomBorderColor()
        }
    }
}
