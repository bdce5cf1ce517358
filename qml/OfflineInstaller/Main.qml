import QtQuick
import QtQuick.Controls
import QtQuick.Window
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The wizard's window: the two models every page shares and the page stack that leads
// from the folder to the finished page. Each page change is recorded first.
ApplicationWindow {
    id: root

    width: 1000
    height: Math.min(780, Screen.desktopAvailableHeight - 60)
    minimumWidth: 680
    minimumHeight: Math.min(680, Screen.desktopAvailableHeight - 60)
    maximumWidth: 1200
    maximumHeight: 1280
    title: Branding.windowTitle
    visible: true
    color: ThemeManager.colors.background.defaultColor

    Component.onCompleted: ThemeManager.setThemeFamilyByEnum(ThemeManager.Family.Neutral)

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
            onExitRequested: Qt.quit()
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
            onExitRequested: Qt.quit()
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
            onExitRequested: Qt.quit()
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
            onCloseRequested: Qt.quit()
            onLaunchRequested: (index) => {
                instViewModel.executeLaunchDirective(index)
                Qt.quit()
            }
        }
    }
}
