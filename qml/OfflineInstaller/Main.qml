import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtQuick.Layouts
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// The wizard's window: the two models every page shares and the page stack that leads
// from the folder to the finished page. Each page change is recorded first.
ApplicationWindow {
    id: root

    // Both ways bounded by the screen, so that large scale factors keep the footer on it.
    width: Math.min(1000, Screen.desktopAvailableWidth - 60)
    height: Math.min(780, Screen.desktopAvailableHeight - 60)
    minimumWidth: Math.min(680, Screen.desktopAvailableWidth - 60)
    minimumHeight: Math.min(680, Screen.desktopAvailableHeight - 60)
    maximumWidth: 1200
    maximumHeight: 1280
    title: Branding.windowTitle
    visible: true
    color: ThemeManager.colors.background.defaultColor

    Component.onCompleted: ThemeManager.setThemeFamilyByEnum(ThemeManager.Family.Neutral)

    // Set once the user has agreed to leave; the window then closes without asking again.
    property bool leaving: false
    readonly property bool installing: instViewModel.state === InstallerModel.Installing

    // Exit, Escape and a close during an installation ask first. The finished page has
    // nothing left to lose: Escape there closes as its Close button does.
    function askToLeave() {
        const page = stackView.currentItem
        if (root.leaving)
            return
        if (page && page.objectName === "finishedPage") {
            page.closeAsClose()
            return
        }
        leaveQuestion.stopping = root.installing
        leaveQuestion.open()
    }

    function leave() {
        // Quitting ends the in-process service, whose stop steps end a running
        // installation and the programs it started.
        root.leaving = true
        Qt.quit()
    }

    onClosing: (close) => {
        if (root.installing && !root.leaving) {
            close.accepted = false
            root.askToLeave()
        }
    }

    // A control that takes the keyboard focus while scrolled out of a short page's view
    // is brought into it: Tab must never land on something the user cannot see.
    onActiveFocusItemChanged: revealFocus(activeFocusItem)

    function revealFocus(item) {
        let area = item ? item.parent : null
        while (area && area.objectName !== "contentArea")
            area = area.parent
        if (area)
            Keyboard.reveal(area, item, SpacingTokens.m)
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: !leaveQuestion.visible
        onActivated: root.askToLeave()
    }

    // Light only when the desktop says light; dark and unknown alike give dark.
    Binding {
        target: ThemeManager
        property: "currentMode"
        value: ColorScheme.scheme === ColorScheme.Light ? ThemeManager.Mode.Light : ThemeManager.Mode.Dark
        restoreMode: Binding.RestoreNone
    }

    InstallerModel {
        id: instViewModel
        Component.onCompleted: connectToService()
    }

    OidcAccountModel {
        id: oidcAccountM
        // A sign-in kept from an earlier run is used as it is.
        Component.onCompleted: restoreStoredSignIn()
    }

    StackView {
        id: stackView
        objectName: "stackView"
        anchors.fill: parent
        initialItem: welcomePage

        pushEnter: Transition {}
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {}
        replaceEnter: Transition {}
        replaceExit: Transition {}

        Component.onCompleted: mercle.transition("WelcomePage")
        // The second click of a double click must not land on the next page's button in
        // the same place (Continue, then the login page's Back).
        onCurrentItemChanged: clickShield.start()
    }

    MouseArea {
        id: clickShield
        objectName: "clickShield"
        anchors.fill: stackView
        enabled: shieldTimer.running
        acceptedButtons: Qt.AllButtons

        function start() { shieldTimer.restart() }

        Timer {
            id: shieldTimer
            interval: Qt.styleHints.mouseDoubleClickInterval
        }
    }

    Popup {
        id: leaveQuestion
        objectName: "leaveQuestion"

        property bool stopping: false

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(440, root.width - 2 * Theme.marginPage)
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        padding: SpacingTokens.xl
        // With its ring, however the question was opened: Return presses what it shows.
        onOpened: Keyboard.showFocus(stayButton)

        background: Rectangle {
            color: ThemeManager.colors.background.defaultColor
            border.width: 1
            border.color: ThemeManager.colors.stroke.muted
            radius: RadiusTokens.s
        }

        contentItem: ColumnLayout {
            spacing: SpacingTokens.xl

            Text {
                objectName: "leaveQuestionText"
                Layout.fillWidth: true
                text: leaveQuestion.stopping ? qsTr("The installation is not finished. Stop it and close?")
                                             : qsTr("Exit the installer?")
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: ThemeManager.colors.text.defaultColor
                wrapMode: Text.WordWrap
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 12

                DS.Button {
                    id: stayButton
                    objectName: "leaveCancelButton"
                    text: leaveQuestion.stopping ? qsTr("Keep installing") : qsTr("Cancel")
                    variant: DS.Button.Variant.Secondary
                    size: DS.Button.Size.Large
                    onClicked: leaveQuestion.close()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }

                DS.Button {
                    objectName: "leaveConfirmButton"
                    text: leaveQuestion.stopping ? qsTr("Stop and close") : qsTr("Exit")
                    variant: DS.Button.Variant.Primary
                    size: DS.Button.Size.Large
                    onClicked: {
                        leaveQuestion.close()
                        root.leave()
                    }
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }
            }
        }
    }

    Component {
        id: welcomePage
        WelcomePage {
            objectName: "welcomePage"
            viewModel: instViewModel
            onContinueRequested: {
                mercle.transition("LoginPage")
                stackView.push(loginPage)
            }
            onExitRequested: root.askToLeave()
        }
    }

    Component {
        id: loginPage
        LoginPage {
            objectName: "loginPage"
            oidcAccountModel: oidcAccountM
            viewModel: instViewModel
            onNextRequested: {
                mercle.transition("LicenseAgreementPage")
                stackView.push(licensePage)
            }
            onBackRequested: {
                mercle.transition("WelcomePage")
                stackView.pop()
            }
            onExitRequested: root.askToLeave()
        }
    }

    Component {
        id: licensePage
        LicenseAgreementPage {
            objectName: "licensePage"
            viewModel: instViewModel
            onApproveRequested: {
                mercle.transition("InstallPage")
                stackView.push(installPage)
            }
            onBackRequested: {
                mercle.transition("LoginPage")
                stackView.pop()
            }
            onExitRequested: root.askToLeave()
        }
    }

    Component {
        id: installPage
        InstallPage {
            objectName: "installPage"
            viewModel: instViewModel
            onFinished: {
                mercle.transition("FinishedPage")
                stackView.push(finishedPage)
            }
            onFailed: (error) => {
                mercle.transition("InstallFailedPage")
                stackView.push(finishedPage, { errorMessage: error })
            }
        }
    }

    Component {
        id: finishedPage
        FinishedPage {
            objectName: "finishedPage"
            launchDirectives: instViewModel.launchDirectives
            notices: instViewModel.notices
            onCloseRequested: root.leave()
            onBackRequested: {
                // A failed run: back to the folder, for a second attempt in this window.
                mercle.transition("WelcomePage")
                instViewModel.prepareNewAttempt()
                stackView.pop(null)
            }
            onLaunchRequested: (index) => {
                instViewModel.executeLaunchDirective(index)
                root.leave()
            }
        }
    }
}
