#!/usr/bin/python3
"""Makes the committed Inter and Titillium Web files from the npm packages.

  mkdir /tmp/fonts && cd /tmp/fonts
  npm pack inter-ui@4.1.1
  npm pack @expo-google-fonts/titillium-web@0.4.1
  /usr/bin/python3 <repo>/scripts/fonts/import_fonts.py /tmp/fonts

Inter: variable/InterVariable.woff2 (Inter 4.001, axes opsz 14-32 and wght 100-900,
nine named instances) is unpacked from WOFF2 to TrueType (needs brotli) and its
family names are set to "Inter"; nothing else changes. Titillium Web: the six
upright faces are copied unchanged under the names the fonts module loads.
The licence texts are copied next to the fonts.

Then, and alone with

  /usr/bin/python3 <repo>/scripts/fonts/import_fonts.py --inter-instances

static Medium (500), SemiBold (600) and Bold (700) instances are made from the
committed variable Inter at optical size 14: Qt 6.4 registers only a variable
font's default instance, so without them every weight of Inter draws as Regular.
"""

import os
import shutil
import sys
import tarfile
import tempfile

from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONTS_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "qml", "OrvoDesignSystem", "Fonts")

INTER_TARBALL = "inter-ui-4.1.1.tgz"
TITILLIUM_TARBALL = "expo-google-fonts-titillium-web-0.4.1.tgz"
TITILLIUM = {
    "400Regular/TitilliumWeb_400Regular.ttf": "TitilliumWeb-Regular.ttf",
    "600SemiBold/TitilliumWeb_600SemiBold.ttf": "TitilliumWeb-SemiBold.ttf",
    "700Bold/TitilliumWeb_700Bold.ttf": "TitilliumWeb-Bold.ttf",
    "300Light/TitilliumWeb_300Light.ttf": "TitilliumWeb-Light.ttf",
    "200ExtraLight/TitilliumWeb_200ExtraLight.ttf": "TitilliumWeb-ExtraLight.ttf",
    "900Black/TitilliumWeb_900Black.ttf": "TitilliumWeb-Black.ttf",
}
INTER_FILE = "Inter-VariableFont_opsz,wght.ttf"
# Static instances: weight, file, subfamily, legacy family, legacy subfamily. Medium
# and SemiBold are families of their own in the legacy names (which know only
# Regular, Italic, Bold and Bold Italic); Bold is the regular family's bold.
INTER_INSTANCES = [
    (500, "Inter-Medium.ttf", "Medium", "Inter Medium", "Regular"),
    (600, "Inter-SemiBold.ttf", "SemiBold", "Inter SemiBold", "Regular"),
    (700, "Inter-Bold.ttf", "Bold", "Inter", "Bold"),
]
FS_SELECTION_BOLD = 1 << 5
FS_SELECTION_REGULAR = 1 << 6
MAC_STYLE_BOLD = 1 << 0


def unpack(tarball, into):
    with tarfile.open(tarball) as tar:
        for member in tar.getmembers():
            # Only plain files below package/, nothing that points elsewhere.
            if not member.isfile() or not member.name.startswith("package/") or ".." in member.name.split("/"):
                continue
            tar.extract(member, into)
    return os.path.join(into, "package")


def set_name(table, name_id, value):
    for record in list(table.names):
        if record.nameID == name_id:
            table.setName(value, name_id, record.platformID, record.platEncID, record.langID)


def convert_inter(package, out_dir):
    font = TTFont(os.path.join(package, "variable", "InterVariable.woff2"))
    font.flavor = None
    names = font["name"]
    set_name(names, 1, "Inter")
    set_name(names, 4, "Inter Regular")
    set_name(names, 6, "Inter-Regular")
    set_name(names, 16, "Inter")
    names.removeNames(nameID=25)  # the variations prefix "InterVariable"
    axes = {a.axisTag: (a.minValue, a.defaultValue, a.maxValue) for a in font["fvar"].axes}
    assert axes == {"opsz": (14, 14, 32), "wght": (100, 400, 900)}, axes
    assert len(font["fvar"].instances) == 9
    font.save(os.path.join(out_dir, INTER_FILE))
    shutil.copyfile(os.path.join(package, "LICENSE.txt"), os.path.join(out_dir, "Inter-OFL.txt"))


def set_all_names(table, name_id, value):
    """Sets the name as the Windows English record, the only table Inter carries."""
    table.removeNames(nameID=name_id)
    table.setName(value, name_id, 3, 1, 0x409)


def make_inter_instances(out_dir):
    from fontTools.varLib import instancer

    source = os.path.join(out_dir, INTER_FILE)
    for weight, file_name, subfamily, legacy_family, legacy_subfamily in INTER_INSTANCES:
        font = TTFont(source)
        # Names are set by hand below: the instancer's own naming gives "Inter Text ...".
        static = instancer.instantiateVariableFont(font, {"wght": weight, "opsz": 14},
                                                   updateFontNames=False)
        names = static["name"]
        # The named-instance and axis names (256 and up) go with fvar.
        names.names = [r for r in names.names if r.nameID < 256]
        names.removeNames(nameID=25)
        full = "Inter " + subfamily
        postscript = "Inter-" + subfamily
        version = static["head"].fontRevision
        set_all_names(names, 1, legacy_family)
        set_all_names(names, 2, legacy_subfamily)
        set_all_names(names, 3, "%.3f;RSMS;%s" % (version, postscript))
        set_all_names(names, 4, full)
        set_all_names(names, 6, postscript)
        set_all_names(names, 16, "Inter")
        set_all_names(names, 17, subfamily)

        os2 = static["OS/2"]
        os2.usWeightClass = weight
        head = static["head"]
        if legacy_subfamily == "Bold":
            os2.fsSelection = (os2.fsSelection | FS_SELECTION_BOLD) & ~FS_SELECTION_REGULAR
            head.macStyle |= MAC_STYLE_BOLD
        else:
            os2.fsSelection = (os2.fsSelection | FS_SELECTION_REGULAR) & ~FS_SELECTION_BOLD
            head.macStyle &= ~MAC_STYLE_BOLD
        assert "fvar" not in static and "gvar" not in static
        static.save(os.path.join(out_dir, file_name))


def copy_titillium(package, out_dir):
    for source, target in TITILLIUM.items():
        path = os.path.join(package, source)
        family = TTFont(path)["name"].getDebugName(16) or TTFont(path)["name"].getDebugName(1)
        assert family == "Titillium Web", (source, family)
        shutil.copyfile(path, os.path.join(out_dir, target))
    shutil.copyfile(os.path.join(package, "LICENSE_FONT"), os.path.join(out_dir, "TitilliumWeb-OFL.txt"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--inter-instances":
        make_inter_instances(FONTS_DIR)
        print("import_fonts: wrote the static Inter instances to " + FONTS_DIR)
        return
    source = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        inter = unpack(os.path.join(source, INTER_TARBALL), os.path.join(tmp, "inter"))
        titillium = unpack(os.path.join(source, TITILLIUM_TARBALL), os.path.join(tmp, "titillium"))
        convert_inter(inter, FONTS_DIR)
        copy_titillium(titillium, FONTS_DIR)
    make_inter_instances(FONTS_DIR)
    print("import_fonts: wrote Inter and Titillium Web to " + FONTS_DIR)


if __name__ == "__main__":
    main()
