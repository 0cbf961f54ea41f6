#!/usr/bin/env bash
# Cross-builds for Windows (MinGW-w64) the libraries that Debian ships only
# for Linux, into a cache folder, and prints that folder. Each library lands
# in a sub-folder named after its source version and is built only when that
# folder is missing, so a changed pin builds afresh and an unchanged one never
# builds twice.
#
#   scripts/windows-deps.sh [cache folder]     (default: build/windows-deps)
#
# Sources: Debian's source packages (only the original tarball, fetched with
# apt-get through a private list of bookworm's source index, checked against
# the pinned SHA-256), and GoogleTest from Debian's /usr/src/googletest.
# Nothing is fetched when every library is already in the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$(realpath -m "${1:-build/windows-deps}")
jobs=${JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64.cmake
triplet=x86_64-w64-mingw32

# Pinned sources: Debian version and the SHA-256 of its original tarball.
openssl_version=3.0.20-1~deb12u2
openssl_sha256=c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f
qrcodegen_version=1.8.0-1.1
qrcodegen_sha256=2ec0a4d33d6f521c942eeaf473d42d5fe139abcfa57d2beffe10c5cf7d34ae60
glfw_version=3.3.8-1
glfw_sha256=f30f42e05f11e5fc62483e513b0488d5bceeab7d9c5da0ffe2252ad81816c713
imgui_version=1.86+ds-1
imgui_sha256=0dace0e8e57d298eb6e93af12dc19420cb96330832f6495c733b90aeeef11f64
libpng_version=1.6.39-2+deb12u5
libpng_sha256=a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441
libarchive_version=3.6.2-1+deb12u4
libarchive_sha256=9e2c1b80d5fbe59b61308fdfab6c79b5021d7ff4ff2489fb12daf0a96a83551d
# GoogleTest comes with the build machine (package googletest, installed by setup.sh).
gtest_version=$(dpkg-query -W -f='${Version}' googletest)

mkdir -p "$cache"
log() { echo "windows-deps: $*" >&2; }

# ---- fetching --------------------------------------------------------------

apt_dir=$cache/apt
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
)
apt_ready=false

