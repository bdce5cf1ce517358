pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OfflineInstaller

// What the user's account offers, shown on the login page before signing in.
ColumnLayout {
    id: root

    spacing: SpacingTokens.xl

    Text {
        Layout.fillWidth: true
        text: qsTr("Your Orvo Account keeps everything connected, wherever you install Orvo next.")
        color: ThemeManager.colors.text.muted
        font.pixelSize: 13
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 32
        Layout.rightMargin: 32
        spacing: SpacingTokens.m

        Repeater {
            model: [
                { icon: "nature-stars", title: qsTr("Sync & history"),
                  description: qsTr("Licenses, downloads, and install history follow you across machines.") },
                { icon: "navigation-refresh", title: qsTr("Update alerts"),
                  description: qsTr("Get notified the moment a new Orvo release or patch is ready.") },
                { icon: "tools-key", title: qsTr("One login"),
                  description: qsTr("The same account works for the Orvo Account portal, forums, and support.") }
            ]
            delegate: RowLayout {
                id: benefit
                required property var modelData
                required property int index
                objectName: "benefitRow" + index
                Layout.fillWidth: true
                spacing: SpacingTokens.xl

                Text {
                    objectName: "benefitIcon"
                    Layout.preferredWidth: 16
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 2
                    text: FontService.icon(benefit.modelData.icon)
                    font.family: FontService.iconFont
                    font.pixelSize: 16
                    color: ThemeManager.colors.text.muted
                    horizontalAlignment: Text.AlignHCenter
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Text {
                        objectName: "benefitTitle"
                        Layout.fillWidth: true
                        text: benefit.modelData.title
                        color: ThemeManager.colors.text.defaultColor
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        wrapMode: Text.WordWrap
                    }

                    Text {
                        Layout.fillWidth: true
                        text: benefit.modelData.description
                        color: ThemeManager.colors.text.muted
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                    }
                }
            }
        }
    }
}
