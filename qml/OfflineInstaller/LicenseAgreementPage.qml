import QtQuick
import QtQuick.Controls
import OrvoDesignSystem.Tokens
import OfflineInstaller

// Step "License". For now the frame only: header, footer and the page's signals.
Page {
    id: page

    required property var viewModel

    signal approveRequested()
    signal backRequested()
    signal exitRequested()

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: InstallerSteps.license
    }

    InstallerFooter {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        showBack: true
        continueText: qsTr("Continue")
        continueEnabled: false
        focusContinueWhenEnabled: false
        onExitClicked: page.exitRequested()
        onBackClicked: page.backRequested()
        onContinueClicked: page.approveRequested()
    }
}
