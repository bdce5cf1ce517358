import QtQuick
import QtQuick.Controls
import OrvoDesignSystem.Style as DS

// The design system's check box with a label that wraps at word boundaries, so long
// consent texts fit the page width.
DS.CheckBox {
    Component.onCompleted: contentItem.wrapMode = Text.WordWrap
}
