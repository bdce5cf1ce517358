import QtQuick
import QtQuick.Window
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OrvoDesignSystem.Style as DS

Window {
    id: window
    width: 1024
    height: 768
    visible: true
    title: "Design system gallery"
    color: ThemeManager.colors.background.defaultColor

    Component.onCompleted: {
        const args = Qt.application.arguments
        const familyAt = args.indexOf("--family")
        ThemeManager.setThemeFamily(familyAt >= 0 ? args[familyAt + 1] : "Neutral")
        if (args.indexOf("--dark") >= 0)
            ThemeManager.setDarkMode()
        else
            ThemeManager.setLightMode()
    }

    component Heading: Text {
        font: TypographyTokens.h5Capital.font
        color: ThemeManager.colors.text.muted
    }

    component Glyph: Text {
        property string name
        text: FontService.icon(name)
        font.family: FontService.iconFont
        font.pixelSize: 24
        color: ThemeManager.colors.text.defaultColor
    }

    Column {
        x: 24
        y: 16
        spacing: 12
        width: window.width - 48

        Row {
            spacing: 24
            Text {
                text: "Design system"
                font: TypographyTokens.h1.font
                color: ThemeManager.colors.text.defaultColor
            }
            Column {
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                Text {
                    text: "Headings in " + FontService.titilliumWebFont + ", body text in " + FontService.interFont
                          + ", icons in " + FontService.iconFont + ". " + ThemeManager.getCurrentFamilyName()
                          + (ThemeManager.isDark ? " dark" : " light") + "."
                    font: TypographyTokens.body1.font
                    color: ThemeManager.colors.text.defaultColor
                }
                Row {
                    spacing: 12
                    Text {
                        text: "Titillium Web Light, Regular, SemiBold, Bold, Black;"
                        font: TypographyTokens.body2.font
                        color: ThemeManager.colors.text.muted
                    }
                    // Each Inter weight in its own face.
                    Repeater {
                        model: [{ name: "Regular", weight: Font.Normal }, { name: "Medium", weight: Font.Medium },
                                { name: "SemiBold", weight: Font.DemiBold }, { name: "Bold", weight: Font.Bold }]
                        Text {
                            required property var modelData
                            text: "Inter " + modelData.name
                            font.family: FontService.interFont
                            font.pixelSize: TypographyTokens.body2.font.pixelSize
                            font.weight: modelData.weight
                            color: ThemeManager.colors.text.muted
                        }
                    }
                }
            }
        }

        Heading { text: "Icons" }
        Flow {
            width: parent.width
            spacing: 10
            Repeater {
                model: ["action-check", "nature-stars", "navigation-refresh", "tools-key",
                    "navigation-arrow-head-down-s", "navigation-arrow-head-down-s-fill",
                    "navigation-arrow-head-up-s", "file-minus", "action-check-circle-fill",
                    "navigation-close", "file-plus-circle", "navigation-search-magnifier",
                    "navigation-home", "navigation-user", "navigation-info-circle",
                    "navigation-warning", "navigation-settings", "tools-folder", "file-delete-trash",
                    "tools-lock-closed", "nature-health-heart", "player-play-symbol", "objects-clock",
                    "tools-calendar", "tools-email", "navigation-link", "nature-weather-sun",
                    "nature-weather-clouds", "nature-weather-lightning", "transfer-send",
                    "status-hourglass-empty", "location-globe", "location", "connectivity-wireless",
                    "tools-code", "navigation-menu-hamburguer", "navigation-view", "data-statistics",
                    "kavrin-check-ampersands", "tools-hash"]
                Glyph { name: modelData }
            }
        }

        Heading { text: "Buttons" }
        Row {
            spacing: 10
            DS.Button { text: "Primary"; iconText: FontService.icon("action-check") }
            DS.Button { text: "Secondary"; variant: DS.Button.Variant.Secondary }
            DS.Button { text: "Tertiary"; variant: DS.Button.Variant.Tertiary }
            DS.Button { text: "Ghost"; variant: DS.Button.Variant.Ghost }
            DS.Button { text: "Large"; size: DS.Button.Size.Large; iconText: FontService.icon("navigation-refresh"); iconPosition: DS.Button.IconPosition.Right }
            DS.Button { text: "Small"; size: DS.Button.Size.Small }
            DS.Button { text: "Disabled"; enabled: false }
            DS.ToolButton { iconText: FontService.icon("navigation-settings"); showBorder: true }
            DS.ToolButton { iconText: FontService.icon("tools-key"); checkable: true; checked: true }
        }

        Heading { text: "Toggles and text fields" }
        Row {
            spacing: 16
            DS.CheckBox { text: "Checked"; checked: true; anchors.verticalCenter: parent.verticalCenter }
            DS.CheckBox { text: "Partly"; checkState: Qt.PartiallyChecked; anchors.verticalCenter: parent.verticalCenter }
            DS.CheckBox { text: "Off"; anchors.verticalCenter: parent.verticalCenter }
            DS.RadioButton { text: "Chosen"; checked: true; anchors.verticalCenter: parent.verticalCenter }
            DS.RadioButton { text: "Other"; anchors.verticalCenter: parent.verticalCenter }
            DS.Switch { text: "On"; checked: true; anchors.verticalCenter: parent.verticalCenter }
            DS.Switch { text: "Off"; anchors.verticalCenter: parent.verticalCenter }
            DS.TextField { text: "/opt/product"; anchors.verticalCenter: parent.verticalCenter }
            DS.TextField { placeholderText: "Not a folder"; hasError: true; width: 140; anchors.verticalCenter: parent.verticalCenter }
        }

        Heading { text: "Selection and ranges" }
        Row {
            spacing: 16
            DS.ComboBox { model: ["Everything", "Only the tools", "Custom"]; anchors.verticalCenter: parent.verticalCenter }
            DS.ComboBox { model: ["Ghost", "Other"]; comboBoxType: DS.ComboBox.Type.Ghost; size: DS.ComboBox.Size.Small; anchors.verticalCenter: parent.verticalCenter }
            DS.SpinBox { from: 0; to: 100; value: 42; anchors.verticalCenter: parent.verticalCenter }
            DS.Slider { from: 0; to: 1; value: 0.6; width: 160; anchors.verticalCenter: parent.verticalCenter }
            DS.RangeSlider { from: 0; to: 100; first.value: 20; second.value: 70; width: 160; anchors.verticalCenter: parent.verticalCenter }
        }

        Row {
            spacing: 24
            DS.Tumbler { model: 24; visibleItemCount: 3; currentIndex: 9 }
            DS.Tumbler { model: ["Mon", "Tue", "Wed", "Thu", "Fri"]; visibleItemCount: 3; currentIndex: 2; variant: DS.Tumbler.Variant.Accent }
            DS.Tumbler { model: 60; visibleItemCount: 3; currentIndex: 30; variant: DS.Tumbler.Variant.Stroke; size: DS.Tumbler.Size.Small }
            Column {
                spacing: 12
                anchors.verticalCenter: parent.verticalCenter
                DS.TabBar {
                    DS.TabButton { text: "Packages"; iconText: FontService.icon("tools-folder") }
                    DS.TabButton { text: "Licences" }
                    DS.TabButton { text: "Log"; size: DS.TabButton.Size.Small }
                }
                DS.TabBar {
                    currentIndex: 1
                    DS.TabButton { text: "Light"; tabButtonType: DS.TabButton.Type.Filled }
                    DS.TabButton { text: "Dark"; tabButtonType: DS.TabButton.Type.Filled }
                }
                DS.PageIndicator { count: 5; currentIndex: 2 }
            }
            Column {
                spacing: 12
                anchors.verticalCenter: parent.verticalCenter
                DS.ProgressBar { value: 0.4; width: 180 }
                DS.BusyIndicator { running: true }
                DS.Label { text: "Basic label" }
            }
        }
    }
}