# The original tarball of Debian source package $1 at version $2 into
# $cache/downloads, checked against $3; prints its path.
fetch_orig() {
  local package=$1 version=$2 sha256=$3
  local upstream=${version%-*}
  upstream=${upstream#*:}
  local downloads=$cache/downloads
  mkdir -p "$downloads"
  local found
  found=$(find "$downloads" -maxdepth 1 -name "${package}_${upstream}.orig.tar.*" ! -name '*.asc' | head -1)
  if [[ -z $found ]]; then
    if ! $apt_ready; then
      mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache"
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
        >"$apt_dir/sources.list"
      log "reading bookworm's source index"
      apt-get -qq "${apt_options[@]}" update >&2
      apt_ready=true
    fi
    log "fetching ${package} ${version}"
    # A point release replaces a package's Debian revision but keeps its
    # original tarball, which the SHA-256 below pins: any revision will do.
    (cd "$downloads" && apt-get -qq "${apt_options[@]}" source --download-only --tar-only "${package}=${version}" >&2 ||
      apt-get -qq "${apt_options[@]}" source --download-only --tar-only "${package}" >&2) || {
      log "${package} ${version} can't be fetched; if Debian has replaced it, update the pin in $0"
      exit 1
    }
    found=$(find "$downloads" -maxdepth 1 -name "${package}_${upstream}.orig.tar.*" ! -name '*.asc' | head -1)
  fi
  if [[ -z $found ]] || ! echo "$sha256  $found" | sha256sum --check --status; then
    log "$found does not have the pinned SHA-256 $sha256"
    rm -f "$found"
    exit 1
  fi
  echo "$found"
}

# ---- building ----------------------------------------------------------------

# Runs build function $2 for library $1 into $cache/$1 unless it is there;
# the stamp is written last, so a broken build is redone next time.
ensure() {
  local name=$1 build=$2
  local prefix=$cache/$name
  [[ -f $prefix/.complete ]] && return 0
  rm -rf "$prefix" "$cache/work/$name"
  mkdir -p "$prefix" "$cache/work/$name"
  local started=$SECONDS
  log "building $name"
  "$build" "$prefix" "$cache/work/$name"
  rm -rf "$cache/work/$name"
  echo "$name built with $("$triplet-g++-posix" --version | head -1)" >"$prefix/.complete"
  log "$name done in $((SECONDS - started)) s"
}

# libcrypto only: no shared library, tests, legacy provider, engines,
# deprecated interfaces, or the algorithms the program has no use for.
build_openssl() {
  local prefix=$1 work=$2
  tar -xf "$(fetch_orig openssl "$openssl_version" "$openssl_sha256")" -C "$work" --strip-components=1
  (
    cd "$work"
    ./Configure mingw64 --cross-compile-prefix="$triplet-" --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-legacy no-engine no-deprecated no-module no-dso no-async no-ui-console \
      no-sock no-ssl no-tls no-dtls no-srp no-ocsp no-ts no-cms no-ct no-cmp no-comp no-ssl-trace \
      no-idea no-camellia no-seed no-bf no-cast no-des no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool \
      no-rmd160 no-sm2 no-sm3 no-sm4 no-aria no-blake2 no-scrypt no-dsa no-gost no-siv no-ec2m >build.log 2>&1
    # The generated headers first: building libcrypto.a alone fails without them.
    make -j"$jobs" build_generated >>build.log 2>&1
    make -j"$jobs" libcrypto.a >>build.log 2>&1
  ) || { tail -30 "$work/build.log" >&2; return 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$work/libcrypto.a" "$prefix/lib/"
  cp -r "$work/include/openssl" "$prefix/include/"
}

build_gtest() {
  local prefix=$1 work=$2
  cmake -S /usr/src/googletest -B "$work" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >"$work.log" 2>&1 &&
    cmake --build "$work" -j "$jobs" >>"$work.log" 2>&1 &&
    cmake --install "$work" >>"$work.log" 2>&1 || { tail -30 "$work.log" >&2; return 1; }
  rm -f "$work.log"
}

# One source file; installed the way Debian's package lays it out.
build_qrcodegen() {
  local prefix=$1 work=$2
  tar -xf "$(fetch_orig qr-code-generator "$qrcodegen_version" "$qrcodegen_sha256")" -C "$work" --strip-components=1
  mkdir -p "$prefix/include/qrcodegen" "$prefix/lib"
  "$triplet-g++-posix" -std=c++17 -O2 -c "$work/cpp/qrcodegen.cpp" -o "$work/qrcodegen.o"
  "$triplet-ar" rcs "$prefix/lib/libqrcodegencpp.a" "$work/qrcodegen.o"
  cp "$work/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
}

# ---- the window: GLFW and Dear ImGui ----------------------------------------

# A static GLFW with only its Win32 back end; no examples, tests or documents.
build_glfw() {
  local prefix=$1 work=$2
  tar -xf "$(fetch_orig glfw3 "$glfw_version" "$glfw_sha256")" -C "$work" --strip-components=1
  cmake -S "$work" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF >"$work.log" 2>&1 &&
    cmake --build "$work/build" -j "$jobs" >>"$work.log" 2>&1 &&
    cmake --install "$work/build" >>"$work.log" 2>&1 || { tail -30 "$work.log" >&2; return 1; }
  rm -f "$work.log"
}

# Dear ImGui with its GLFW and OpenGL 3 back ends and the C++ string helpers
# in one library, laid out as Debian's libimgui-dev is (include/imgui with
# backends/ beneath it). The window also measures fonts with stb_truetype,
# which Debian ships as a header (libstb-dev): its functions are compiled in
# beside ImGui's own private copy.
build_imgui() {
  local prefix=$1 work=$2 glfw_prefix=$3
  tar -xf "$(fetch_orig imgui "$imgui_version" "$imgui_sha256")" -C "$work" --strip-components=1
  printf '#define STB_TRUETYPE_IMPLEMENTATION\n#include <stb_truetype.h>\n' >"$work/stb_truetype.c"
  local sources=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp misc/cpp/imgui_stdlib.cpp
    backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp)
  # Compiled side by side; only this function's own compilers are waited for.
  local objects=() pids=() source
  for source in "${sources[@]}"; do
    objects+=("$work/$(basename "${source%.cpp}").o")
    "$triplet-g++-posix" -std=c++17 -O2 -I"$work" -I"$glfw_prefix/include" -c "$work/$source" -o "${objects[-1]}" \
      2>>"$work.log" &
    pids+=($!)
  done
  "$triplet-gcc-posix" -O2 -I/usr/include/stb -c "$work/stb_truetype.c" -o "$work/stb_truetype.o" 2>>"$work.log" &
  pids+=($!)
  objects+=("$work/stb_truetype.o")
  local failed=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if ((failed)); then
    tail -30 "$work.log" >&2
    return 1
  fi
  rm -f "$work.log"
  mkdir -p "$prefix/lib" "$prefix/include/imgui/backends" "$prefix/include/stb"
  "$triplet-ar" rcs "$prefix/lib/libimgui.a" "${objects[@]}"
  cp "$work"/{imgui.h,imconfig.h,imgui_internal.h,imstb_rectpack.h,imstb_textedit.h,imstb_truetype.h} \
    "$work/misc/cpp/imgui_stdlib.h" "$prefix/include/imgui/"
  cp "$work"/backends/imgui_impl_{glfw,opengl3,opengl3_loader}.h "$prefix/include/imgui/backends/"
  cp /usr/include/stb/stb_truetype.h "$prefix/include/stb/"
}

# libpng for the window tests' screenshots, on Debian's MinGW zlib.
build_libpng() {
  local prefix=$1 work=$2
  tar -xf "$(fetch_orig libpng1.6 "$libpng_version" "$libpng_sha256")" -C "$work" --strip-components=1
  cmake -S "$work" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include \
    >"$work.log" 2>&1 &&
    cmake --build "$work/build" -j "$jobs" >>"$work.log" 2>&1 &&
    cmake --install "$work/build" >>"$work.log" 2>&1 || { tail -30 "$work.log" >&2; return 1; }
  rm -f "$work.log"
}

ensure_window_libraries() {
  [[ -f $cache/libpng-$libpng_version/.complete ]] || fetch_orig libpng1.6 "$libpng_version" "$libpng_sha256" >/dev/null
  [[ -f $cache/glfw-$glfw_version/.complete ]] || fetch_orig glfw3 "$glfw_version" "$glfw_sha256" >/dev/null
  [[ -f $cache/imgui-$imgui_version/.complete ]] || fetch_orig imgui "$imgui_version" "$imgui_sha256" >/dev/null
  ensure "glfw-$glfw_version" build_glfw
  build_imgui_with_glfw() { build_imgui "$1" "$2" "$cache/glfw-$glfw_version"; }
  ensure "imgui-$imgui_version" build_imgui_with_glfw
  ensure "libpng-$libpng_version" build_libpng
}

# ---- bsdtar: tar.exe for the tests ----------------------------------------------
# Windows ships tar.exe in its system folder and the program unpacks with
# it; Wine has none. The tests put this one in the Wine prefix's system32
# (scripts/windows-test.sh). Only tar and zlib (MinGW's, from Debian):
# enough for zip archives. A test tool, never shipped with the program.
build_bsdtar() {
  local prefix=$1 work=$2
  tar -xf "$(fetch_orig libarchive "$libarchive_version" "$libarchive_sha256")" -C "$work" --strip-components=1
  local off=()
  for feature in CPIO CAT OPENSSL MBEDTLS NETTLE LIBB2 LZ4 LZO LZMA ZSTD BZip2 LIBXML2 EXPAT PCREPOSIX PCRE2POSIX \
      LibGCC CNG ICONV ACL XATTR TEST COVERAGE INSTALL WERROR; do
    off+=("-DENABLE_$feature=OFF")
  done
  cmake -S "$work" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_TAR=ON -DENABLE_TAR_SHARED=OFF -DENABLE_ZLIB=ON "${off[@]}" \
    -DZLIB_LIBRARY_RELEASE="/usr/$triplet/lib/libz.a" -DZLIB_WINAPI=OFF -DZLIB_DLL=OFF >"$work.log" 2>&1 &&
    cmake --build "$work/build" -j "$jobs" --target bsdtar >>"$work.log" 2>&1 || { tail -30 "$work.log" >&2; return 1; }
  mkdir -p "$prefix/bin"
  cp "$work/build/bin/bsdtar.exe" "$prefix/bin/tar.exe"
  rm -f "$work.log"
}

# Fetch first (one apt-get at a time), then build side by side.
[[ -f $cache/openssl-$openssl_version/.complete ]] || fetch_orig openssl "$openssl_version" "$openssl_sha256" >/dev/null
[[ -f $cache/qrcodegen-$qrcodegen_version/.complete ]] ||
  fetch_orig qr-code-generator "$qrcodegen_version" "$qrcodegen_sha256" >/dev/null
[[ -f $cache/bsdtar-$libarchive_version/.complete ]] ||
  fetch_orig libarchive "$libarchive_version" "$libarchive_sha256" >/dev/null
ensure "openssl-$openssl_version" build_openssl &
openssl_job=$!
ensure "googletest-$gtest_version" build_gtest
ensure "qrcodegen-$qrcodegen_version" build_qrcodegen
ensure_window_libraries
ensure "bsdtar-$libarchive_version" build_bsdtar
wait "$openssl_job"

# What the project's CMake reads: one folder per library.
cat >"$cache/deps.cmake.tmp" <<EOF
set(QUILLORY_OPENSSL_ROOT "$cache/openssl-$openssl_version")
set(QUILLORY_GTEST_ROOT "$cache/googletest-$gtest_version")
set(QUILLORY_QRCODEGEN_ROOT "$cache/qrcodegen-$qrcodegen_version")
set(QUILLORY_GLFW_ROOT "$cache/glfw-$glfw_version")
set(QUILLORY_IMGUI_ROOT "$cache/imgui-$imgui_version")
set(QUILLORY_LIBPNG_ROOT "$cache/libpng-$libpng_version")
set(QUILLORY_BSDTAR "$cache/bsdtar-$libarchive_version/bin/tar.exe")
EOF
mv "$cache/deps.cmake.tmp" "$cache/deps.cmake"
echo "$cache"
