#!/bin/sh
# Renders the bitmap pictures from their SVG sources (the windows use the SVGs directly):
# the program logo, loaded from ./logo.png beside the program.
set -e
here=$(cd "$(dirname "$0")" && pwd)
tool=$(mktemp -d)/svg2png
g++ -std=c++20 -fPIC -O1 -o "$tool" "$here/tools/svg2png.cpp" $(pkg-config --cflags --libs Qt6Svg Qt6Gui)
QT_QPA_PLATFORM=offscreen "$tool" "$here/login/logo.svg" "$here/login/logo.png" 120 120
cp "$here/login/logo.png" "$here/logo.png"
rm -rf "$(dirname "$tool")"
