#!/usr/bin/env bash
# Cross-builds the Windows programs: checks each library tarball against its
# sha256, builds the libraries statically once into build-win/deps (again only
# when a tarball changes), then configures and builds the project there.
#   VORN_THIRDPARTY_DIR  folder of the tarballs (default ../shared/thirdparty
#                        beside the repository)
#   VORN_WIN_BUILD       build folder (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup-windows.sh

# Beside the repository; for a git worktree, beside its main checkout.
tarballs=${VORN_THIRDPARTY_DIR:-$root/../shared/thirdparty}
if [ -z "${VORN_THIRDPARTY_DIR:-}" ] && [ ! -d "$tarballs" ]; then
  common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  [ -n "$common" ] && tarballs=$(dirname "$common")/../shared/thirdparty
fi
build=${VORN_WIN_BUILD:-$root/build-win}
[[ $build = /* ]] || build=$root/$build
deps=$build/deps
jobs=${VORN_JOBS:-8}
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake

# The tarballs' sha256, as the thirdparty folder's SOURCES.md lists them.
declare -A sha256=(
  [libjpeg-turbo-2.1.5]=bda851237c17e1bdf703a3f5999724c035354e166727a1bc4d62e7109cc0cb72
  [libpng-1.6.39]=0db7485db1a265a8f3c58927ff2cce6832e38d01ba20a1abbdbdf6049b33f9a9
  [fltk-1.3.8]=30a1721ade7615d51f50a35f911e6505b3c9d56fd0b9f003ac4bd2abef22bbb2
  [libmicrohttpd-0.9.75]=0b1e7b8c1b9452d19c63553e04f017d8fddbc58a6087d1b18c17b573b5ad7d41
  [libgd-2.3.3]=277cc0658db22e85c52aed882ab03ca07c85b4c1cf4d04384cf11df57f5fdd4a
  [crypt_blowfish-1.3]=7176e8b875d51cbc714fdd2bf3e9f59edda16585b1484b39e855813429d3b92b
)
# New libraries go last: one built again makes those after it stale.
order=(libjpeg-turbo-2.1.5 libpng-1.6.39 fltk-1.3.8 libmicrohttpd-0.9.75 libgd-2.3.3 crypt_blowfish-1.3)

mkdir -p "$deps/src" "$deps/stamp" "$deps/log"
# Only the prefix's own packages: the host's .pc files name the host's headers.
export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig:/usr/$host/lib/pkgconfig
export PKG_CONFIG_PATH=
export VORN_WIN_DEPS=$deps

deps_cmake() {  # source folder, build folder, options...
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVORN_WIN_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_PREFIX_PATH="$deps" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bld" -j"$jobs"
  cmake --install "$bld"
}

build_one() {  # name, source folder
  local name=$1 src=$2 bld=$deps/build/$1
  rm -rf "$bld"
  case $name in
    libjpeg-turbo-*)
      deps_cmake "$src" "$bld" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
        -DCMAKE_ASM_NASM_COMPILER=nasm -DREQUIRE_SIMD=ON ;;
    libpng-*)
      deps_cmake "$src" "$bld" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
        -DPNG_EXECUTABLES=OFF -DPNG_BUILD_ZLIB=OFF ;;
    fltk-*)
      # Its PNG check compiles without the prefix unless the flags carry it.
      deps_cmake "$src" "$bld" -DCMAKE_C_FLAGS="-I$deps/include" -DCMAKE_CXX_FLAGS="-I$deps/include" \
        -DOPTION_USE_SYSTEM_LIBJPEG=ON -DOPTION_USE_SYSTEM_LIBPNG=ON -DOPTION_USE_SYSTEM_ZLIB=ON \
        -DOPTION_USE_GL=OFF -DOPTION_BUILD_SHARED_LIBS=OFF -DFLTK_BUILD_TEST=OFF \
        -DOPTION_BUILD_HTML_DOCUMENTATION=OFF -DOPTION_BUILD_PDF_DOCUMENTATION=OFF
      grep -q 'define HAVE_LIBPNG 1' "$bld/config.h" || { echo "build-windows: FLTK lost PNG" >&2; return 1; } ;;
    libmicrohttpd-*)
      (cd "$src" && autoreconf -fi)
      mkdir -p "$bld"
      (cd "$bld" && "$src/configure" --host=$host --prefix="$deps" --disable-shared --enable-static \
         --disable-https --without-gnutls --disable-doc --disable-examples --disable-curl \
         --enable-silent-rules && make -j"$jobs" && make install) ;;
    libgd-*)
      # Only the image calls and the built-in fonts that grab's captions
      # draw with: no image format, font or X library.
      deps_cmake "$src" "$bld" -DBUILD_STATIC_LIBS=ON -DENABLE_CPP=OFF -DBUILD_TEST=OFF ;;
    crypt_blowfish-*)
      # bcrypt alone (crypt_blowfish.c), in C, without the x86 assembly;
      # it has no build of its own for other systems.
      mkdir -p "$bld" "$deps/include" "$deps/lib"
      $host-gcc -O2 -Wall -c "$src/crypt_blowfish.c" -o "$bld/crypt_blowfish.o"
      rm -f "$deps/lib/libcrypt_blowfish.a"
      $host-ar rcs "$deps/lib/libcrypt_blowfish.a" "$bld/crypt_blowfish.o"
      cp "$src/crypt_blowfish.h" "$deps/include/" ;;
  esac
}

# A stamp holds the tarball's sha256 and that of the recipe above, so that
# a library is built again when the options it is built with change.
recipe=$(declare -f deps_cmake build_one | sha256sum | cut -d' ' -f1)
stale=0
for name in "${order[@]}"; do
  tarball=$tarballs/$name.tar.xz
  [ -f "$tarball" ] || { echo "build-windows: $tarball is missing" >&2; exit 1; }
  sum=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$sum" != "${sha256[$name]}" ]; then
    echo "build-windows: $tarball: sha256 $sum, expected ${sha256[$name]}" >&2
    exit 1
  fi
  stamp=$deps/stamp/$name
  # A library built again makes the ones after it, which link it, stale.
  if [ "$stale" = 0 ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sum $recipe" ]; then
    continue
  fi
  stale=1
  echo "build-windows: building $name"
  rm -rf "${deps:?}/src/$name" "$stamp"
  tar xJf "$tarball" -C "$deps/src"
  if ! build_one "$name" "$deps/src/$name" >"$deps/log/$name.log" 2>&1; then
    echo "build-windows: $name failed; the end of $deps/log/$name.log:" >&2
    tail -30 "$deps/log/$name.log" >&2
    exit 1
  fi
  echo "$sum $recipe" >"$stamp"
done

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVORN_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$deps" >/dev/null
cmake --build "$build" -j"$jobs"
