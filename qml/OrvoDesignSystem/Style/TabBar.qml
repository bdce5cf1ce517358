import QtQuick
import QtQuick.Controls.Basic as Basic
import OrvoDesignSystem.Tokens

// The Basic tab bar with the design system's gap and no background of its own.
Basic.TabBar {
    spacing: SpacingTokens.gapHorizontal.xs
    background: Rectangle {
        color: "transparent"
    }
}
