pragma Singleton
import QtQuick

// The palette of primitive colours. Screens and controls never use these directly:
// they read the semantic roles of ThemeManager.colors, which the themes build from here.
QtObject {
    // A scale of twenty stops; a stop that a scale does not set stays black.
    component ColorScale: QtObject {
        property color c000: "#000000"
        property color c100: "#000000"
        property color c150: "#000000"
        property color c200: "#000000"
        property color c250: "#000000"
        property color c300: "#000000"
        property color c350: "#000000"
        property color c400: "#000000"
        property color c450: "#000000"
        property color c500: "#000000"
        property color c550: "#000000"
        property color c600: "#000000"
        property color c650: "#000000"
        property color c700: "#000000"
        property color c750: "#000000"
        property color c800: "#000000"
        property color c850: "#000000"
        property color c900: "#000000"
        property color c950: "#000000"
        property color c1000: "#000000"
    }

    readonly property ColorScale neutral: ColorScale {
        c000: "#ffffff"
        c100: "#fcfcfc"
        c150: "#f2f2f2"
        c200: "#e3e3e3"
        c250: "#cdcdcd"
        c300: "#bebebe"
        c350: "#aeaeae"
        c400: "#9d9d9d"
        c450: "#909090"
        c500: "#737373"
        c550: "#595959"
        c600: "#4a4a4a"
        c650: "#3f3f3f"
        c700: "#353535"
        c750: "#2d2d2d"
        c800: "#262626"
        c850: "#1f1f1f"
        c900: "#181818"
        c950: "#121212"
        c1000: "#000000"
    }
    readonly property ColorScale neon: ColorScale {
        c100: "#dbfdec"
        c200: "#b9f9d9"
        c300: "#83f2ba"
        c400: "#2cde85"
        c500: "#27bf73"
        c600: "#1f9b5d"
        c700: "#12834b"
        c800: "#14673e"
        c900: "#13432b"
        c1000: "#133122"
    }
    readonly property ColorScale pine: ColorScale {
        c100: "#e1f4fd"
        c200: "#bceafb"
        c300: "#80dbf9"
        c400: "#3cc8f4"
        c500: "#13b2e4"
        c600: "#0690c3"
        c700: "#077497"
        c800: "#0a6078"
        c900: "#0e4e5f"
        c1000: "#00414a"
    }
    readonly property ColorScale violet: ColorScale {
        c100: "#f0e8ff"
        c200: "#e4d4ff"
        c300: "#cdb0ff"
        c400: "#b182fe"
        c500: "#9453f9"
        c600: "#7d31ec"
        c700: "#6920d0"
        c800: "#5a1faa"
        c900: "#4b1b88"
        c1000: "#300665"
    }
    readonly property ColorScale midnight: ColorScale {
        c100: "#d9d2f9"
        c200: "#b7abf4"
        c300: "#8671ec"
        c400: "#654fd4"
        c500: "#4530b0"
        c600: "#361eab"
        c700: "#27138b"
        c800: "#241570"
        c900: "#1e1450"
        c1000: "#18123a"
    }
    readonly property ColorScale yellow: ColorScale {
        c100: "#ffebcd"
        c200: "#f7d6a5"
        c300: "#f3c279"
        c400: "#efad4c"
        c500: "#eb991f"
        c600: "#bc7a19"
        c700: "#8d5c13"
        c800: "#5e3d0c"
        c900: "#3f2c11"
        c1000: "#31240f"
    }
    readonly property ColorScale red: ColorScale {
        c100: "#faced9"
        c200: "#f0a4b7"
        c300: "#ea718e"
        c400: "#e34269"
        c500: "#dc1343"
        c600: "#b00f36"
        c700: "#840b28"
        c800: "#561020"
        c900: "#411721"
        c1000: "#33161c"
    }
    readonly property ColorScale lemon: ColorScale {
        c100: "#f8fbcc"
        c200: "#f4f9b2"
        c300: "#edf580"
        c400: "#e8f259"
        c500: "#dbeb00"
        c600: "#cedd00"
        c700: "#b4c100"
        c800: "#99a500"
        c900: "#6e7600"
        c1000: "#424700"
    }
    readonly property ColorScale moss: ColorScale {
        c100: "#d7d9d4"
        c200: "#c3c5be"
        c300: "#afb2a8"
        c400: "#878c7d"
        c500: "#737967"
        c600: "#5f6551"
        c700: "#4b523c"
        c800: "#373f26"
        c900: "#323922"
        c1000: "#272c1b"
    }

    readonly property color white: neutral.c000
    readonly property color black: neutral.c1000
    readonly property color primaryLight: pine.c400
    readonly property color primary: pine.c500
    readonly property color primaryDark: pine.c600
    readonly property color success: neon.c500
    readonly property color warning: yellow.c500
    readonly property color error: red.c500
    readonly property color info: pine.c500
}
