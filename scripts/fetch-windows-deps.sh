#!/usr/bin/env bash
# Assembles the libraries for a 64-bit Windows build into .deps/windows (include/, lib/, bin/),
# cross-built with mingw-w64 through cmake/mingw-w64.cmake from Debian 12's own source packages:
#   zlib, libpng, libjpeg-turbo (with TurboJPEG) and curl (Schannel TLS) as static libraries,
#   liblzma (xz-utils) and libwebp as static libraries for libtiff's LZMA and WebP codecs,
#   libtiff as a DLL (static zlib, libjpeg, liblzma and libwebp inside it, so linking it needs
#   nothing else),
#   GoogleTest (gtest, gtest_main) static, and ONNX Runtime's official Windows DLL from the npm
#   package onnxruntime-node with a mingw import library and the headers of .deps/onnxruntime.
# Sources, downloads and build trees stay in .deps/windows-build, so a rebuild is cheap.
# Idempotent: a library whose marker in .deps/windows/share/tiltora-deps is current is left alone.
# Runs as root on a bare Debian 12 (installs the toolchain and Wine); as another user it only
# builds, and says what to install when something is missing.
# Usage: scripts/fetch-windows-deps.sh
set -euo pipefail
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/common.sh"
prefix=${TILTORA_WINDOWS_PREFIX:-$top/.deps/windows}
work="$top/.deps/windows-build"
markers="$prefix/share/tiltora-deps"
toolchain="$top/cmake/mingw-w64.cmake"
jobs=$(nproc)

# Debian 12 source versions. Each marker holds the versions a library was built from, its
# dependencies' included, so changing a line here rebuilds that library and what links it.
ZLIB_VERSION=1:1.2.13.dfsg-1
PNG_VERSION=1.6.39-2+deb12u5
JPEG_VERSION=1:2.1.5-2
XZ_VERSION=5.4.1-1+deb12u1
WEBP_VERSION=1.2.4-0.2+deb12u1
TIFF_VERSION=4.5.0-6+deb12u4
CURL_VERSION=7.88.1-10+deb12u15
GTEST_VERSION=1.12.1-0.2
ORT_VERSION=1.30.0
RECIPE=1
zlib_key="$RECIPE $ZLIB_VERSION"
png_key="$RECIPE $PNG_VERSION $ZLIB_VERSION"
jpeg_key="$RECIPE $JPEG_VERSION"
xz_key="$RECIPE $XZ_VERSION"
webp_key="$RECIPE $WEBP_VERSION"
tiff_key="$RECIPE $TIFF_VERSION $ZLIB_VERSION $JPEG_VERSION $XZ_VERSION $WEBP_VERSION"
curl_key="$RECIPE $CURL_VERSION $ZLIB_VERSION"
gtest_key="$RECIPE $GTEST_VERSION"
ort_key="$RECIPE $ORT_VERSION"

packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 nasm wine wine64
          cmake ninja-build dpkg-dev ca-certificates)
command -v npm >/dev/null 2>&1 || packages+=(npm)
ensure_packages "${packages[@]}"

mkdir -p "$prefix/include" "$prefix/lib" "$prefix/bin" "$markers" "$work/src" "$work/build" \
         "$work/logs"

