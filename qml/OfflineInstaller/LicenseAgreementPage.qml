import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// Step "License": the agreements the installation needs and one box that accepts them
// all. Continue is the acceptance; the install page answers every listed agreement.
Page {
    id: page

    property var viewModel: null
    property int selectedLicenseIndex: 0

    signal approveRequested()
    signal backRequested()
    signal exitRequested()

    // The page opens on the agreement's text, so the keyboard can scroll it at once: once
    // its parts are made, and again when the page stack shows it.
    StackView.onActivated: licenseBrowser.focusText()

    Timer {
        running: true
        interval: 0
        onTriggered: licenseBrowser.focusText()
    }

    // Return (or the keypad's Enter) presses Continue (once the box is ticked) wherever the
    // focus is, but on a button or an agreement entry, which answer it themselves.
    Keys.onReturnPressed: (event) => Keyboard.press(event, footer.activateContinue)
    Keys.onEnterPressed: (event) => Keyboard.press(event, footer.activateContinue)

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: InstallerSteps.license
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
        contentHeight: Math.max(height, licenseBrowser.y + licenseBrowser.height + SpacingTokens.xl)

        ScrollBar.vertical: DS.ScrollBar {
            objectName: "contentScrollBar"
            policy: contentArea.contentHeight > contentArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        Column {
            id: titleSection
            objectName: "titleSection"
            y: 24
            width: Math.min(contentArea.width - 2 * Theme.marginPage, Theme.maxContentWidth)
            x: (contentArea.width - width) / 2
            spacing: 8

            Text {
                objectName: "titleText"
                width: parent.width
                text: qsTr("License Agreement")
                font.pixelSize: 28
                font.bold: true
                color: ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "subtitleText"
                width: parent.width
                text: Branding.licenseSubtitle
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: ThemeManager.colors.text.muted
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
        }

        LicenseAgreementBrowser {
            id: licenseBrowser
            objectName: "licenseBrowser"

            readonly property int minimumUsableHeight: 240

            y: titleSection.y + titleSection.height + 24
            x: 40
            width: contentArea.width - 80
            height: Math.max(minimumUsableHeight, contentArea.height - y - SpacingTokens.xl)
            model: page.viewModel ? page.viewModel.licenses : []
            selectedIndex: page.selectedLicenseIndex
            onSelectedIndexChanged: page.selectedLicenseIndex = selectedIndex
        }
    }

    // After the content: the Tab order follows the reading order, the agreements, their
    // text and the box first, then Exit, Back and Continue.
    InstallerFooter {
        id: footer
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        showBack: true
        continueText: qsTr("Continue")
        continueEnabled: licenseBrowser.accepted
        focusContinueWhenEnabled: false
        onExitClicked: page.exitRequested()
        onBackClicked: page.backRequested()
        onContinueClicked: page.approveRequested()
    }
}
