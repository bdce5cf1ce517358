import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The welcome page against a fake installer model: what blocks Continue, the folder's
// refusal, the loading cover, the storage hint and the folder dialog's paths.
Item {
    id: window
    width: 1000
    height: 780

    Component {
        id: modelComponent
        FakeInstallerModel {}
    }

    Component {
        id: pageComponent
        WelcomePage {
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
        name: "WelcomePage"
        when: windowShown

        function init() {
            window.height = 780
            mercle.clear()
            fixture.setBrandingText("storageHint", "")
        }

        function makePage(modelProperties) {
            const model = createTemporaryObject(modelComponent, testCase, modelProperties || {})
            const page = createTemporaryObject(pageComponent, window, { viewModel: model })
            verify(page)
            return page
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(signalSpyComponent, testCase, { target: target, signalName: signalName })
        }

        function test_gating_data() {
            return [
                { tag: "loading", model: { loading: true, state: InstallerModel.Connecting },
                  enabled: false, overlay: true, banner: false, folderError: false },
                { tag: "connection failed",
                  model: { state: InstallerModel.Error, statusMessage: "Cannot connect to the installation service: gone" },
                  enabled: false, overlay: false, banner: true, folderError: false },
                { tag: "folder refused", model: { targetDirError: "Not an empty folder" },
                  enabled: false, overlay: false, banner: false, folderError: true },
                { tag: "ready", model: {}, enabled: true, overlay: false, banner: false, folderError: false },
            ]
        }

        function test_gating(data) {
            const page = makePage(data.model)
            const next = findChild(page, "continueButton")
            compare(next.enabled, data.enabled)
            compare(findChild(page, "loadingOverlay").visible, data.overlay)
            compare(findChild(page, "errorBanner").visible, data.banner)
            compare(findChild(page, "targetDirError").visible, data.folderError)
            if (data.banner) {
                compare(findChild(page, "errorText").text, page.viewModel.statusMessage)
                const banner = findChild(page, "errorBanner")
                compare(banner.y + banner.height, findChild(page, "buildNote").y - 8)
            }
            // Neither the build note nor the banner lies over the form.
            const area = findChild(page, "contentArea")
            const below = data.banner ? findChild(page, "errorBanner") : findChild(page, "buildNote")
            verify(area.y + area.height <= below.y)
            // A disabled Continue asks nothing and records nothing.
            mouseClick(next)
            compare(page.viewModel.setPathCalls, data.enabled ? 1 : 0)
            compare(mercle.calls, data.enabled ? ["interaction:continue"] : [])
        }

        function test_refused_folder_until_edited() {
            const refusal = "The installation folder must be empty or hold an installation"
            const page = makePage({ refusal: refusal })
            const continued = spyOn(page, "continueRequested")
            const next = findChild(page, "continueButton")
            mouseClick(next)
            compare(page.viewModel.setPathCalls, 1)
            compare(continued.count, 0)
            const error = findChild(page, "targetDirError")
            verify(error.visible)
            compare(error.text, refusal)
            verify(Qt.colorEqual(error.color, ThemeManager.colors.notification.danger.defaultColor))
            verify(!next.enabled)
            mouseClick(next)
            compare(page.viewModel.setPathCalls, 1)

            // Editing the folder clears the refusal and lets the user try again.
            page.viewModel.refusal = ""
            const field = findChild(page, "targetDirInput")
            field.forceActiveFocus()
            field.cursorPosition = field.text.length
            keyClick(Qt.Key_2)
            compare(page.viewModel.targetDir, "/home/user/OrvoBeta2")
            verify(!error.visible)
            verify(next.enabled)
            mouseClick(next)
            compare(continued.count, 1)
            compare(mercle.calls, ["interaction:continue", "interaction:continue"])
        }

        // Clearing the refusal enables Continue; it must not pull the keyboard away from
        // the field the user is typing in, and Return in the field continues.
        function test_typing_after_refusal_keeps_every_key() {
            const page = makePage({ refusal: "Not an empty folder" })
            const continued = spyOn(page, "continueRequested")
            mouseClick(findChild(page, "continueButton"))
            verify(findChild(page, "targetDirError").visible)
            page.viewModel.refusal = ""
            const field = findChild(page, "targetDirInput")
            field.forceActiveFocus()
            field.selectAll()
            const path = "/tmp/x/My Demo"
            for (let i = 0; i < path.length; ++i)
                keyClick(path[i])
            compare(field.text, path)
            compare(page.viewModel.targetDir, path)
            verify(field.activeFocus)
            verify(findChild(page, "continueButton").enabled)
            compare(continued.count, 0)
            keyClick(Qt.Key_Return)
            compare(continued.count, 1)
            compare(mercle.calls, ["interaction:continue", "interaction:continue"])
        }

        // The page opens on its folder field once the connection is made (not under the
        // loading cover); Return there continues, Return on a button presses that button.
        function test_opens_on_the_folder_field() {
            const page = makePage({ loading: true })
            const field = findChild(page, "targetDirInput")
            wait(50)
            verify(!field.activeFocus)
            page.viewModel.loading = false
            tryVerify(() => field.activeFocus)
            const continued = spyOn(page, "continueRequested")
            const exited = spyOn(page, "exitRequested")
            const dialog = findChild(page, "folderDialog")
            findChild(page, "browseButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => dialog.visible)
            dialog.reject()
            tryVerify(() => !dialog.visible)
            findChild(page, "exitButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(exited.count, 1)
            compare(continued.count, 0)
            compare(page.viewModel.setPathCalls, 0)
            field.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(continued.count, 1)
            // The keypad's Enter means what Return means, in the field and on a button.
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            compare(continued.count, 2)
            findChild(page, "exitButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            compare(exited.count, 2)
            compare(continued.count, 2)
        }

        function test_short_window_shows_the_field_data() {
            return [
                { tag: "tall", height: 780, top: 60 },
                // What 1366x768 at 1.5 and 1280x800 at 2 leave for the window.
                { tag: "452 high", height: 452, top: 16 },
                { tag: "340 high", height: 340, top: 16 },
            ]
        }

        // A short window keeps a smaller margin above the title and opens scrolled to the
        // folder field, which has the focus.
        function test_short_window_shows_the_field(data) {
            window.height = data.height
            const page = makePage()
            const column = findChild(page, "welcomeColumn")
            const area = findChild(page, "contentArea")
            const field = findChild(page, "targetDirInput")
            tryVerify(() => field.activeFocus)
            waitForRendering(page)
            compare(column.y, data.top)
            tryVerify(() => {
                const top = field.mapToItem(area, 0, 0).y
                return top >= 0 && top + field.height <= area.height
            }, 3000, "the field lies outside the visible part of the page")
        }

        // A chosen folder that the service would refuse comes back with the product's
        // folder in it; any other stays as chosen.
        function test_folder_dialog_proposes_a_folder_inside() {
            const occupied = fixture.tempDir + "/Projects"
            const page = makePage({ occupied: [occupied] })
            const dialog = findChild(page, "folderDialog")
            for (const chosen of [occupied, fixture.tempDir + "/Empty"]) {
                mouseClick(findChild(page, "browseButton"))
                tryVerify(() => dialog.visible)
                dialog.selectedFolder = fixture.folderUrl(chosen)
                dialog.accept()
                const expected = chosen === occupied ? occupied + "/OrvoBeta" : chosen
                compare(findChild(page, "targetDirInput").text, expected)
                compare(page.viewModel.targetDir, expected)
            }
        }

        function test_loading_message_data() {
            return [
                { tag: "no status yet", status: "", shown: "Initializing…" },
                { tag: "status", status: "Connecting to the installation service…",
                  shown: "Connecting to the installation service…" },
                { tag: "markup stays text", status: "<b>bold</b>", shown: "<b>bold</b>" },
            ]
        }

        function test_loading_message(data) {
            const page = makePage({ loading: true, statusMessage: data.status })
            const message = findChild(page, "loadingMessage")
            compare(message.text, data.shown)
            compare(message.textFormat, Text.PlainText)
        }

        function test_storage_hint_data() {
            return [
                { tag: "empty", hint: "" },
                { tag: "set", hint: "A typical installation needs about 2 GB." },
            ]
        }

        function test_storage_hint(data) {
            fixture.setBrandingText("storageHint", data.hint)
            const page = makePage()
            const column = findChild(page, "welcomeColumn")
            const row = findChild(page, "folderRow")
            const hint = findChild(page, "storageHint")
            waitForRendering(page)
            compare(hint.visible, data.hint !== "")
            compare(findChild(page, "storageHintSpacer").visible, data.hint !== "")
            if (data.hint === "")
                compare(column.implicitHeight, row.y + row.height)
            else
                compare(column.implicitHeight, hint.y + hint.height)
        }

        function test_folder_dialog_paths_data() {
            return [
                { tag: "blank, hash and percent", name: "a b#c%d" },
                { tag: "non-ASCII", name: "Ünïcødé 文件夹" },
                { tag: "percent escape look-alike", name: "x%20y" },
            ]
        }

        function test_folder_dialog_paths(data) {
            const path = fixture.tempDir + "/" + data.name
            const page = makePage()
            compare(page.pathFromFolderUrl(fixture.folderUrl(path)), path)

            // The same through the dialog: open it with Browse, choose, accept.
            const dialog = findChild(page, "folderDialog")
            mouseClick(findChild(page, "browseButton"))
            tryVerify(() => dialog.visible)
            dialog.selectedFolder = fixture.folderUrl(path)
            dialog.accept()
            compare(findChild(page, "targetDirInput").text, path)
            compare(page.viewModel.targetDir, path)
        }

        // The dialog opens where the suggested folder is, whatever the working folder.
        function test_dialog_starts_at_suggested_folder() {
            const page = makePage({ targetDir: fixture.tempDir + "/My #1 Product" })
            const dialog = findChild(page, "folderDialog")
            mouseClick(findChild(page, "browseButton"))
            tryVerify(() => dialog.visible)
            compare(page.pathFromFolderUrl(dialog.currentFolder), fixture.tempDir)
            dialog.reject()
            tryVerify(() => !dialog.visible)
        }

        function test_cancelled_dialog_changes_nothing() {
            const page = makePage()
            const dialog = findChild(page, "folderDialog")
            mouseClick(findChild(page, "browseButton"))
            tryVerify(() => dialog.visible)
            dialog.reject()
            tryVerify(() => !dialog.visible)
            compare(findChild(page, "targetDirInput").text, "/home/user/OrvoBeta")
            compare(page.viewModel.targetDir, "/home/user/OrvoBeta")
        }

        function test_content_width_data() {
            return [
                { tag: "680", width: 680, column: 632 },
                { tag: "1000", width: 1000, column: 784 },
                { tag: "1200", width: 1200, column: 784 },
            ]
        }

        function test_content_width(data) {
            const page = makePage()
            page.width = data.width
            const column = findChild(page, "welcomeColumn")
            compare(column.width, data.column)
            compare(column.x, (data.width - data.column) / 2)
        }

        function test_build_note_and_exit() {
            const page = makePage()
            compare(findChild(page, "buildText").text, "Build: " + BuildInfo.version + " (" + BuildInfo.buildDate + ")")
            compare(findChild(page, "productText").text, "Product: " + Branding.productName)
            compare(findChild(page, "buildNote").opacity, 0.35)
            compare(findChild(page, "welcomeTitle").text, "Select install location")
            compare(findChild(page, "welcomeSubtitle").text, Branding.welcomeSubtitle)
            const exited = spyOn(page, "exitRequested")
            mouseClick(findChild(page, "exitButton"))
            compare(exited.count, 1)
            compare(mercle.calls, ["interaction:exit"])
        }
    }
}
