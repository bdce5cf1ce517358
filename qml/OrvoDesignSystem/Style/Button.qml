import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.Button {
    id: control

    enum Variant {
        Primary,
        Secondary,
        Tertiary,
        Ghost
    }

    enum Size {
        Small,
        Medium,
        Large
    }

    enum IconPosition {
        Left,
        Right
    }

    property int variant: Button.Variant.Primary
    property int size: Button.Size.Medium
    property string iconSource: ""
    property string iconText: ""
    property int iconPosition: Button.IconPosition.Left

    readonly property int buttonHeight: size === Button.Size.Large ? 40
                                        : size === Button.Size.Small ? 24 : 32
    readonly property int _iconSize: size === Button.Size.Large ? 18
                                     : size === Button.Size.Small ? 14 : 16

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    leftPadding: size === Button.Size.Large ? SpacingTokens.paddingHorizontal.xl
                 : size === Button.Size.Small ? SpacingTokens.paddingHorizontal.m
                 : SpacingTokens.paddingHorizontal.l
    rightPadding: leftPadding
    topPadding: size === Button.Size.Large ? SpacingTokens.paddingVertical.l
                : size === Button.Size.Small ? SpacingTokens.paddingVertical.s
                : SpacingTokens.paddingVertical.m
    bottomPadding: topPadding
    spacing: SpacingTokens.gapHorizontal.m

    function getBackgroundColor() {
        const c = ThemeManager.colors
        if (!control.enabled)
            return getDisabledBackgroundColor()
        switch (control.variant) {
        case Button.Variant.Primary:
            return control.pressed ? c.primary.subtle
                 : control.hovered ? c.primary.muted : c.primary.defaultColor
        case Button.Variant.Secondary:
        case Button.Variant.Ghost:
            return control.pressed ? c.background.subtle
                 : control.hovered ? c.background.muted : "transparent"
        case Button.Variant.Tertiary:
            return control.pressed ? c.foreground.defaultColor
                 : control.hovered ? c.foreground.muted : c.foreground.subtle
        default:
            return c.primary.defaultColor
        }
    }

    function getDisabledBackgroundColor() {
        const c = ThemeManager.colors
        switch (control.variant) {
        case Button.Variant.Secondary:
        case Button.Variant.Ghost:
            return "transparent"
        case Button.Variant.Tertiary:
            return c.foreground.subtle
        default:
            return c.foreground.muted
        }
    }

    function getTextColor() {
        const c = ThemeManager.colors
        if (!control.enabled)
            return c.text.subtle
        switch (control.variant) {
        case Button.Variant.Secondary:
        case Button.Variant.Tertiary:
        case Button.Variant.Ghost:
            return c.text.defaultColor
        default:
            return c.text.onAccent
        }
    }

    function getBorderColor() {
        const c = ThemeManager.colors
        if (!control.enabled)
            return c.stroke.subtle
        switch (control.variant) {
        case Button.Variant.Secondary:
            return (control.pressed || control.hovered) ? c.stroke.strong : c.stroke.muted
        case Button.Variant.Tertiary:
            return c.stroke.subtle
        default:
            return "transparent"
        }
    }

    function getBorderWidth() {
        return (control.variant === Button.Variant.Secondary
                || control.variant === Button.Variant.Tertiary) ? 1 : 0
    }

    contentItem: Item {
        // Measured from the parts' own sizes, so the label can be narrowed to the room
        // there is (and elide) without feeding back into the button's width.
        readonly property real iconWidth: glyph.visible ? glyph.implicitWidth
                                          : image.visible ? control._iconSize : 0
        readonly property real iconGap: iconWidth > 0 && label.visible ? control.spacing : 0
        implicitWidth: iconWidth + iconGap + (label.visible ? label.implicitWidth : 0)
        implicitHeight: Math.max(glyph.visible ? glyph.implicitHeight : 0,
                                 image.visible ? control._iconSize : 0,
                                 label.visible ? label.implicitHeight : 0)

        Row {
            id: row
            anchors.centerIn: parent
            spacing: control.spacing
            layoutDirection: control.iconPosition === Button.IconPosition.Right ? Qt.RightToLeft
                                                                                 : Qt.LeftToRight

            Text {
                id: glyph
                objectName: "iconGlyph"
                visible: control.iconText !== ""
                text: control.iconText
                font.family: "OrvoIcons"
                font.pixelSize: control._iconSize
                color: control.getTextColor()
                anchors.verticalCenter: parent.verticalCenter
            }

            Image {
                id: image
                objectName: "iconImage"
                visible: control.iconSource !== "" && control.iconText === ""
                source: control.iconSource
                width: control._iconSize
                height: control._iconSize
                sourceSize.width: control._iconSize
                sourceSize.height: control._iconSize
                anchors.verticalCenter: parent.verticalCenter
            }

            Text {
                id: label
                objectName: "label"
                visible: control.text !== ""
                text: control.text
                width: Math.max(0, Math.min(implicitWidth, control.availableWidth
                                            - row.parent.iconWidth - row.parent.iconGap))
                font: control.size === Button.Size.Large ? TypographyTokens.buttonLarge.font
                      : control.size === Button.Size.Small ? TypographyTokens.buttonSmall.font
                      : TypographyTokens.buttonMedium.font
                color: control.getTextColor()
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        implicitWidth: 100
        implicitHeight: control.buttonHeight
        radius: RadiusTokens.button
        color: control.getBackgroundColor()
        border.color: control.getBorderColor()
        border.width: control.getBorderWidth()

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
    }
}