is_current() { # name version
    [ "$(cat "$markers/$1" 2>/dev/null)" = "$2" ]
}
mark_done() { # name version seconds
    echo "$2" > "$markers/$1"
    echo "  $1 ready (${3} s)"
}
# Unpacks Debian's source package (upstream plus Debian's patches) into $work/src/NAME-VERSION
# and prints that folder.
debian_source() { # source-package version
    local name=$1 version=$2
    local dir="$work/src/$name-${version#*:}"
    if [ ! -f "$dir/.unpacked" ]; then
        ensure_deb_src
        local dl="$work/src/download"
        rm -rf "$dir" "$dl"
        mkdir -p "$dl"
        if ! (cd "$dl" && apt-get -qq -o APT::Sandbox::User=root source --download-only \
                  "$name=$version") >&2; then
            # A stable update replaces the old source in the archive: take bookworm's current
            # one rather than fail, and say so.
            echo "Debian's archive has no source package $name $version any more; using" \
                 "bookworm's current one (update its version line at the top of $0)." >&2
            rm -rf "$dl"
            mkdir -p "$dl"
            if ! (cd "$dl" && apt-get -qq -o APT::Sandbox::User=root source --download-only \
                      "$name/bookworm") >&2; then
                echo "Debian's archive has no source package $name for bookworm." >&2
                exit 1
            fi
        fi
        dpkg-source --no-check -x "$dl"/*.dsc "$dir" > /dev/null
        rm -rf "$dl"
        touch "$dir/.unpacked"
    fi
    echo "$dir"
}

cmake_build() { # name source-folder cmake-arguments...
    local name=$1 src=$2
    shift 2
    local bld="$work/build/$name" log="$work/logs/$name.log"
    # A fresh tree: a cached "not found" from an earlier run must not outlive a rebuilt dependency.
    rm -rf "$bld"
    : > "$log"
    run_logged "$log" cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DTILTORA_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
    run_logged "$log" cmake --build "$bld" -j "$jobs"
    run_logged "$log" cmake --install "$bld"
}

build_zlib() {
    is_current zlib "$zlib_key" && return 0
    echo "zlib $ZLIB_VERSION…"
    local start=$SECONDS src
    src=$(debian_source zlib "$ZLIB_VERSION")
    # The dfsg tarball drops win32/, but zlib's CMake file compiles this resource on Windows.
    if [ ! -f "$src/win32/zlib1.rc" ]; then
        mkdir -p "$src/win32"
        cat > "$src/win32/zlib1.rc" <<'RC'
#include <winver.h>
VS_VERSION_INFO VERSIONINFO
FILEVERSION 1,2,13,0
PRODUCTVERSION 1,2,13,0
FILETYPE VFT_DLL
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "zlib data compression library\0"
      VALUE "FileVersion", "1.2.13\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x0409, 1252
  END
END
RC
    fi
    cmake_build zlib "$src"
    # zlib always builds its DLL too; keep only the static library, under the name FindZLIB
    # and every other package's build look for first.
    mv -f "$prefix/lib/libzlibstatic.a" "$prefix/lib/libz.a"
    rm -f "$prefix/lib/libzlib.dll.a" "$prefix/bin/libzlib.dll"
    mark_done zlib "$zlib_key" $((SECONDS - start))
}

build_png() {
    is_current png "$png_key" && return 0
    echo "libpng $PNG_VERSION…"
    local start=$SECONDS src
    src=$(debian_source libpng1.6 "$PNG_VERSION")
    cmake_build png "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DSKIP_INSTALL_PROGRAMS=ON
    mark_done png "$png_key" $((SECONDS - start))
}

build_jpeg() {
    is_current jpeg "$jpeg_key" && return 0
    echo "libjpeg-turbo $JPEG_VERSION…"
    local start=$SECONDS src
    src=$(debian_source libjpeg-turbo "$JPEG_VERSION")
    cmake_build jpeg "$src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
        -DREQUIRE_SIMD=ON -DWITH_JAVA=OFF
    # Its command-line programs come along with no switch to leave them out.
    rm -f "$prefix"/bin/{cjpeg,djpeg,jpegtran,rdjpgcom,wrjpgcom,tjbench}.exe
    mark_done jpeg "$jpeg_key" $((SECONDS - start))
}

build_xz() {
    is_current xz "$xz_key" && return 0
    echo "liblzma (xz-utils) $XZ_VERSION…"
    local start=$SECONDS src
    src=$(debian_source xz-utils "$XZ_VERSION")
    cmake_build xz "$src" -DBUILD_TESTING=OFF
    # Only the library is wanted; its CMake file builds the command-line programs as well.
    rm -f "$prefix"/bin/{xz,xzdec,lzmadec,lzmainfo}.exe
    mark_done xz "$xz_key" $((SECONDS - start))
}

build_webp() {
    is_current webp "$webp_key" && return 0
    echo "libwebp $WEBP_VERSION…"
    local start=$SECONDS src
    src=$(debian_source libwebp "$WEBP_VERSION")
    cmake_build webp "$src" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
        -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
        -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
        -DWEBP_BUILD_EXTRAS=OFF
    # libtiff's FindWebP links libwebp alone: 1.2.4 carries its sharpyuv code inside libwebp.a
    # (later versions build libsharpyuv.a beside it, which would have to be folded in).
    if [ -f "$prefix/lib/libsharpyuv.a" ]; then
        echo "libwebp $WEBP_VERSION has a separate libsharpyuv.a, which libtiff does not link" >&2
        exit 1
    fi
    mark_done webp "$webp_key" $((SECONDS - start))
}

build_tiff() {
    is_current tiff "$tiff_key" && return 0
    echo "libtiff $TIFF_VERSION…"
    local start=$SECONDS src
    src=$(debian_source tiff "$TIFF_VERSION")
    # A DLL, because FindTIFF's target does not carry libtiff's own dependencies; --exclude-libs
    # keeps the zlib and libjpeg linked into it from being exported next to the TIFF API.
    # LZMA_API_STATIC: liblzma's header declares its functions as DLL imports unless told that
    # the library is static.
    cmake_build tiff "$src" -DBUILD_SHARED_LIBS=ON -DCMAKE_C_FLAGS=-DLZMA_API_STATIC \
        -DCMAKE_SHARED_LINKER_FLAGS="-static -Wl,--exclude-libs,ALL" \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dtiff-deprecated=OFF \
        -Dcxx=OFF -Dzlib=ON -Dpixarlog=ON -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF -Dlibdeflate=OFF \
        -Djbig=OFF -Dlerc=OFF -Dlzma=ON -Dzstd=OFF -Dwebp=ON
    # libtiff quietly leaves out a codec whose library it cannot find.
    for codec in "ZLIB support" "JPEG support" "Old JPEG support" "LZMA2 support" "WEBP support"; do
        if ! grep -Eq "$codec: +Requested:ON Availability:TRUE Support:TRUE" "$work/logs/tiff.log"; then
            echo "libtiff was configured without $codec (log: $work/logs/tiff.log)" >&2
            exit 1
        fi
    done
    mark_done tiff "$tiff_key" $((SECONDS - start))
}

build_curl() {
    is_current curl "$curl_key" && return 0
    echo "curl $CURL_VERSION…"
    local start=$SECONDS src
    src=$(debian_source curl "$CURL_VERSION")
    # Schannel is Windows' own TLS and certificate store: no OpenSSL and no CA bundle to ship.
    cmake_build curl "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
        -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
    mark_done curl "$curl_key" $((SECONDS - start))
}

build_gtest() {
    is_current gtest "$gtest_key" && return 0
    echo "GoogleTest $GTEST_VERSION…"
    local start=$SECONDS src
    src=$(debian_source googletest "$GTEST_VERSION")
    # Without pthreads the library is built with the Win32 primitives that gtest's headers pick
    # on mingw by themselves; otherwise the library and the tests would disagree on its types.
    cmake_build gtest "$src" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON
    mark_done gtest "$gtest_key" $((SECONDS - start))
}

build_onnxruntime() {
    is_current onnxruntime "$ort_key" && return 0
    echo "ONNX Runtime $ORT_VERSION…"
    local start=$SECONDS
    "$top/scripts/fetch-onnxruntime.sh"
    local npm_dir="$work/npm" tgz="onnxruntime-node-$ORT_VERSION.tgz"
    local dll=package/bin/napi-v6/win32/x64/onnxruntime.dll
    mkdir -p "$npm_dir"
    if [ ! -f "$npm_dir/$tgz" ]; then
        (cd "$npm_dir" && npm pack --silent "onnxruntime-node@$ORT_VERSION" > /dev/null)
    fi
    tar -xzf "$npm_dir/$tgz" -C "$npm_dir" "$dll"
    cp "$npm_dir/$dll" "$prefix/bin/onnxruntime.dll"
    rm -rf "$npm_dir/package"
    (cd "$npm_dir" && gendef - "$prefix/bin/onnxruntime.dll" > onnxruntime.def 2> /dev/null)
    x86_64-w64-mingw32-dlltool -d "$npm_dir/onnxruntime.def" -D onnxruntime.dll \
        -l "$prefix/lib/libonnxruntime.dll.a"

    local inc="$prefix/include/onnxruntime"
    rm -rf "$inc"
    mkdir -p "$inc"
    cp -r "$top/.deps/onnxruntime/include/." "$inc/"
    # These headers are written for MSVC; mingw-w64 lacks one SAL annotation and the
    # old spelling of the calling convention that they use.
    local c_api="$inc/onnxruntime_c_api.h"
    {
        cat <<'PRELUDE'
/* mingw-w64 prelude added by Tiltora's scripts/fetch-windows-deps.sh */
#if defined(__MINGW32__)
#ifndef _Return_type_success_
#define _Return_type_success_(x)
#endif
#ifndef _stdcall
#define _stdcall __stdcall
#endif
#endif
PRELUDE
        cat "$c_api"
    } > "$c_api.new"
    mv "$c_api.new" "$c_api"
    mark_done onnxruntime "$ort_key" $((SECONDS - start))
}

total=$SECONDS
build_zlib
build_png
build_jpeg
build_xz
build_webp
build_tiff
build_curl
build_gtest
build_onnxruntime
echo "Windows libraries ready in $prefix ($((SECONDS - total)) s)"
