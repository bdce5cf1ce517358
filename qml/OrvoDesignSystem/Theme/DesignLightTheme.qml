import QtQuick
import OrvoDesignSystem.Tokens

// The Design family in light mode: blue (pine).
Theme {
    base: ThemeComponents.BaseColors {
        black: ColorTokens.neutral.c900
        white: ColorTokens.neutral.c100
    }
    primary: ThemeComponents.TriStateColors {
        defaultColor: ColorTokens.pine.c500
        muted: ColorTokens.pine.c600
        subtle: ColorTokens.pine.c700
    }
    background: ThemeComponents.TriStateColors {
        defaultColor: ColorTokens.neutral.c100
        muted: ColorTokens.neutral.c150
        subtle: ColorTokens.neutral.c200
    }
    foreground: ThemeComponents.TriStateColors {
        defaultColor: ColorTokens.neutral.c300
        muted: ColorTokens.neutral.c250
        subtle: ColorTokens.neutral.c200
    }
    text: ThemeComponents.TextColors {
        defaultColor: ColorTokens.neutral.c750
        muted: ColorTokens.neutral.c550
        subtle: ColorTokens.neutral.c350
        accent: ColorTokens.pine.c600
        onAccent: ColorTokens.neutral.c100
    }
    stroke: ThemeComponents.StrokeColors {
        strong: ColorTokens.neutral.c550
        muted: ColorTokens.neutral.c400
        subtle: ColorTokens.neutral.c250
    }
    notification: ThemeComponents.NotificationColors {
        alert: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.yellow.c600
            muted: ColorTokens.yellow.c500
            subtle: ColorTokens.yellow.c100
        }
        info: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.midnight.c600
            muted: ColorTokens.midnight.c400
            subtle: ColorTokens.midnight.c100
        }
        danger: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.red.c600
            muted: ColorTokens.red.c500
            subtle: ColorTokens.red.c100
        }
        success: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.neon.c700
            muted: ColorTokens.neon.c600
            subtle: ColorTokens.neon.c100
        }
    }
    gradient: ThemeComponents.GradientSet {
        gradient1: ThemeComponents.GradientColor {
            start: ColorTokens.pine.c500
            stop: ColorTokens.pine.c900
        }
        gradient2: ThemeComponents.GradientColor {
            start: ColorTokens.neutral.c400
            stop: ColorTokens.neutral.c550
        }
    }
}
