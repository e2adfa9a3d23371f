#!/usr/bin/env bash
# Builds the Windows program and its installer on Debian 12, cross-compiled with mingw-w64:
#   1. the Windows libraries (scripts/fetch-windows-deps.sh, into .deps/windows);
#   2. Qt's qtbase (Core, Gui, Widgets, Test, the windows and offscreen platforms) from Debian 12's
#      own source package, into .deps/windows-qt;
#   3. the whole project with the window, in build/windows-app: the program, tiltora-cli and
#      every test program, the window's among them (run them under Wine as the README says);
#   4. the program folder (Tiltora.exe, tiltora-cli.exe, the DLLs they import, Qt's plugins and
#      the resources the program loads) in build/windows-app/stage;
#   5. the installer dist/Tiltora-Setup-VERSION.exe, made by NSIS from packaging/windows.
# Idempotent: Qt is rebuilt only when its version or options change, the project incrementally.
# Runs as root on a bare Debian 12 (installs what is missing); as another user it only builds,
# and says what to install first. Qt is the long part: about half an hour of two processor cores.
# Usage: scripts/build-windows.sh
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/common.sh"
deps=${TILTORA_WINDOWS_PREFIX:-$top/.deps/windows}
qt_prefix="$top/.deps/windows-qt"
work="$top/.deps/windows-build"
build="$top/build/windows-app"
stage="$build/stage"
dist="$top/dist"
toolchain="$top/cmake/mingw-w64.cmake"
triple=x86_64-w64-mingw32
jobs=$(nproc)
# Qt's configure refuses a build folder whose path goes through a symbolic link (a .deps that
# links to a shared one, say): work on the resolved paths.
mkdir -p "$top/.deps"
deps=$(realpath -m "$deps")
qt_prefix=$(realpath -m "$qt_prefix")
work=$(realpath -m "$work")

QT_VERSION=6.4.2+dfsg-10
QT_RECIPE=1
# A lean qtbase: only what the window and its tests use. The dfsg source lacks the wintab
# headers that tablet events need. zlib, libpng, libjpeg, PCRE2, HarfBuzz and FreeType are Qt's
# own copies, so Qt's DLLs need nothing beside them but Windows.
QT_OPTIONS=(-release -shared -nomake examples -nomake tests -no-opengl -no-dbus -no-icu
    -no-feature-vulkan -no-feature-sql -no-feature-network -no-feature-xml -no-feature-concurrent
    -no-feature-printsupport -no-feature-tabletevent -no-feature-testlib_selfcover
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype)
qt_key="$QT_RECIPE $QT_VERSION ${QT_OPTIONS[*]}"

