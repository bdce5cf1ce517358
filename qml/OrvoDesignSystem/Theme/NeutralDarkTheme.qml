import QtQuick
import OrvoDesignSystem.Tokens

// The Neutral family in dark mode: monochrome.
Theme {
    base: ThemeComponents.BaseColors {
        black: ColorTokens.neutral.c900
        white: ColorTokens.neutral.c100
    }
    primary: ThemeComponents.TriStateColors {
        defaultColor: ColorTokens.neutral.c150
        muted: ColorTokens.neutral.c250
        subtle: ColorTokens.neutral.c350
    }
    background: ThemeComponents.TriStateColors {
        defaultColor: ColorTokens.neutral.c850
        muted: ColorTokens.neutral.c800
        subtle: ColorTokens.neutral.c750
    }
    foreground: ThemeComponents.TriStateColors {
        defaultColor: ColorTokens.neutral.c600
        muted: ColorTokens.neutral.c650
        subtle: ColorTokens.neutral.c700
    }
    text: ThemeComponents.TextColors {
        defaultColor: ColorTokens.neutral.c150
        muted: ColorTokens.neutral.c350
        subtle: ColorTokens.neutral.c550
        accent: ColorTokens.neutral.c100
        onAccent: ColorTokens.neutral.c900
    }
    stroke: ThemeComponents.StrokeColors {
        strong: ColorTokens.neutral.c200
        muted: ColorTokens.neutral.c450
        subtle: ColorTokens.neutral.c650
    }
    notification: ThemeComponents.NotificationColors {
        alert: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.yellow.c400
            muted: ColorTokens.yellow.c600
            subtle: ColorTokens.yellow.c900
        }
        info: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.midnight.c400
            muted: ColorTokens.midnight.c500
            subtle: ColorTokens.midnight.c900
        }
        danger: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.red.c400
            muted: ColorTokens.red.c600
            subtle: ColorTokens.red.c1000
        }
        success: ThemeComponents.TriStateColors {
            defaultColor: ColorTokens.neon.c500
            muted: ColorTokens.neon.c700
            subtle: ColorTokens.neon.c1000
        }
    }
    gradient: ThemeComponents.GradientSet {
        gradient1: ThemeComponents.GradientColor {
            start: ColorTokens.neutral.c900
            stop: ColorTokens.neutral.c600
        }
        gradient2: ThemeComponents.GradientColor {
            start: ColorTokens.neutral.c600
            stop: ColorTokens.neutral.c450
        }
    }
}
