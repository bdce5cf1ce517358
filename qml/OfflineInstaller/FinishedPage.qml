import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OfflineInstaller
import "Keyboard.js" as Keyboard

// The last page: the outcome and the way out. A non-empty error message means the
// installation failed; every part that differs between the outcomes follows that test.
Page {
    id: page

    property var launchDirectives: []
    property string errorMessage: ""
    // What the installation service said besides its progress (the tools' folder put on
    // PATH in the shell profiles, licence acceptances it could not register), one text
    // each, shown below the message as the terminal prints them.
    property var notices: []

    readonly property bool failure: errorMessage !== ""
    // Each entry's label with its position in launchDirectives.
    readonly property var launchEntries: (failure || !launchDirectives ? [] : launchDirectives)
        .map((entry, position) => ({ label: entry && entry.label ? String(entry.label) : "", position: position }))
    // As many launch buttons as fit beside Close in one row stay in the footer; the rest
    // go into the scrolling column under the message, so the footer never grows over the
    // outcome on a short window.
    readonly property int footerLaunchCount: Math.min(launchEntries.length, launchGrid.columns)
    // A short window keeps the title and the message in view: the badge goes first.
    readonly property bool roomForBadge: contentArea.height >= 260

    signal closeRequested()
    signal launchRequested(int index)
    // Failure mode only: back to the folder for another attempt.
    signal backRequested()

    // The page's primary button: the first launch button when there is one, else Close.
    function primaryButton() {
        const first = launchRepeater.count > 0 ? launchRepeater.itemAt(0) : null
        return first ? first : closeButton
    }

    // Return presses the primary button; a focused button is pressed by its own keys first.
    function activatePrimary() {
        page.primaryButton().clicked()
    }

    // The page opens with its primary button focused and ringed: the user sees what
    // Return presses.
    function focusPrimary() {
        Keyboard.showFocus(page.primaryButton())
    }

    // Escape leaves as Close does: nothing is left to lose here.
    function closeAsClose() {
        closeButton.clicked()
    }

    focus: true
    Keys.onReturnPressed: (event) => Keyboard.press(event, page.activatePrimary)
    Keys.onEnterPressed: (event) => Keyboard.press(event, page.activatePrimary)
    Keys.onEscapePressed: (event) => Keyboard.press(event, page.closeAsClose)
    StackView.onActivated: focusPrimary()

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: page.failure ? InstallerSteps.install : InstallerSteps.finish
    }

    Flickable {
        id: contentArea
        objectName: "contentArea"
        anchors.top: header.bottom
        anchors.bottom: footer.top
        anchors.left: parent.left
        anchors.right: parent.right
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.y + column.implicitHeight + Theme.marginPage)

        ScrollBar.vertical: DS.ScrollBar {
            objectName: "contentScrollBar"
            policy: contentArea.contentHeight > contentArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        ColumnLayout {
            id: column
            objectName: "contentColumn"
            width: Math.min(contentArea.width - 2 * Theme.marginPage, Theme.maxContentWidth)
            x: (contentArea.width - width) / 2
            y: Math.max(Theme.marginPage, (contentArea.height - implicitHeight) / 2)
            spacing: 12

            Item {
                objectName: "successBadge"
                visible: !page.failure && page.roomForBadge
                Layout.preferredWidth: 72
                Layout.preferredHeight: 72
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: SpacingTokens.m

                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: ThemeManager.colors.primary.defaultColor
                }

                Text {
                    anchors.centerIn: parent
                    text: FontService.icon("action-check")
                    font.family: FontService.iconFont
                    font.pixelSize: 36
                    color: ThemeManager.colors.primary.defaultColor
                }
            }

            Text {
                objectName: "titleText"
                Layout.fillWidth: true
                text: page.failure ? qsTr("Installation failed") : Branding.finishedTitle
                textFormat: Text.PlainText
                font.pixelSize: 28
                font.bold: true
                color: page.failure ? ThemeManager.colors.notification.danger.defaultColor
                                    : ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "messageText"
                Layout.fillWidth: true
                text: page.failure ? page.errorMessage : Branding.finishedMessage
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                lineHeight: 1.4
                lineHeightMode: Text.ProportionalHeight
            }

            Repeater {
                model: page.notices ? page.notices : []
                delegate: Text {
                    required property string modelData
                    required property int index
                    objectName: "noticeText_" + index
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: ThemeManager.colors.text.defaultColor
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }

            // The launch buttons that did not fit into the footer's row.
            GridLayout {
                id: moreLaunches
                objectName: "moreLaunchGrid"
                visible: moreRepeater.count > 0
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: SpacingTokens.m
                columnSpacing: 12
                rowSpacing: 12
                columns: Math.max(1, Math.floor((column.width + columnSpacing) / (launchGrid.nominalButtonWidth + columnSpacing)))

                Repeater {
                    id: moreRepeater
                    model: page.launchEntries.slice(page.footerLaunchCount)
                    delegate: launchButton
                }
            }
        }
    }

    // One launch button, in the footer's row or in the column.
    Component {
        id: launchButton

        DS.Button {
            required property var modelData

            objectName: "launchButton_" + modelData.position
            Layout.alignment: Qt.AlignRight
            // No wider than the nominal width or the room there is; a longer label is cut
            // short, and the whole of it shows on hover.
            Layout.maximumWidth: Math.max(0, Math.min(launchGrid.nominalButtonWidth,
                                                      parent === launchGrid ? launchGrid.room : column.width))
            text: modelData.label
            ToolTip.text: text
            ToolTip.visible: hovered && implicitWidth > width
            ToolTip.delay: 500
            variant: DS.Button.Variant.Primary
            size: DS.Button.Size.Large
            onClicked: {
                mercle.interaction("launch")
                page.launchRequested(modelData.position)
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
    }

    Rectangle {
        id: footer
        objectName: "finishedFooter"
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        height: Math.max(Theme.footerHeight, launchGrid.implicitHeight + 2 * SpacingTokens.l)
        color: ThemeManager.colors.background.defaultColor

        DS.Button {
            id: closeButton
            objectName: "closeButton"
            anchors.left: parent.left
            anchors.leftMargin: Theme.marginPage
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Close")
            size: DS.Button.Size.Large
            variant: !page.failure && page.launchDirectives && page.launchDirectives.length > 0
                     ? DS.Button.Variant.Secondary : DS.Button.Variant.Primary
            onClicked: {
                mercle.interaction("close")
                page.closeRequested()
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }

        DS.Button {
            id: backButton
            objectName: "backButton"
            anchors.right: parent.right
            anchors.rightMargin: Theme.marginPage
            anchors.verticalCenter: parent.verticalCenter
            visible: page.failure
            text: qsTr("Back")
            size: DS.Button.Size.Large
            variant: DS.Button.Variant.Secondary
            onClicked: {
                mercle.interaction("back")
                page.backRequested()
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }

        GridLayout {
            id: launchGrid
            objectName: "launchGrid"

            readonly property int nominalButtonWidth: 200

            anchors.right: parent.right
            anchors.rightMargin: Theme.marginPage
            anchors.verticalCenter: parent.verticalCenter
            columnSpacing: 12
            rowSpacing: 12
            // The room right of Close; no button is wider than the nominal width or this
            // room, so the columns chosen below always fit beside Close.
            readonly property real room: footer.width - 2 * Theme.marginPage - closeButton.width - columnSpacing
            columns: Math.max(1, Math.floor(room / (nominalButtonWidth + columnSpacing)))

            Repeater {
                id: launchRepeater
                model: page.launchEntries.slice(0, page.footerLaunchCount)
                delegate: launchButton
            }
        }
    }
}