build_qt() {
    local marker="$qt_prefix/share/tiltora-qt"
    [ "$(cat "$marker" 2>/dev/null)" = "$qt_key" ] && return 0
    echo "Qt qtbase $QT_VERSION for Windows (the long part)…"
    local start=$SECONDS
    local src="$work/src/qt6-base-${QT_VERSION#*:}"
    if [ ! -f "$src/.unpacked" ]; then
        ensure_deb_src
        local dl="$work/src/download-qt"
        rm -rf "$src" "$dl"
        mkdir -p "$dl"
        if ! (cd "$dl" && apt-get -qq -o APT::Sandbox::User=root source --download-only \
                  "qt6-base=$QT_VERSION"); then
            echo "Debian's archive has no source package qt6-base $QT_VERSION any more:" \
                 "update QT_VERSION at the top of $0." >&2
            exit 1
        fi
        dpkg-source --no-check -x "$dl"/*.dsc "$src" > /dev/null 2>&1
        rm -rf "$dl"
        touch "$src/.unpacked"
    fi
    local bld="$work/build/qt6-base" log="$work/logs/qt6-base.log"
    rm -rf "$bld" "$qt_prefix"
    mkdir -p "$bld"
    : > "$log"
    # Debian's own Qt 6.4.2 supplies the build-time tools (moc, rcc, uic); its CMake packages are
    # under the multiarch folder, not Qt's default lib/cmake. The toolchain file links the C and
    # C++ runtimes into each DLL, as it does for the project's programs.
    (cd "$bld" && run_logged "$log" "$src/configure" -prefix "$qt_prefix" -xplatform win32-g++ \
        -qt-host-path /usr "${QT_OPTIONS[@]}" -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DTILTORA_WINDOWS_PREFIX="$deps" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
    run_logged "$log" cmake --build "$bld" -j "$jobs"
    run_logged "$log" cmake --install "$bld"
    mkdir -p "$(dirname "$marker")"
    echo "$qt_key" > "$marker"
    echo "  Qt ready ($((SECONDS - start)) s)"
}

build_project() {
    echo "Tiltora for Windows in $build…"
    local start=$SECONDS log="$work/logs/windows-app.log"
    : > "$log"
    # Qt's toolchain file wraps the project's (the one Qt was built with): it adds Qt's prefix to
    # the places where the Windows libraries are looked up and points at Debian's host tools.
    run_logged "$log" cmake -S "$top" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$qt_prefix/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DQT_CHAINLOAD_TOOLCHAIN_FILE="$toolchain" -DTILTORA_WINDOWS_PREFIX="$deps" \
        -DCMAKE_BUILD_TYPE=Release -DTILTORA_BUILD_UI=ON -DTILTORA_BUILD_BENCH=OFF \
        -DTILTORA_BUILD_TESTS=ON
    # The test programs are listed by running them under Wine while building: make the build
    # folder's Wine prefix first, once, so that no listing waits for it.
    (cd "$build" && run_logged "$log" "$top/scripts/wine-run.sh" cmd /c exit)
    TILTORA_WINEPATH="$qt_prefix/bin" run_logged "$log" cmake --build "$build" -j "$jobs"
    echo "  built ($((SECONDS - start)) s)"
}

# Prints the DLLs that a Windows executable or DLL names in its import table, one a line.
imported_dlls() { # file
    "$triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r'
}

# Copies `file` to `dest` and every DLL it needs, directly or through another, that is one of
# ours (Qt's or the Windows libraries'); the system's own DLLs are left to the system.
stage_with_dlls() { # file dest-folder
    local file=$1 dest=$2 dll found dir
    mkdir -p "$dest"
    cp -f "$file" "$dest/"
    while read -r dll; do
        if [ -z "$dll" ] || [ -n "$(find "$stage" -maxdepth 1 -iname "$dll")" ]; then
            continue
        fi
        found=
        for dir in "$qt_prefix/bin" "$deps/bin"; do
            found=$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit)
            if [ -n "$found" ]; then
                stage_with_dlls "$found" "$stage"
                break
            fi
        done
    done < <(imported_dlls "$file")
}

stage_program() {
    echo "Program folder $stage…"
    rm -rf "$stage"
    mkdir -p "$stage"
    stage_with_dlls "$build/app/Tiltora.exe" "$stage"
    stage_with_dlls "$build/tools/tiltora-cli.exe" "$stage"
    # Plugins are loaded by name at run time, so no import table names them: the Windows
    # platform, the native style and the ICO reader for the window's icon.
    local plugin
    for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll; do
        stage_with_dlls "$qt_prefix/plugins/$plugin" "$stage/$(dirname "$plugin")"
    done
    # The files the program looks for beside itself (resource_path in engine/model/paths.cpp).
    cp -f "$top/resources/brennick_icon.ico" "$top/resources/brennick_mark.png" "$stage/"
    # ONNX Runtime's DLL is Microsoft's own build: left as it is. The rest need no symbols.
    find "$stage" \( -iname '*.dll' ! -iname onnxruntime.dll -o -iname '*.exe' \) \
        -exec "$triple-strip" --strip-unneeded {} +
    echo "  $(find "$stage" -type f | wc -l) files, $(du -sm "$stage" | cut -f1) MB"
}

# Writes the installer's two file lists for the staged folder: what to install, and what the
# uninstaller removes (files first, then each folder once it is empty, deepest first).
write_file_lists() { # folder-for-the-lists
    local out=$1 rel dir win
    mkdir -p "$out"
    {
        while read -r dir; do
            win=${dir#.}
            echo "SetOutPath \"\$INSTDIR${win//\//\\}\""
            (cd "$stage" && find "$dir" -maxdepth 1 -type f | sort) | while read -r rel; do
                echo "File \"$stage/${rel#./}\""
            done
        done < <(cd "$stage" && find . -type d | sort)
        echo "SetOutPath \"\$INSTDIR\""
    } > "$out/install-files.nsh"
    {
        while read -r rel; do
            rel=${rel#./}
            echo "Delete \"\$INSTDIR\\${rel//\//\\}\""
        done < <(cd "$stage" && find . -type f | sort)
        while read -r rel; do
            rel=${rel#./}
            echo "RMDir \"\$INSTDIR\\${rel//\//\\}\""
        done < <(cd "$stage" && find . -mindepth 1 -type d | sort -r)
    } > "$out/uninstall-files.nsh"
}

make_installer() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    local out="$dist/Tiltora-Setup-$version.exe" lists="$build/installer"
    echo "Installer $out…"
    write_file_lists "$lists"
    mkdir -p "$dist"
    run_logged "$work/logs/installer.log" makensis -V2 -DVERSION="$version" -DSTAGE_DIR="$stage" \
        -DFILES_DIR="$lists" -DOUT_FILE="$out" -DICON_FILE="$top/resources/brennick_icon.ico" \
        "$top/packaging/windows/tiltora.nsi"
    echo "  $(du -h "$out" | cut -f1)"
}

total=$SECONDS
ensure_packages nsis
"$top/scripts/fetch-windows-deps.sh"
build_qt
build_project
stage_program
make_installer
echo "Windows program and installer ready ($((SECONDS - total)) s)"
