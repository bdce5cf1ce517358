pragma Singleton
import QtQuick

// Chooses the active theme from a family and a light or dark mode. Every colour of
// the screens is a binding to a role of `colors`, so switching either one recolours
// everything at once.
QtObject {
    id: manager

    enum Family {
        Development,
        Design,
        ZRM,
        Neutral
    }

    enum Mode {
        Light,
        Dark
    }

    property int currentFamily: ThemeManager.Family.Development
    property int currentMode: ThemeManager.Mode.Light

    // The themes import this module for their colours, and every file that imports a
    // module depends on all of its singletons; naming the theme types here would close
    // that loop. So the eight themes are created from their files when the manager is.
    function _createTheme(name) {
        const component = Qt.createComponent("qrc:/qt/qml/OrvoDesignSystem/Theme/" + name + ".qml")
        if (component.status !== Component.Ready) {
            console.error("Cannot create theme", name + ":", component.errorString())
            return null
        }
        return component.createObject(manager)
    }

    readonly property QtObject developmentLightTheme: _createTheme("DevelopmentLightTheme")
    readonly property QtObject developmentDarkTheme: _createTheme("DevelopmentDarkTheme")
    readonly property QtObject designLightTheme: _createTheme("DesignLightTheme")
    readonly property QtObject designDarkTheme: _createTheme("DesignDarkTheme")
    readonly property QtObject zrmLightTheme: _createTheme("ZRMLightTheme")
    readonly property QtObject zrmDarkTheme: _createTheme("ZRMDarkTheme")
    readonly property QtObject neutralLightTheme: _createTheme("NeutralLightTheme")
    readonly property QtObject neutralDarkTheme: _createTheme("NeutralDarkTheme")

    readonly property bool isDark: currentMode === ThemeManager.Mode.Dark
    readonly property bool isLight: currentMode === ThemeManager.Mode.Light

    // Any family value outside the enum gives the Development pair; any mode other
    // than Light gives the dark theme.
    readonly property QtObject activeTheme: {
        let pair
        switch (currentFamily) {
        case ThemeManager.Family.Design:
            pair = [designLightTheme, designDarkTheme]
            break
        case ThemeManager.Family.ZRM:
            pair = [zrmLightTheme, zrmDarkTheme]
            break
        case ThemeManager.Family.Neutral:
            pair = [neutralLightTheme, neutralDarkTheme]
            break
        default:
            pair = [developmentLightTheme, developmentDarkTheme]
            break
        }
        return isLight ? pair[0] : pair[1]
    }
    readonly property QtObject colors: activeTheme

    readonly property color primary: colors.primary.defaultColor
    readonly property color primaryHover: colors.primary.muted
    readonly property color primaryActive: colors.primary.subtle
    readonly property color success: colors.notification.success.defaultColor
    readonly property color info: colors.notification.info.defaultColor
    readonly property color warning: colors.notification.alert.defaultColor
    readonly property color error: colors.notification.danger.defaultColor
    readonly property color textPrimary: colors.text.defaultColor
    readonly property color textSecondary: colors.text.muted
    readonly property color textDisabled: colors.text.subtle
    readonly property color bgPrimary: colors.background.defaultColor
    readonly property color bgSecondary: colors.background.subtle
    readonly property color bgTertiary: colors.background.muted
    readonly property color borderDefault: colors.stroke.muted
    readonly property color borderSubtle: colors.stroke.subtle
    readonly property color borderStrong: colors.stroke.strong

    readonly property var _familyNames: ["Development", "Design", "ZRM", "Neutral"]

    function setThemeFamily(familyName) {
        const index = _familyNames.indexOf(familyName)
        if (index >= 0)
            currentFamily = index
    }

    function setThemeFamilyByEnum(family) {
        currentFamily = family
    }

    function getCurrentFamilyName() {
        if (currentFamily >= 0 && currentFamily < _familyNames.length)
            return _familyNames[currentFamily]
        return "Development"
    }

    function toggleMode() {
        currentMode = currentMode === ThemeManager.Mode.Light ? ThemeManager.Mode.Dark
                                                               : ThemeManager.Mode.Light
    }

    function setLightMode() {
        currentMode = ThemeManager.Mode.Light
    }

    function setDarkMode() {
        currentMode = ThemeManager.Mode.Dark
    }
}
