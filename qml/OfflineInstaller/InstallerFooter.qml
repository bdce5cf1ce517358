import QtQuick
import QtQuick.Controls
import QtQuick.Window
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// The band at the bottom of the pages: Exit on the left, Back and Continue on the
// right. Every press is recorded with the telemetry object before the page hears of it.
Rectangle {
    id: root

    property bool showExit: true
    property bool showBack: false
    property string backAction: "back"
    property bool showContinue: true
    property string continueText: qsTr("Continue")
    property bool continueEnabled: true
    property bool focusContinueWhenEnabled: true
    property alias centerContent: centerLoader.sourceComponent

    signal exitClicked()
    signal backClicked()
    signal continueClicked()

    height: Theme.footerHeight
    color: ThemeManager.colors.background.defaultColor

    // Continue takes the focus with its ring when it can be pressed (a page that opens
    // again calls this).
    function focusContinue() {
        if (continueButton.enabled && continueButton.visible)
            Keyboard.showFocus(continueButton)
    }

    // Continue as a click on it would: the page's own keys (Return in a field) use this.
    function activateContinue() {
        // A disabled or hidden button gets neither clicks nor keys; this guards a
        // key event that was already under way when the button was turned off.
        if (!continueButton.enabled || !continueButton.visible)
            return
        mercle.interaction("continue")
        root.continueClicked()
    }

    DS.Button {
        id: exitButton
        objectName: "exitButton"
        anchors.left: parent.left
        anchors.leftMargin: Theme.marginPage
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Exit")
        variant: DS.Button.Variant.Secondary
        size: DS.Button.Size.Large
        visible: root.showExit
        onClicked: {
            mercle.interaction("exit")
            root.exitClicked()
        }
        // Return on a focused button presses that button, not the page's primary one.
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
    }

    Loader {
        id: centerLoader
        anchors.centerIn: parent
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: Theme.marginPage
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        DS.Button {
            id: backButton
            objectName: "backButton"
            text: qsTr("Back")
            variant: DS.Button.Variant.Secondary
            size: DS.Button.Size.Large
            visible: root.showBack
            onClicked: {
                mercle.interaction(root.backAction)
                root.backClicked()
            }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }

        DS.Button {
            id: continueButton
            objectName: "continueButton"
            text: root.continueText
            variant: DS.Button.Variant.Primary
            size: DS.Button.Size.Large
            visible: root.showContinue
            enabled: root.continueEnabled

            // Never from a text field the user is typing in: the next key would go to
            // the button, and a blank would press it. Given as a key would give it, so
            // the button shows its ring: the user sees what Return will press.
            function takeFocusIfWanted() {
                if (!enabled || !visible || !root.focusContinueWhenEnabled)
                    return
                const current = root.Window.activeFocusItem
                if (current && current.cursorPosition !== undefined && current.readOnly === false)
                    return
                Keyboard.showFocus(continueButton)
            }

            onClicked: root.activateContinue()
            // Return, or the keypad's Enter.
            Keys.onReturnPressed: (event) => Keyboard.press(event, root.activateContinue)
            Keys.onEnterPressed: (event) => Keyboard.press(event, root.activateContinue)
            onEnabledChanged: takeFocusIfWanted()
            // A page may show and enable the button in one step; the focus must not
            // depend on which of the two bindings runs first.
            onVisibleChanged: takeFocusIfWanted()
            Component.onCompleted: takeFocusIfWanted()
        }
    }
}
