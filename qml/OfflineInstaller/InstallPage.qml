import QtQuick
import QtQuick.Controls
import OrvoDesignSystem.Tokens
import OfflineInstaller

// Step "Install". For now the frame only: header, an empty footer band and the
// page's signals.
Page {
    id: page

    required property var viewModel

    signal finished()
    signal failed(string error)

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: InstallerSteps.install
    }

    InstallerFooter {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        showExit: false
        showContinue: false
    }
}
