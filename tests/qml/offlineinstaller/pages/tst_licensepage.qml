import QtQuick
import QtQuick.Controls
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The licence page against a fake installer model: the box gates Continue, the sidebar
// selects what the text pane shows, and the text shows as written.
Item {
    id: window
    width: 1000
    height: 780

    readonly property var agreements: [
        { id: "a", name: "Main Agreement", text: longText("main"), acceptText: "Accept" },
        { id: "b", name: "Second Agreement", text: "Second text", acceptText: "Accept" },
        { id: "c", name: "", text: "# Heading\n**bold** <b>tag</b> <a href=\"http://x\">link</a>", acceptText: "Accept" },
    ]

    function longText(word) {
        let lines = []
        for (let i = 0; i < 200; ++i)
            lines.push(word + " line " + i)
        return lines.join("\n")
    }

    Component {
        id: modelComponent
        FakeInstallerModel {}
    }

    Component {
        id: pageComponent
        LicenseAgreementPage {
            width: window.width
            height: window.height
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }

    TestCase {
        id: testCase
        name: "LicenseAgreementPage"
        when: windowShown

        function init() {
            mercle.clear()
            window.width = 1000
        }

        function makePage() {
            const model = createTemporaryObject(modelComponent, testCase, { licenses: window.agreements })
            const page = createTemporaryObject(pageComponent, window, { viewModel: model })
            verify(page)
            return page
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(signalSpyComponent, testCase, { target: target, signalName: signalName })
        }

        // The sidebar's entries exist once the list has been laid out.
        function entry(page, name) {
            tryVerify(() => findChild(page, "licenseItem_" + name) !== null)
            return findChild(page, "licenseItem_" + name)
        }

        function textArea(page) {
            return findChild(page, "licenseTextArea")
        }

        function textView(page) {
            return findChild(page, "licenseTextView")
        }

        function test_box_gates_continue() {
            const page = makePage()
            const box = findChild(page, "acceptLicenseCheckBox")
            const next = findChild(page, "continueButton")
            const approved = spyOn(page, "approveRequested")
            verify(!box.checked)
            verify(!next.enabled)
            mouseClick(next)
            compare(approved.count, 0)
            compare(mercle.calls, [])

            mouseClick(box)
            verify(box.checked)
            verify(next.enabled)
            wait(50)
            verify(!next.activeFocus)
            mouseClick(box)
            verify(!next.enabled)
            mouseClick(box)

            let callsAtSignal = null
            page.approveRequested.connect(() => { callsAtSignal = mercle.calls.slice() })
            mouseClick(next)
            compare(approved.count, 1)
            compare(callsAtSignal, ["interaction:continue"])
            compare(mercle.calls, ["interaction:continue"])
        }

        // The names Tab reaches, in order, from the focus the page opens with.
        function tabOrder(page, steps) {
            let names = []
            for (let i = 0; i < steps; ++i) {
                const item = window.Window.activeFocusItem
                names.push(item ? item.objectName : "")
                keyClick(Qt.Key_Tab)
            }
            return names
        }

        // The keyboard alone: the page opens on the text; Tab follows the reading order,
        // entries, text, box, then the footer; Space ticks the box and Return continues.
        function test_keyboard_reading_order_and_return() {
            const page = makePage()
            const view = textView(page)
            tryVerify(() => view.activeFocus)
            compare(findChild(page, "licenseTextPane").border.width, 2)
            const approved = spyOn(page, "approveRequested")
            // Return does nothing while the box is unticked.
            keyClick(Qt.Key_Return)
            compare(approved.count, 0)

            compare(tabOrder(page, 7), ["licenseTextView", "acceptLicenseCheckBox", "exitButton", "backButton",
                                        "licenseItem_Main Agreement", "licenseItem_Second Agreement",
                                        "licenseItem_2"])
            compare(window.Window.activeFocusItem.objectName, "licenseTextView")
            compare(findChild(page, "licenseTextPane").border.width, 2)
            keyClick(Qt.Key_Tab)
            const box = findChild(page, "acceptLicenseCheckBox")
            verify(box.activeFocus)
            compare(findChild(page, "licenseTextPane").border.width, 1)
            keyClick(Qt.Key_Space)
            verify(box.checked)
            // Ticking it leaves the focus where it is; Return presses Continue from there.
            verify(box.activeFocus)
            keyClick(Qt.Key_Return)
            compare(approved.count, 1)
            compare(mercle.calls, ["interaction:continue"])
            // Once enabled, Continue comes last in the order; Shift+Tab goes back through it.
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            compare(window.Window.activeFocusItem.objectName, "continueButton")
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            compare(window.Window.activeFocusItem.objectName, "backButton")
        }

        // Return on an agreement entry shows that agreement, and continues nothing; on the
        // footer's buttons it presses them.
        function test_return_on_entries_and_buttons() {
            const page = makePage()
            mouseClick(findChild(page, "acceptLicenseCheckBox"))
            const approved = spyOn(page, "approveRequested")
            const back = spyOn(page, "backRequested")
            const second = entry(page, "Second Agreement")
            second.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(page.selectedLicenseIndex, 1)
            compare(textArea(page).text, "Second text")
            verify(second.activeFocus)
            compare(approved.count, 0)
            findChild(page, "backButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(back.count, 1)
            compare(approved.count, 0)
            compare(mercle.calls, ["interaction:back"])
        }

        // A long agreement scrolls with the keys of the focused text: a line, a screen,
        // either end; never past its ends.
        function test_text_scrolls_by_keyboard() {
            const page = makePage()
            const view = textView(page)
            tryVerify(() => view.activeFocus)
            const bottom = view.contentHeight - view.height
            verify(bottom > 2 * view.height)
            keyClick(Qt.Key_PageDown)
            verify(view.contentY > view.height / 2, "Page Down moved to " + view.contentY)
            verify(view.contentY < view.height)
            const afterPage = view.contentY
            keyClick(Qt.Key_Down)
            verify(view.contentY > afterPage)
            keyClick(Qt.Key_Up)
            compare(view.contentY, afterPage)
            keyClick(Qt.Key_End)
            compare(view.contentY, bottom)
            keyClick(Qt.Key_PageDown)
            compare(view.contentY, bottom)
            keyClick(Qt.Key_Home)
            compare(view.contentY, 0)
            keyClick(Qt.Key_PageUp)
            compare(view.contentY, 0)
            // A click into the text (to select and copy) keeps the keys working.
            mouseClick(textArea(page), 40, 20)
            keyClick(Qt.Key_PageDown)
            verify(view.contentY > 0)
        }

        function test_back_and_exit_data() {
            return [
                { tag: "back", button: "backButton", signalName: "backRequested", word: "back" },
                { tag: "exit", button: "exitButton", signalName: "exitRequested", word: "exit" },
            ]
        }

        function test_back_and_exit(data) {
            const page = makePage()
            const spy = spyOn(page, data.signalName)
            let callsAtSignal = null
            page[data.signalName].connect(() => { callsAtSignal = mercle.calls.slice() })
            mouseClick(findChild(page, data.button))
            compare(spy.count, 1)
            compare(callsAtSignal, ["interaction:" + data.word])
        }

        function test_selection() {
            const page = makePage()
            const first = entry(page, "Main Agreement")
            const second = entry(page, "Second Agreement")
            verify(first && second)
            compare(first.contentItem.font.bold, true)
            compare(first.background.color, ThemeManager.colors.foreground.muted)
            compare(textArea(page).text, window.agreements[0].text)

            // Scroll the first text down, then pick the second entry.
            textView(page).contentY = 400
            compare(textView(page).contentY, 400)
            mouseClick(second)
            compare(page.selectedLicenseIndex, 1)
            compare(second.contentItem.font.bold, true)
            compare(second.background.color, ThemeManager.colors.foreground.muted)
            compare(first.contentItem.font.bold, false)
            compare(first.background.color, Qt.rgba(0, 0, 0, 0))
            compare(textArea(page).text, "Second text")
            compare(textView(page).contentY, 0)

            // Back to the first: from its top again, whatever the earlier scroll.
            mouseClick(first)
            compare(page.selectedLicenseIndex, 0)
            compare(textArea(page).text, window.agreements[0].text)
            compare(textView(page).contentY, 0)
            compare(textArea(page).cursorPosition, 0)
        }

        function test_unnamed_entry_and_markup_shown_literally() {
            const page = makePage()
            const unnamed = entry(page, "2")
            verify(unnamed)
            compare(unnamed.contentItem.text, "")
            mouseClick(unnamed)
            const area = textArea(page)
            compare(area.text, window.agreements[2].text)
            compare(area.textFormat, TextEdit.PlainText)
            compare(area.font.family, "monospace")
            compare(area.wrapMode, TextEdit.Wrap)
            // The markup characters are laid out as text: the plain text length is all of it.
            compare(area.length, window.agreements[2].text.length)
            compare(area.getText(0, area.length), window.agreements[2].text)
            verify(area.width <= textView(page).width)
        }

        function test_fresh_page_starts_over() {
            let page = makePage()
            mouseClick(entry(page, "Second Agreement"))
            mouseClick(findChild(page, "acceptLicenseCheckBox"))
            page.destroy()
            wait(0)
            page = makePage()
            compare(page.selectedLicenseIndex, 0)
            verify(!findChild(page, "acceptLicenseCheckBox").checked)
            verify(!findChild(page, "continueButton").enabled)
            compare(textArea(page).text, window.agreements[0].text)
            compare(textView(page).contentY, 0)
        }

        function test_model_changes_and_edges() {
            const page = makePage()
            // The list arrives late; the selection keeps its value.
            page.viewModel.licenses = []
            compare(textArea(page).text, "")
            page.selectedLicenseIndex = 1
            page.viewModel.licenses = window.agreements
            compare(textArea(page).text, "Second text")
            // The list shrinks below the selection: empty text, nothing highlighted.
            page.viewModel.licenses = [window.agreements[0]]
            compare(page.selectedLicenseIndex, 1)
            compare(textArea(page).text, "")
            compare(entry(page, "Main Agreement").contentItem.font.bold, false)
            // An empty list does not block Continue.
            page.viewModel.licenses = []
            mouseClick(findChild(page, "acceptLicenseCheckBox"))
            verify(findChild(page, "continueButton").enabled)
        }

        function test_widths_data() {
            return [
                { tag: "680", window: 680, browser: 600, sidebar: 210 },
                { tag: "1000", window: 1000, browser: 920, sidebar: 240 },
            ]
        }

        function test_widths(data) {
            window.width = data.window
            const page = makePage()
            const browser = findChild(page, "licenseBrowser")
            const list = findChild(page, "licenseList")
            compare(browser.width, data.browser)
            compare(browser.x, 40)
            compare(list.parent.width, data.sidebar)
            verify(browser.height >= 240)
            compare(findChild(page, "contentScrollBar").policy, ScrollBar.AsNeeded)
        }

        function test_long_subtitle_scrolls() {
            fixture.setBrandingText("licenseSubtitle", window.longText("subtitle"))
            const page = makePage()
            fixture.setBrandingText("licenseSubtitle", "")
            const browser = findChild(page, "licenseBrowser")
            const area = findChild(page, "contentArea")
            compare(browser.height, 240)
            verify(area.contentHeight > area.height)
            compare(findChild(page, "contentScrollBar").policy, ScrollBar.AlwaysOn)
        }
    }
}
