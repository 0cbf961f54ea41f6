#!/usr/bin/env python3
"""Writes notices.txt: the licence notices of the components the program links,
taken from the Debian copyright files of the build machine's packages.
Run it again after a component is added or upgraded, and commit the result."""

import pathlib
import subprocess

RULE_EQ = "=" * 78
RULE_DASH = "-" * 78

# (component, Debian package holding the copyright file, licence expression, upstream source)
COMPONENTS = [
    ("OpenSSL", "libssl3", "Apache-2.0", "https://www.openssl.org/"),
    ("spdlog", "libspdlog1.10", "MIT", "https://github.com/gabime/spdlog"),
    ("{fmt}", "libfmt9", "MIT", "https://github.com/fmtlib/fmt"),
    ("JSON for Modern C++ (nlohmann-json)", "nlohmann-json3-dev", "MIT", "https://github.com/nlohmann/json"),
    ("toml++", "libtomlplusplus3", "MIT", "https://github.com/marzer/tomlplusplus"),
    ("CLI11", "libcli11-dev", "BSD-3-Clause", "https://github.com/CLIUtils/CLI11"),
    ("Asio", "libasio-dev", "BSL-1.0", "https://think-async.com/Asio/"),
    ("Avahi (avahi-core)", "libavahi-core7", "LGPL-2.1-or-later", "https://avahi.org/"),
    ("QR Code generator library (qrcodegen)", "libqrcodegencpp1", "MIT", "https://www.nayuki.io/page/qr-code-generator-library"),
    ("libcurl", "libcurl4", "curl", "https://curl.se/"),
    ("libarchive", "libarchive13", "BSD-2-Clause", "https://www.libarchive.org/"),
    ("Dear ImGui", "libimgui-dev", "MIT", "https://github.com/ocornut/imgui"),
    ("GLFW", "libglfw3", "Zlib", "https://www.glfw.org/"),
    ("Fontconfig", "libfontconfig1", "HPND-sell-variant", "https://www.freedesktop.org/wiki/Software/fontconfig/"),
    ("FreeType", "libfreetype6", "FTL OR GPL-2.0-or-later", "https://freetype.org/"),
    ("stb (stb_truetype, stb_rect_pack)", "libstb0", "MIT OR Unlicense", "https://github.com/nothings/stb"),
    ("libglvnd (libOpenGL, libGLX)", "libopengl0", "MIT", "https://gitlab.freedesktop.org/glvnd/libglvnd"),
    ("libX11", "libx11-6", "MIT/X11", "https://gitlab.freedesktop.org/xorg/lib/libx11"),
    ("libXrandr", "libxrandr2", "MIT/X11", "https://gitlab.freedesktop.org/xorg/lib/libxrandr"),
]

# Full texts the copyright files refer to instead of quoting them.
COMMON = [("Apache License 2.0", "Apache-2.0", "OpenSSL"), ("GNU Lesser General Public License 2.1", "LGPL-2.1", "Avahi (avahi-core)")]


def version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def clean(text):
    lines = [line.rstrip() for line in text.replace("\r\n", "\n").split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(lines) + "\n"


def main():
    parts = ["Quillory open-source licences", "=============================", ""]
    parts.append("Quillory contains the following open-source components. Each is used under the licence")
    parts.append("named below; the full copyright notices and licence texts follow the list.")
    parts.append("")
    for name, package, expression, _ in COMPONENTS:
        parts.append(f"  - {name} {version(package)}: {expression}")
    parts.append("")
    body = "\n".join(parts) + "\n"
    for name, package, expression, source in COMPONENTS:
        text = pathlib.Path(f"/usr/share/doc/{package}/copyright").read_text(encoding="utf-8")
        body += f"\n{RULE_EQ}\n{expression}\n    {name} ({source})\n{RULE_DASH}\n\n{clean(text)}"
    for title, file, used_by in COMMON:
        text = pathlib.Path(f"/usr/share/common-licenses/{file}").read_text(encoding="utf-8")
        body += f"\n{RULE_EQ}\n{title}\n    {used_by}\n{RULE_DASH}\n\n{clean(text)}"
    pathlib.Path(__file__).with_name("notices.txt").write_text(body, encoding="utf-8")


if __name__ == "__main__":
    main()
