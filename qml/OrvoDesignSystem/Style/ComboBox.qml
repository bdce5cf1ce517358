import QtQuick
import QtQuick.Controls.Basic as Basic
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts

T.ComboBox {
    id: control

    enum Size {
        Small,
        Large
    }

    enum Type {
        Default,
        Ghost
    }

    enum IconPosition {
        Left,
        Right
    }

    property int size: ComboBox.Size.Large
    property int comboBoxType: ComboBox.Type.Default
    property int iconPosition: ComboBox.IconPosition.Right

    readonly property bool _active: control.pressed || control.popup.visible
    readonly property color _contentColor: !control.enabled ? ThemeManager.colors.text.subtle
                                           : _active ? ThemeManager.colors.text.defaultColor
                                           : ThemeManager.colors.text.muted
    readonly property bool _indicatorShown: !!indicator && indicator.visible

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)

    spacing: SpacingTokens.m
    leftPadding: SpacingTokens.m + (iconPosition === ComboBox.IconPosition.Left && _indicatorShown
                                    ? indicator.width + spacing : 0)
    rightPadding: SpacingTokens.m + (iconPosition === ComboBox.IconPosition.Right && _indicatorShown
                                     ? indicator.width + spacing : 0)
    topPadding: size === ComboBox.Size.Small ? SpacingTokens.xs : SpacingTokens.m
    bottomPadding: topPadding

    indicator: Text {
        objectName: "indicator"
        readonly property bool onLeft: (control.iconPosition === ComboBox.IconPosition.Left) !== control.mirrored
        x: onLeft ? SpacingTokens.m : control.width - width - SpacingTokens.m
        y: control.topPadding + (control.availableHeight - height) / 2
        text: FontService.icon("navigation-arrow-head-down-s")
        font.family: "OrvoIcons"
        font.pixelSize: 16
        color: control._contentColor
    }

    contentItem: T.TextField {
        id: shownField
        objectName: "contentText"
        padding: 0
        text: control.editable ? control.editText : shownText.elidedText
        enabled: control.editable
        autoScroll: control.editable
        readOnly: control.down
        inputMethodHints: control.inputMethodHints
        validator: control.validator
        selectByMouse: control.selectTextByMouse
        font.family: "Inter"
        font.pixelSize: control.size === ComboBox.Size.Large ? 12 : 10
        font.weight: control._active ? Font.DemiBold
                     : control.size === ComboBox.Size.Large ? Font.Medium : Font.Normal
        color: control._contentColor
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        clip: true

        // A text field cannot elide by itself; while not editing it shows the
        // display text elided on the right to the room there is.
        TextMetrics {
            id: shownText
            text: control.displayText
            font: shownField.font
            elide: Text.ElideRight
            elideWidth: control.availableWidth
        }
    }

    background: Rectangle {
        objectName: "background"
        implicitWidth: 140
        implicitHeight: control.size === ComboBox.Size.Small ? 24 : 32
        radius: RadiusTokens.button
        border.width: control.comboBoxType === ComboBox.Type.Ghost ? 0 : 1
        border.color: !control.enabled ? ThemeManager.colors.stroke.subtle
                      : control._active ? ThemeManager.colors.stroke.strong
                      : control.hovered ? ThemeManager.colors.stroke.muted
                      : ThemeManager.colors.stroke.subtle
        color: control.comboBoxType === ComboBox.Type.Ghost
               && (control.hovered || control._active) ? ThemeManager.colors.foreground.subtle
                                                       : "transparent"
        Behavior on border.color { ColorAnimation { duration: 100 } }
        Behavior on color { ColorAnimation { duration: 100 } }
    }

    delegate: Basic.ItemDelegate {
        id: item
        required property var model
        required property int index

        width: ListView.view ? ListView.view.width : implicitWidth
        leftPadding: SpacingTokens.s
        rightPadding: SpacingTokens.s
        topPadding: control.size === ComboBox.Size.Large ? SpacingTokens.m : SpacingTokens.xs
        bottomPadding: topPadding
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
        // With no text role (a plain list of strings) the entry itself is the text.
        text: control.textRole ? (Array.isArray(control.model) ? model.modelData[control.textRole]
                                                                : model[control.textRole])
                               : model.modelData

        contentItem: Text {
            text: item.text
            font.family: "Inter"
            font.pixelSize: 12
            font.weight: Font.Medium
            color: ThemeManager.colors.text.defaultColor
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }

        background: Rectangle {
            radius: RadiusTokens.button
            color: control.currentIndex === item.index ? ThemeManager.colors.foreground.muted
                   : (item.highlighted || item.hovered) ? ThemeManager.colors.foreground.subtle
                   : "transparent"
        }
    }

    popup: T.Popup {
        objectName: "popup"
        y: control.height + SpacingTokens.xs
        width: control.width
        height: Math.min(list.implicitHeight + topPadding + bottomPadding + 2,
                         control.Window.height - topMargin - bottomMargin)
        topMargin: SpacingTokens.s
        bottomMargin: SpacingTokens.s
        padding: SpacingTokens.m

        contentItem: ListView {
            id: list
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            highlightMoveDuration: 0
            spacing: SpacingTokens.m
            T.ScrollIndicator.vertical: Basic.ScrollIndicator {}
        }

        background: Rectangle {
            color: ThemeManager.colors.background.muted
            border.width: 1
            border.color: ThemeManager.colors.stroke.subtle
            radius: RadiusTokens.button
        }
    }
}
