#!/usr/bin/env python3
"""Writes auth/callbackpagedata.cpp: the icon and the heading font of the sign-in
result page as base64 text, so that the page needs nothing outside itself."""
import base64
import pathlib

here = pathlib.Path(__file__).resolve().parent


def literal(name, data):
    text = base64.b64encode(data).decode("ascii")
    lines = [text[i:i + 100] for i in range(0, len(text), 100)]
    body = "\n".join(f'    "{line}"' for line in lines)
    return f"// {len(data)} bytes, {len(text)} characters\nconst char {name}[] =\n{body};\n"


out = [
    "// Written by auth/resources/make-callback-page-data.py; do not edit.\n",
    '#include "auth/callbackpage.h"\n',
    "namespace Instora::Auth {\n",
    literal("scCallbackFaviconBase64", (here / "callback-favicon.ico").read_bytes()),
    literal("scCallbackHeadingFontBase64", (here / "TitilliumWeb-SemiBold.woff2").read_bytes()),
    "} // namespace Instora::Auth\n",
]
(here.parent / "callbackpagedata.cpp").write_text("\n".join(out))
