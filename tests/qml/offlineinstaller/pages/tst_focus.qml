import QtQuick
import QtQuick.Controls
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// Keyboard use of the pages: every control that Tab reaches looks different while it has
// the keyboard focus, so the user can see where a key will go.
Item {
    id: window
    width: 1000
    height: 780

    // Takes the focus away from the page (the page itself is a focus scope that would
    // hand it straight back to the control).
    Item {
        id: elsewhere
    }

    Component {
        id: modelComponent
        FakeInstallerModel {}
    }

    Component {
        id: welcomeComponent
        WelcomePage {
            width: window.width
            height: window.height
        }
    }

    Component {
        id: licenseComponent
        LicenseAgreementPage {
            width: window.width
            height: window.height
        }
    }

    Component {
        id: finishedComponent
        FinishedPage {
            width: window.width
            height: window.height
        }
    }

    TestCase {
        id: testCase
        name: "Focus"
        when: windowShown

        function init() {
            mercle.clear()
        }

        function test_focus_is_visible_data() {
            const licenses = [
                { id: "a", name: "Main Agreement", text: "main", acceptText: "Accept" },
                { id: "b", name: "Second Agreement", text: "second", acceptText: "Accept" },
            ]
            const launches = [{ uri: "/opt/x/tool", type: 0, args: [], order: 1, label: "Run tool" },
                              { uri: "https://example.com/", type: 1, args: [], order: 2, label: "Open example.com" }]
            return [
                { tag: "welcome", component: welcomeComponent, model: {}, properties: {}, least: 4 },
                { tag: "licence", component: licenseComponent, model: { licenses: licenses }, properties: {}, least: 5 },
                { tag: "finished", component: finishedComponent, model: null,
                  properties: { launchDirectives: launches }, least: 3 },
                { tag: "failure", component: finishedComponent, model: null,
                  properties: { errorMessage: "broken" }, least: 2 },
            ]
        }

        // Tab through the page; each control reached is grabbed with and without the focus.
        function test_focus_is_visible(data) {
            let properties = Object.assign({}, data.properties)
            if (data.model !== null)
                properties.viewModel = createTemporaryObject(modelComponent, testCase, data.model)
            const page = createTemporaryObject(data.component, window, properties)
            verify(page)
            waitForRendering(page)
            page.forceActiveFocus()
            let seen = []
            for (let step = 0; step < 20; ++step) {
                keyClick(Qt.Key_Tab)
                const item = window.Window.activeFocusItem
                verify(item)
                if (seen.indexOf(item) >= 0)
                    break
                seen.push(item)
                const name = item.objectName !== "" ? item.objectName : String(item)
                // The look that goes with keyboard focus (a click shows none).
                if (item.visualFocus !== undefined)
                    verify(item.visualFocus, name)
                elsewhere.forceActiveFocus()
                verify(!item.activeFocus, name)
                wait(50)
                const plain = grabImage(page)
                item.forceActiveFocus(Qt.TabFocusReason)
                tryVerify(() => !grabImage(page).equals(plain), 3000,
                          name + " looks the same with and without the focus")
            }
            verify(seen.length >= data.least, "Tab reached " + seen.map(i => i.objectName !== "" ? i.objectName : String(i)).join(", "))
        }
    }
}
