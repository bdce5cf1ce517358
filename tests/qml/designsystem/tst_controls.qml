import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OrvoDesignSystem.Style as DS
import "RoleColors.js" as RoleColors

// Colour and size tables of the button, toggle and text-field controls. Every role of
// the active theme gets its own colour for the run, so a colour names one role.
TestCase {
    id: testCase
    name: "Controls"
    when: windowShown
    visible: true
    width: 400
    height: 300

    property var saved

    function initTestCase() {
        ThemeManager.currentFamily = ThemeManager.Family.Development
        ThemeManager.currentMode = ThemeManager.Mode.Light
        saved = RoleColors.paint(ThemeManager.colors)
        tryCompare(FontService, "iconFont", "OrvoIcons")
    }

    function cleanupTestCase() {
        RoleColors.restore(ThemeManager.developmentLightTheme, saved)
    }

    function role(path) {
        return RoleColors.role(ThemeManager.colors, path)
    }

    function compareRole(actual, path, what) {
        verify(Qt.colorEqual(actual, role(path)),
               what + ": " + RoleColors.nameOf(ThemeManager.colors, actual) + ", expected " + path)
    }

    function tryRole(object, property, path) {
        tryVerify(function() { return Qt.colorEqual(object[property], role(path)) }, 1000,
                  property + ": " + RoleColors.nameOf(ThemeManager.colors, object[property])
                  + ", expected " + path)
    }

    // Puts a control into a state with real input: hovered, pressed or disabled.
    function enterState(control, state) {
        control.hoverEnabled = true
        if (state === "disabled") {
            control.enabled = false
        } else if (state === "hovered") {
            mouseMove(control, control.width / 2, control.height / 2)
            tryCompare(control, "hovered", true)
        } else if (state === "pressed") {
            mouseMove(control, control.width / 2, control.height / 2)
            mousePress(control)
            verify(control.pressed)
        }
    }

    function leaveState(control, state) {
        if (state === "pressed")
            mouseRelease(control)
        mouseMove(testCase, testCase.width - 1, testCase.height - 1)
    }

    Component {
        id: button
        DS.Button { text: "Continue" }
    }

    function test_buttonColours_data() {
        const table = {
            // variant: [normal, hovered, pressed, disabled] fill; text; border (normal,
            // hovered, pressed, disabled); border width
            0: { fill: ["primary.defaultColor", "primary.muted", "primary.subtle", "foreground.muted"],
                 text: "text.onAccent", border: ["transparent", "transparent", "transparent", "stroke.subtle"], width: 0 },
            1: { fill: ["transparent", "background.muted", "background.subtle", "transparent"],
                 text: "text.defaultColor", border: ["stroke.muted", "stroke.strong", "stroke.strong", "stroke.subtle"], width: 1 },
            2: { fill: ["foreground.subtle", "foreground.muted", "foreground.defaultColor", "foreground.subtle"],
                 text: "text.defaultColor", border: ["stroke.subtle", "stroke.subtle", "stroke.subtle", "stroke.subtle"], width: 1 },
            3: { fill: ["transparent", "background.muted", "background.subtle", "transparent"],
                 text: "text.defaultColor", border: ["transparent", "transparent", "transparent", "stroke.subtle"], width: 0 },
            9: { fill: ["primary.defaultColor", "primary.defaultColor", "primary.defaultColor", "foreground.muted"],
                 text: "text.onAccent", border: ["transparent", "transparent", "transparent", "stroke.subtle"], width: 0 },
        }
        const names = { 0: "Primary", 1: "Secondary", 2: "Tertiary", 3: "Ghost", 9: "other" }
        const states = ["normal", "hovered", "pressed", "disabled"]
        const rows = []
        for (const v in table) {
            for (let s = 0; s < states.length; ++s) {
                rows.push({ tag: names[v] + " " + states[s], variant: Number(v), state: states[s],
                            fill: table[v].fill[s], border: table[v].border[s], borderWidth: table[v].width,
                            text: states[s] === "disabled" ? "text.subtle" : table[v].text })
            }
        }
        return rows
    }

    function test_buttonColours(row) {
        const b = createTemporaryObject(button, testCase, { variant: row.variant, iconText: FontService.icon("action-check") })
        enterState(b, row.state)
        compareRole(b.background.color, row.fill, "fill")
        compareRole(b.background.border.color, row.border, "border")
        compare(b.background.border.width, row.borderWidth)
        compareRole(findChild(b, "label").color, row.text, "label")
        compareRole(findChild(b, "iconGlyph").color, row.text, "glyph")
        leaveState(b, row.state)
    }

    function test_buttonFocusDoesNotShow() {
        const b = createTemporaryObject(button, testCase, { variant: DS.Button.Variant.Secondary })
        const before = [b.background.color, b.background.border.color]
        b.forceActiveFocus()
        verify(b.activeFocus)
        compare(b.background.color, before[0])
        compare(b.background.border.color, before[1])
    }

    function test_buttonSizes_data() {
        return [
            { tag: "Large", size: 2, height: 40, h: 16, v: 12, icon: 18, font: TypographyTokens.buttonLarge.font },
            { tag: "Medium", size: 1, height: 32, h: 12, v: 8, icon: 16, font: TypographyTokens.buttonMedium.font },
            { tag: "Small", size: 0, height: 24, h: 8, v: 6, icon: 14, font: TypographyTokens.buttonSmall.font },
            { tag: "other", size: 7, height: 32, h: 12, v: 8, icon: 16, font: TypographyTokens.buttonMedium.font },
        ]
    }

    function test_buttonSizes(row) {
        const b = createTemporaryObject(button, testCase, { size: row.size, iconText: FontService.icon("tools-key") })
        compare(b.buttonHeight, row.height)
        compare(b.background.implicitHeight, row.height)
        compare(b.background.implicitWidth, 100)
        compare(b.leftPadding, row.h)
        compare(b.rightPadding, row.h)
        compare(b.topPadding, row.v)
        compare(b.bottomPadding, row.v)
        compare(b.spacing, 8)
        compare(findChild(b, "iconGlyph").font.pixelSize, row.icon)
        compare(findChild(b, "iconGlyph").font.family, "OrvoIcons")
        const label = findChild(b, "label")
        compare(label.font.pixelSize, row.font.pixelSize)
        compare(label.font.weight, row.font.weight)
        compare(label.font.family, "Inter")
    }

    function test_buttonContent() {
        // Glyph and image: only the glyph shows.
        ignoreWarning(/Cannot open/)
        let b = createTemporaryObject(button, testCase, { iconText: FontService.icon("action-check"),
                                                          iconSource: "qrc:/nothing.png" })
        verify(findChild(b, "iconGlyph").visible)
        verify(!findChild(b, "iconImage").visible)
        // No text: only the icon.
        b = createTemporaryObject(button, testCase, { text: "", iconText: FontService.icon("action-check") })
        verify(!findChild(b, "label").visible)
        verify(findChild(b, "iconGlyph").visible)
        // Neither icon nor text: the background's implicit size.
        b = createTemporaryObject(button, testCase, { text: "" })
        compare(b.implicitWidth, 100)
        compare(b.implicitHeight, b.buttonHeight)
        // The icon follows the text when placed on the right.
        b = createTemporaryObject(button, testCase, { iconText: FontService.icon("action-check"),
                                                      iconPosition: DS.Button.IconPosition.Right })
        waitForRendering(b)
        verify(findChild(b, "iconGlyph").x > findChild(b, "label").x)
        // A button narrower than its text elides the label.
        b = createTemporaryObject(button, testCase, { text: "A rather long label for a button", width: 100 })
        const label = findChild(b, "label")
        verify(label.width < label.implicitWidth)
        verify(label.truncated)
    }

    Component {
        id: checkBox
        DS.CheckBox { text: "I accept" }
    }

    function test_checkBox_data() {
        return [
            { tag: "unchecked", check: Qt.Unchecked, state: "normal", fill: "transparent", bw: 1, border: "stroke.muted" },
            { tag: "unchecked hovered", check: Qt.Unchecked, state: "hovered", fill: "transparent", bw: 1, border: "stroke.strong" },
            { tag: "unchecked disabled", check: Qt.Unchecked, state: "disabled", fill: "transparent", bw: 1, border: "stroke.subtle" },
            { tag: "checked", check: Qt.Checked, state: "normal", fill: "primary.defaultColor", bw: 0, glyph: "text.onAccent" },
            { tag: "checked hovered", check: Qt.Checked, state: "hovered", fill: "primary.muted", bw: 0, glyph: "text.onAccent" },
            { tag: "checked disabled", check: Qt.Checked, state: "disabled", fill: "foreground.muted", bw: 0, glyph: "background.defaultColor" },
            { tag: "partial", check: Qt.PartiallyChecked, state: "normal", fill: "primary.defaultColor", bw: 0, glyph: "text.onAccent" },
            { tag: "partial disabled", check: Qt.PartiallyChecked, state: "disabled", fill: "foreground.muted", bw: 0, glyph: "background.defaultColor" },
        ]
    }

    function test_checkBox(row) {
        const c = createTemporaryObject(checkBox, testCase, { checkState: row.check })
        enterState(c, row.state)
        const indicator = findChild(c, "indicator")
        compareRole(indicator.color, row.fill, "fill")
        compare(indicator.border.width, row.bw)
        if (row.border)
            compareRole(indicator.border.color, row.border, "border")
        const check = findChild(c, "checkGlyph")
        const partial = findChild(c, "partialGlyph")
        compare(check.visible, row.check === Qt.Checked)
        compare(partial.visible, row.check === Qt.PartiallyChecked)
        compare(check.text, FontService.icon("action-check"))
        compare(partial.text, FontService.icon("file-minus"))
        if (row.glyph)
            compareRole((row.check === Qt.Checked ? check : partial).color, row.glyph, "glyph")
        compareRole(findChild(c, "label").color, row.state === "disabled" ? "text.subtle" : "text.defaultColor", "label")
        leaveState(c, row.state)
    }

    function test_checkBoxLayout() {
        let c = createTemporaryObject(checkBox, testCase, { text: "", width: 100 })
        compare(findChild(c, "indicator").x, 42)   // centred without text
        c = createTemporaryObject(checkBox, testCase)
        compare(findChild(c, "indicator").x, 0)
        compare(findChild(c, "label").leftPadding, 16 + 8)
        compare(c.tristate, false)
        // A click toggles it; the label links report through the label.
        mouseClick(c)
        verify(c.checked)
    }

    Component {
        id: radio
        DS.RadioButton { text: "Option" }
    }

    function test_radioButton_data() {
        return [
            { tag: "unchecked", checked: false, state: "normal", border: "stroke.subtle" },
            { tag: "checked", checked: true, state: "normal", border: "stroke.muted", dot: "primary.defaultColor" },
            { tag: "hovered", checked: true, state: "hovered", border: "stroke.strong", dot: "primary.defaultColor" },
            { tag: "disabled", checked: true, state: "disabled", border: "stroke.subtle", dot: "stroke.subtle" },
        ]
    }

    function test_radioButton(row) {
        const r = createTemporaryObject(radio, testCase, { checked: row.checked })
        enterState(r, row.state)
        const indicator = findChild(r, "indicator")
        tryRole(indicator.border, "color", row.border)
        compare(findChild(r, "dot").visible, row.checked)
        if (row.dot)
            tryRole(findChild(r, "dot"), "color", row.dot)
        leaveState(r, row.state)
    }

    Component {
        id: textField
        DS.TextField { placeholderText: "Folder" }
    }

    // The first matching state decides the border: disabled, error, focus, hover.
    function test_textFieldBorder_data() {
        return [
            { tag: "plain", enabled: true, error: false, focus: false, hover: false, border: "stroke.subtle", text: "text.defaultColor", placeholder: "text.subtle" },
            { tag: "hovered", enabled: true, error: false, focus: false, hover: true, border: "stroke.muted", text: "text.defaultColor", placeholder: "text.subtle" },
            { tag: "focused and hovered", enabled: true, error: false, focus: true, hover: true, border: "stroke.strong", text: "text.defaultColor", placeholder: "text.subtle" },
            { tag: "error, focused, hovered", enabled: true, error: true, focus: true, hover: true, border: "notification.danger.defaultColor", text: "notification.danger.defaultColor", placeholder: "notification.danger.defaultColor" },
            { tag: "disabled with error", enabled: false, error: true, focus: false, hover: false, border: "stroke.subtle", text: "text.subtle", placeholder: "notification.danger.defaultColor" },
        ]
    }

    function test_textFieldBorder(row) {
        const f = createTemporaryObject(textField, testCase, { hasError: row.error, hoverEnabled: true })
        if (row.hover) {
            mouseMove(f, 10, 10)
            tryCompare(f, "hovered", true)
        }
        if (row.focus) {
            f.forceActiveFocus()
            verify(f.activeFocus)
        }
        f.enabled = row.enabled
        tryRole(f.background.border, "color", row.border)
        compareRole(f.color, row.text, "text")
        compareRole(findChild(f, "placeholder").color, row.placeholder, "placeholder")
        verify(findChild(f, "placeholder").visible)
        mouseMove(testCase, testCase.width - 1, testCase.height - 1)
    }

    function test_textFieldSizesAndCursor() {
        let f = createTemporaryObject(textField, testCase)
        compare(f.background.implicitHeight, 32)
        compare(f.background.implicitWidth, 200)
        compare(f.font.pixelSize, 12)
        compare([f.leftPadding, f.rightPadding, f.topPadding, f.bottomPadding], [8, 8, 6, 6])
        f = createTemporaryObject(textField, testCase, { size: DS.TextField.Size.Small })
        compare(f.background.implicitHeight, 24)
        compare(f.font.pixelSize, 10)
        // Typing hides the placeholder; the cursor shows while focused.
        f.forceActiveFocus()
        keyClick(Qt.Key_A)
        compare(f.text, "a")
        verify(!findChild(f, "placeholder").visible)
        tryVerify(function() { return f.cursorVisible })
        compareRole(f.selectionColor, "primary.defaultColor", "selection")
        compareRole(f.selectedTextColor, "text.onAccent", "selected text")
    }

    Component {
        id: switchControl
        DS.Switch { text: "Telemetry" }
    }

    function test_switchColours_data() {
        return [
            { tag: "off", checked: false, state: "normal", track: "foreground.defaultColor" },
            { tag: "off hovered", checked: false, state: "hovered", track: "stroke.muted" },
            { tag: "on", checked: true, state: "normal", track: "primary.muted" },
            { tag: "on hovered", checked: true, state: "hovered", track: "primary.defaultColor" },
            { tag: "on pressed", checked: true, state: "pressed", track: "primary.subtle" },
            { tag: "disabled", checked: true, state: "disabled", track: "background.subtle", knob: "text.subtle" },
        ]
    }

    function test_switchColours(row) {
        const s = createTemporaryObject(switchControl, testCase, { checked: row.checked })
        enterState(s, row.state)
        tryRole(findChild(s, "track"), "color", row.track)
        tryRole(findChild(s, "knob"), "color", row.knob || "text.onAccent")
        leaveState(s, row.state)
    }

    function test_switchKnobTiming() {
        const s = createTemporaryObject(switchControl, testCase)
        const knob = findChild(s, "knob")
        compare(knob.baseWidth, 18)
        compare(knob.inset, 3)
        compare(knob.width, 18)
        compare(knob.x, 3)
        const indicator = findChild(s, "indicator")

        // Pressing stretches the knob to 1.5 times its width.
        mousePress(indicator)
        tryCompare(knob, "width", 27)
        // On release it stays stretched while it travels, then shrinks.
        mouseRelease(indicator)
        verify(s.checked)
        verify(knob.stretchHeld)
        compare(knob.width, 27)
        tryCompare(knob, "targetX", 27)
        tryCompare(knob, "stretchHeld", false)
        tryCompare(knob, "width", 18)
        compare(knob.x, 27)

        // Pressing again within the hold ends it; the knob stays stretched while down.
        mousePress(indicator)
        mouseRelease(indicator)
        verify(!s.checked)
        verify(knob.stretchHeld)
        mousePress(indicator)
        verify(!knob.stretchHeld)
        wait(300)
        compare(knob.width, 27)
        // A stretched knob on the left grows towards the middle from its end.
        compare(knob.x, knob.targetX)
        mouseRelease(indicator)
        verify(s.checked)
        verify(knob.stretchHeld)
        tryCompare(knob, "width", 18)
    }

    Component {
        id: toolButton
        DS.ToolButton { iconText: FontService.icon("navigation-settings") }
    }

    function test_toolButton_data() {
        return [
            { tag: "Large", size: 2, padding: 8, side: 32 },
            { tag: "Medium", size: 1, padding: 4, side: 24 },
            { tag: "Small", size: 0, padding: 2, side: 20 },
            { tag: "other", size: 5, padding: 8, side: 32 },
        ]
    }

    function test_toolButton(row) {
        const t = createTemporaryObject(toolButton, testCase, { size: row.size, showBorder: true })
        compare(t.padding, row.padding)
        compare(t.background.implicitWidth, row.side)
        compare(t.background.implicitHeight, row.side)
        compare(findChild(t, "glyph").font.pixelSize, 16)
        compare(findChild(t, "glyph").font.family, "OrvoIcons")
        compareRole(t.background.border.color, "stroke.subtle", "border")
        compare(t.background.border.width, 1)
        enterState(t, "pressed")
        compareRole(t.background.color, "foreground.muted", "pressed fill")
        compareRole(t.background.border.color, "stroke.strong", "pressed border")
        leaveState(t, "pressed")
        t.showBorder = false
        compare(t.background.border.width, 0)
        compareRole(t.background.border.color, "transparent", "no border")
    }
}
