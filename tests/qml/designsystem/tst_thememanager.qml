import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Theme

TestCase {
    id: testCase
    name: "ThemeManager"

    function init() {
        ThemeManager.currentFamily = ThemeManager.Family.Development
        ThemeManager.currentMode = ThemeManager.Mode.Light
    }

    function cleanupTestCase() {
        init()
    }

    function hex(c) {
        return String(c)
    }

    function test_defaults() {
        // The state before anything sets it.
        compare(ThemeManager.currentFamily, ThemeManager.Family.Development)
        compare(ThemeManager.currentMode, ThemeManager.Mode.Light)
        verify(ThemeManager.colors === ThemeManager.developmentLightTheme)
        verify(ThemeManager.activeTheme === ThemeManager.colors)
        verify(ThemeManager.isLight)
        verify(!ThemeManager.isDark)
        compare(ThemeManager.Family.Neutral, 3)
        compare(ThemeManager.Mode.Dark, 1)
    }

    // Every family in both modes: the theme chosen, and colours that tell the
    // families apart (primary, accent text, text on accent, first gradient).
    function test_familyAndMode_data() {
        return [
            { tag: "Development Light", family: 0, mode: 0, theme: "developmentLightTheme", primary: "#27bf73", accent: "#1f9b5d", onAccent: "#fcfcfc", g1: "#27bf73", bg: "#fcfcfc" },
            { tag: "Development Dark", family: 0, mode: 1, theme: "developmentDarkTheme", primary: "#1f9b5d", accent: "#27bf73", onAccent: "#fcfcfc", g1: "#00414a", bg: "#1f1f1f" },
            { tag: "Design Light", family: 1, mode: 0, theme: "designLightTheme", primary: "#13b2e4", accent: "#0690c3", onAccent: "#fcfcfc", g1: "#13b2e4", bg: "#fcfcfc" },
            { tag: "Design Dark", family: 1, mode: 1, theme: "designDarkTheme", primary: "#0690c3", accent: "#13b2e4", onAccent: "#fcfcfc", g1: "#00414a", bg: "#1f1f1f" },
            { tag: "ZRM Light", family: 2, mode: 0, theme: "zrmLightTheme", primary: "#9453f9", accent: "#7d31ec", onAccent: "#fcfcfc", g1: "#b182fe", bg: "#fcfcfc" },
            { tag: "ZRM Dark", family: 2, mode: 1, theme: "zrmDarkTheme", primary: "#7d31ec", accent: "#9453f9", onAccent: "#fcfcfc", g1: "#5a1faa", bg: "#1f1f1f" },
            { tag: "Neutral Light", family: 3, mode: 0, theme: "neutralLightTheme", primary: "#2d2d2d", accent: "#1f1f1f", onAccent: "#fcfcfc", g1: "#4a4a4a", bg: "#fcfcfc" },
            { tag: "Neutral Dark", family: 3, mode: 1, theme: "neutralDarkTheme", primary: "#f2f2f2", accent: "#fcfcfc", onAccent: "#181818", g1: "#181818", bg: "#1f1f1f" },
            // Out of range: any other family is Development, any other mode is dark.
            { tag: "family 7, light", family: 7, mode: 0, theme: "developmentLightTheme", primary: "#27bf73", accent: "#1f9b5d", onAccent: "#fcfcfc", g1: "#27bf73", bg: "#fcfcfc" },
            { tag: "family -1, dark", family: -1, mode: 1, theme: "developmentDarkTheme", primary: "#1f9b5d", accent: "#27bf73", onAccent: "#fcfcfc", g1: "#00414a", bg: "#1f1f1f" },
            { tag: "Neutral, mode 5", family: 3, mode: 5, theme: "neutralDarkTheme", primary: "#f2f2f2", accent: "#fcfcfc", onAccent: "#181818", g1: "#181818", bg: "#1f1f1f" },
            { tag: "ZRM, mode -1", family: 2, mode: -1, theme: "zrmDarkTheme", primary: "#7d31ec", accent: "#9453f9", onAccent: "#fcfcfc", g1: "#5a1faa", bg: "#1f1f1f" },
        ]
    }

    function test_familyAndMode(row) {
        ThemeManager.setThemeFamilyByEnum(row.family)
        ThemeManager.currentMode = row.mode
        compare(ThemeManager.currentFamily, row.family)
        verify(ThemeManager.colors === ThemeManager[row.theme], "theme " + row.theme)
        compare(hex(ThemeManager.colors.primary.defaultColor), row.primary)
        compare(hex(ThemeManager.colors.text.accent), row.accent)
        compare(hex(ThemeManager.colors.text.onAccent), row.onAccent)
        compare(hex(ThemeManager.colors.gradient.gradient1.start), row.g1)
        compare(hex(ThemeManager.colors.background.defaultColor), row.bg)
        compare(hex(ThemeManager.primary), row.primary)
        compare(ThemeManager.isLight, row.mode === 0)
        compare(ThemeManager.isDark, row.mode === 1)
    }

    // All 35 roles of the theme the wizard uses, in both modes.
    function test_neutralRoles_data() {
        const light = {
            "base.black": "#181818", "base.white": "#fcfcfc",
            "primary.defaultColor": "#2d2d2d", "primary.muted": "#1f1f1f", "primary.subtle": "#121212",
            "background.defaultColor": "#fcfcfc", "background.muted": "#f2f2f2", "background.subtle": "#e3e3e3",
            "foreground.defaultColor": "#bebebe", "foreground.muted": "#cdcdcd", "foreground.subtle": "#e3e3e3",
            "text.defaultColor": "#2d2d2d", "text.muted": "#595959", "text.subtle": "#aeaeae",
            "text.accent": "#1f1f1f", "text.onAccent": "#fcfcfc",
            "stroke.strong": "#595959", "stroke.muted": "#9d9d9d", "stroke.subtle": "#cdcdcd",
            "notification.alert.defaultColor": "#bc7a19", "notification.alert.muted": "#eb991f", "notification.alert.subtle": "#ffebcd",
            "notification.info.defaultColor": "#361eab", "notification.info.muted": "#654fd4", "notification.info.subtle": "#d9d2f9",
            "notification.danger.defaultColor": "#b00f36", "notification.danger.muted": "#dc1343", "notification.danger.subtle": "#faced9",
            "notification.success.defaultColor": "#12834b", "notification.success.muted": "#1f9b5d", "notification.success.subtle": "#dbfdec",
            "gradient.gradient1.start": "#4a4a4a", "gradient.gradient1.stop": "#181818",
            "gradient.gradient2.start": "#9d9d9d", "gradient.gradient2.stop": "#595959",
        }
        const dark = {
            "base.black": "#181818", "base.white": "#fcfcfc",
            "primary.defaultColor": "#f2f2f2", "primary.muted": "#cdcdcd", "primary.subtle": "#aeaeae",
            "background.defaultColor": "#1f1f1f", "background.muted": "#262626", "background.subtle": "#2d2d2d",
            "foreground.defaultColor": "#4a4a4a", "foreground.muted": "#3f3f3f", "foreground.subtle": "#353535",
            "text.defaultColor": "#f2f2f2", "text.muted": "#aeaeae", "text.subtle": "#595959",
            "text.accent": "#fcfcfc", "text.onAccent": "#181818",
            "stroke.strong": "#e3e3e3", "stroke.muted": "#909090", "stroke.subtle": "#3f3f3f",
            "notification.alert.defaultColor": "#efad4c", "notification.alert.muted": "#bc7a19", "notification.alert.subtle": "#3f2c11",
            "notification.info.defaultColor": "#654fd4", "notification.info.muted": "#4530b0", "notification.info.subtle": "#1e1450",
            "notification.danger.defaultColor": "#e34269", "notification.danger.muted": "#b00f36", "notification.danger.subtle": "#33161c",
            "notification.success.defaultColor": "#27bf73", "notification.success.muted": "#12834b", "notification.success.subtle": "#133122",
            "gradient.gradient1.start": "#181818", "gradient.gradient1.stop": "#4a4a4a",
            "gradient.gradient2.start": "#4a4a4a", "gradient.gradient2.stop": "#909090",
        }
        return [{ tag: "light", mode: 0, roles: light }, { tag: "dark", mode: 1, roles: dark }]
    }

    function test_neutralRoles(row) {
        ThemeManager.setThemeFamilyByEnum(ThemeManager.Family.Neutral)
        ThemeManager.currentMode = row.mode
        let count = 0
        for (const path in row.roles) {
            let v = ThemeManager.colors
            for (const part of path.split("."))
                v = v[part]
            compare(hex(v), row.roles[path], path)
            ++count
        }
        compare(count, 35)
    }

    function test_wizardStart() {
        // The wizard picks Neutral and follows a dark desktop.
        ThemeManager.setThemeFamilyByEnum(ThemeManager.Family.Neutral)
        ThemeManager.setDarkMode()
        compare(hex(ThemeManager.colors.text.defaultColor), "#f2f2f2")
        compare(hex(ThemeManager.colors.background.defaultColor), "#1f1f1f")
    }

    function test_aliases() {
        ThemeManager.setThemeFamilyByEnum(ThemeManager.Family.Design)
        const c = ThemeManager.colors
        compare(ThemeManager.primaryHover, c.primary.muted)
        compare(ThemeManager.primaryActive, c.primary.subtle)
        compare(ThemeManager.success, c.notification.success.defaultColor)
        compare(ThemeManager.info, c.notification.info.defaultColor)
        compare(ThemeManager.warning, c.notification.alert.defaultColor)
        compare(ThemeManager.error, c.notification.danger.defaultColor)
        compare(ThemeManager.textPrimary, c.text.defaultColor)
        compare(ThemeManager.textSecondary, c.text.muted)
        compare(ThemeManager.textDisabled, c.text.subtle)
        compare(ThemeManager.bgPrimary, c.background.defaultColor)
        compare(ThemeManager.bgSecondary, c.background.subtle)
        compare(ThemeManager.bgTertiary, c.background.muted)
        compare(ThemeManager.borderDefault, c.stroke.muted)
        compare(ThemeManager.borderSubtle, c.stroke.subtle)
        compare(ThemeManager.borderStrong, c.stroke.strong)
        // The aliases are bindings: a mode change carries through.
        ThemeManager.setDarkMode()
        compare(hex(ThemeManager.primary), "#0690c3")
    }

    function test_setThemeFamily_data() {
        return [
            { tag: "Development", name: "Development", expected: 0 },
            { tag: "Design", name: "Design", expected: 1 },
            { tag: "ZRM", name: "ZRM", expected: 2 },
            { tag: "Neutral", name: "Neutral", expected: 3 },
            { tag: "wrong case", name: "neutral", expected: 1 },
            { tag: "empty", name: "", expected: 1 },
            { tag: "unknown", name: "Dark", expected: 1 },
        ]
    }

    function test_setThemeFamily(row) {
        ThemeManager.currentFamily = ThemeManager.Family.Design
        ThemeManager.setThemeFamily(row.name)
        compare(ThemeManager.currentFamily, row.expected)
    }

    function test_familyName_data() {
        return [
            { tag: "0", family: 0, name: "Development" },
            { tag: "1", family: 1, name: "Design" },
            { tag: "2", family: 2, name: "ZRM" },
            { tag: "3", family: 3, name: "Neutral" },
            { tag: "7", family: 7, name: "Development" },
            { tag: "-1", family: -1, name: "Development" },
        ]
    }

    function test_familyName(row) {
        ThemeManager.setThemeFamilyByEnum(row.family)
        compare(ThemeManager.currentFamily, row.family)
        compare(ThemeManager.getCurrentFamilyName(), row.name)
    }

    function test_modes() {
        ThemeManager.toggleMode()
        compare(ThemeManager.currentMode, ThemeManager.Mode.Dark)
        ThemeManager.toggleMode()
        compare(ThemeManager.currentMode, ThemeManager.Mode.Light)
        ThemeManager.setDarkMode()
        verify(ThemeManager.isDark)
        ThemeManager.setLightMode()
        verify(ThemeManager.isLight)
        // Mode 5: dark theme, yet neither dark nor light; shadows keep their light alphas.
        ThemeManager.currentMode = 5
        verify(!ThemeManager.isDark && !ThemeManager.isLight)
        verify(ThemeManager.colors === ThemeManager.developmentDarkTheme)
        fuzzyCompare(EffectTokens.shadow.defaultShadow.color.a, 0.15, 0.01)
        ThemeManager.toggleMode()
        compare(ThemeManager.currentMode, ThemeManager.Mode.Light)
    }

    function test_colorScales() {
        compare(hex(ColorTokens.neutral.c000), "#ffffff")
        compare(hex(ColorTokens.neutral.c650), "#3f3f3f")
        compare(hex(ColorTokens.neutral.c1000), "#000000")
        compare(hex(ColorTokens.moss.c1000), "#272c1b")
        compare(hex(ColorTokens.lemon.c500), "#dbeb00")
        // Half steps and c000 of the other scales stay black.
        compare(hex(ColorTokens.neon.c150), "#000000")
        compare(hex(ColorTokens.red.c000), "#000000")
        compare(hex(ColorTokens.pine.c950), "#000000")
        compare(hex(ColorTokens.white), "#ffffff")
        compare(hex(ColorTokens.black), "#000000")
        compare(hex(ColorTokens.primaryLight), "#3cc8f4")
        compare(hex(ColorTokens.primary), "#13b2e4")
        compare(hex(ColorTokens.primaryDark), "#0690c3")
        compare(hex(ColorTokens.success), "#27bf73")
        compare(hex(ColorTokens.warning), "#eb991f")
        compare(hex(ColorTokens.error), "#dc1343")
        compare(hex(ColorTokens.info), "#13b2e4")
    }

    Component {
        id: plainTheme
        Theme {}
    }

    function test_themeDefaults() {
        // A bare Theme: Development Light, with pure black and white as its base.
        const t = createTemporaryObject(plainTheme, testCase)
        compare(hex(t.base.black), "#000000")
        compare(hex(t.base.white), "#ffffff")
        compare(hex(t.primary.defaultColor), "#27bf73")
        compare(hex(t.text.accent), "#1f9b5d")
        compare(hex(t.gradient.gradient1.stop), "#0a6078")
        compare(hex(t.notification.danger.subtle), "#faced9")
        verify(ThemeComponents.notificationColorsType.alert !== null)
    }

    function test_spacingAndRadius() {
        compare([SpacingTokens.xxs, SpacingTokens.xs, SpacingTokens.s, SpacingTokens.m,
                 SpacingTokens.l, SpacingTokens.xl, SpacingTokens.xxl], [2, 4, 6, 8, 12, 16, 24])
        compare(SpacingTokens.gapVertical.xs, 4)
        compare(SpacingTokens.paddingHorizontal.xxl, 24)
        compare([SpacingTokens.base, SpacingTokens.componentGap, SpacingTokens.sectionGap,
                 SpacingTokens.pageMargin], [8, 8, 16, 24])
        compare([RadiusTokens.radius.s, RadiusTokens.radius.m, RadiusTokens.radius.l], [4, 8, 12])
        compare([RadiusTokens.none, RadiusTokens.xs, RadiusTokens.xl, RadiusTokens.xxl,
                 RadiusTokens.full], [0, 2, 16, 24, 9999])
        compare([RadiusTokens.button, RadiusTokens.tag, RadiusTokens.input], [4, 4, 4])
        compare([RadiusTokens.card, RadiusTokens.banner, RadiusTokens.notification], [8, 8, 8])
        compare([RadiusTokens.dialog, RadiusTokens.sheet, RadiusTokens.modal], [12, 12, 12])
        compare([RadiusTokens.chip, RadiusTokens.avatar], [9999, 9999])
    }

    function test_typography_data() {
        return [
            { tag: "h1", family: "Titillium Web", size: 36, weight: Font.DemiBold, line: 54, caps: false },
            { tag: "h2", family: "Titillium Web", size: 28, weight: Font.DemiBold, line: 44, caps: false },
            { tag: "h3", family: "Inter", size: 18, weight: Font.Bold, line: 22, caps: false },
            { tag: "h5Capital", family: "Inter", size: 14, weight: Font.DemiBold, line: 18, caps: true },
            { tag: "h6Capital", family: "Inter", size: 12, weight: Font.DemiBold, line: 14, caps: true },
            { tag: "body1", family: "Inter", size: 14, weight: Font.Normal, line: 20, caps: false },
            { tag: "body2", family: "Inter", size: 12, weight: Font.Normal, line: 20, caps: false },
            { tag: "caption", family: "Inter", size: 10, weight: Font.Normal, line: 12, caps: false },
            { tag: "buttonSmall", family: "Inter", size: 10, weight: Font.Bold, line: 12, caps: false },
            { tag: "labelMDefault", family: "Inter", size: 12, weight: Font.Medium, line: 16, caps: false },
            { tag: "codeEditor", family: "Inconsolata", size: 14, weight: Font.DemiBold, line: 16, caps: false },
            { tag: "codeLongView", family: "Inconsolata", size: 4, weight: Font.Medium, line: 100, caps: false },
        ]
    }

    function test_typography(row) {
        const style = TypographyTokens[row.tag]
        compare(style.font.family, row.family)
        compare(style.font.pixelSize, row.size)
        compare(style.font.weight, row.weight)
        compare(style.lineHeight, row.line)
        compare(style.font.capitalization === Font.AllUppercase, row.caps)
    }

    Component {
        id: textComponent
        Text { text: "Aa" }
    }

    function test_applyStyle() {
        const t = createTemporaryObject(textComponent, testCase)
        TypographyTokens.applyStyle(t, TypographyTokens.h2)
        compare(t.font.family, "Titillium Web")
        compare(t.font.pixelSize, 28)
        compare(t.lineHeight, 44)
        compare(t.lineHeightMode, Text.FixedHeight)
    }

    function test_effects() {
        compare(EffectTokens.getShadow("subtle"), EffectTokens.shadow.subtle)
        compare(EffectTokens.getShadow("elevated"), EffectTokens.shadow.elevated)
        compare(EffectTokens.getShadow("focus"), EffectTokens.shadow.focus)
        compare(EffectTokens.getShadow("default"), EffectTokens.shadow.defaultShadow)
        compare(EffectTokens.getShadow("glow"), EffectTokens.shadow.defaultShadow)
        compare(EffectTokens.shadow.subtle.offsetX, -2)
        compare(EffectTokens.hoverShadow.offsetY, 4)
        compare(EffectTokens.blur.extraStrong, 32)
        fuzzyCompare(EffectTokens.cardShadow.color.a, 0.15, 0.01)
        ThemeManager.setDarkMode()
        fuzzyCompare(EffectTokens.cardShadow.color.a, 0.6, 0.01)
        fuzzyCompare(EffectTokens.modalShadow.color.a, 0.7, 0.01)
        fuzzyCompare(EffectTokens.buttonShadow.color.a, 0.5, 0.01)
        compare(EffectTokens.shadow.focus.color, ThemeManager.colors.primary.defaultColor)
    }
}
