#!/usr/bin/env bash
# Installs the drop-in libraries to a prefix in the build folder and uses them
# from there as a user would: a small C program (install_probe.c) built and
# run each way in, the sonames, and the Debian package.
#
# Usage: install_test.sh STEP WORK BUILD VERSION CC CMAKE CPACK PROBE GENERATOR MAKE LIBDIR
#   STEP     install | Preload | PkgConfig | FindPackage | Soname | DebianPackage
#            (install runs first; the others use the prefix it leaves)
#   WORK     scratch folder; the prefix is WORK/prefix
#   BUILD    the build folder to install from
#   VERSION  the project version the libraries carry
#   CC, CMAKE, CPACK  the tools of that build
#   PROBE    path of install_probe.c
#   GENERATOR, MAKE  the build's CMake generator and its build program, for
#            the small CMake project
#   LIBDIR   the libraries' folder under the prefix (lib, or lib/<triplet>)
# Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
set -euo pipefail

step=${1:?step} work=${2:?work} build=${3:?build} version=${4:?version}
cc=${5:?cc} cmake=${6:?cmake} cpack=${7:?cpack} probe=${8:?probe}
generator=${9:?generator} make_program=${10:?make program} libdir=${11:?libdir}
prefix=$work/prefix
libs=(spanmalloc bookmalloc)
major=${version%%.*}
export LC_ALL=C

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

# run DESCRIPTION COMMAND...: runs a command, failing the test with its output.
run() {
  local what=$1 out
  shift
  out=$("$@" 2>&1) || fail "$what: $* gave: $out"
  [[ -z $out ]] || printf '%s\n' "$out"
}

# Each package's production-profile static library, where installed: its
# target, header, and allocation and release functions.
declare -A static_lib=(
  [spanmalloc]="span_alloc_production memmalloc.h mem_malloc mem_free"
  [bookmalloc]="book_alloc_production ysmalloc.h ysmalloc ysfree")

# static_program LIB: a C program on lib's static library that fills and
# checks a block of each path.
static_program() {
  local target header alloc release
  read -r target header alloc release <<<"${static_lib[$1]}"
  cat <<EOF
#include <$header>
#include <string.h>
int main(void) {
  static const size_t sizes[] = {24, 5000, 2000000};
  for (int i = 0; i < 3; i++) {
    unsigned char *p = $alloc(sizes[i]);
    if (!p) return 1;
    memset(p, 0x5a, sizes[i]);
    for (size_t k = 0; k < sizes[i]; k++)
      if (p[k] != 0x5a) return 1;
    $release(p);
  }
  return 0;
}
EOF
}

# The installed library file a program loads (its soname).
runtime_lib() { echo "$prefix/$libdir/lib$1.so.$major"; }

# The header a library installs, when the source has one.
header_of() {
  local source_dir
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  [[ -f $source_dir/face/$1.h ]] && echo "$1.h"
  return 0
}

# The probe's definitions for library $1: its statistics, if it has a header.
probe_defs() {
  [[ -n $(header_of "$1") ]] && echo "-DPROBE_LIB=$1"
  return 0
}

case $step in
install)
  rm -rf "$prefix"
  run "install" "$cmake" --install "$build" --prefix "$prefix"
  for lib in "${libs[@]}"; do
    for f in "$libdir/lib$lib.so.$version" "$libdir/lib$lib.so.$major" "$libdir/lib$lib.so" \
             "$libdir/pkgconfig/$lib.pc" "$libdir/cmake/$lib/$lib-config.cmake" \
             "$libdir/cmake/$lib/$lib-config-version.cmake" \
             $( [[ -n $(header_of "$lib") ]] && echo "include/$lib.h"); do
      [[ -e $prefix/$f ]] || fail "install left no $f"
    done
  done
  echo "installed under $prefix"
  ;;

Preload)
  # Built against nothing but the C library; the library comes in at run time.
  run "build" "$cc" -O1 -o "$work/probe_plain" "$probe"
  for lib in "${libs[@]}"; do
    run "run under LD_PRELOAD of lib$lib" env LD_PRELOAD="$(runtime_lib "$lib")" \
      "$work/probe_plain" "$(runtime_lib "$lib")"
  done
  ;;

PkgConfig)
  command -v pkg-config >/dev/null || skip "pkg-config is not installed"
  # Only the prefix's own .pc files are seen.
  export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
  for lib in "${libs[@]}"; do
    got=$(pkg-config --modversion "$lib") || fail "pkg-config finds no $lib"
    [[ $got == "$version" ]] || fail "pkg-config gives $lib version $got, not $version"
    read -r -a flags <<<"$(pkg-config --cflags --libs "$lib")"
    exe=$work/probe_pc_$lib
    # shellcheck disable=SC2046
    run "build with pkg-config" "$cc" -O1 $(probe_defs "$lib") -o "$exe" "$probe" "${flags[@]}"
    # Read whole first: under pipefail, grep -q leaving early would fail the
    # writer with SIGPIPE.
    grep -q "NEEDED.*\[lib$lib\.so\.$major\]" <<<"$(readelf -d "$exe")" ||
      fail "$exe does not need lib$lib.so.$major"
    run "run linked against lib$lib" env LD_LIBRARY_PATH="$prefix/$libdir" "$exe" "$(runtime_lib "$lib")"
  done
  ;;

FindPackage)
  project=$work/find_package
  rm -rf "$project"
  mkdir -p "$project/src"
  cp "$probe" "$project/src/install_probe.c"
  {
    echo "cmake_minimum_required(VERSION 3.25)"
    echo "project(install_probe C)"
    for lib in "${libs[@]}"; do
      # A later major version must not be taken for this one.
      echo "find_package($lib $((major + 1)) QUIET)"
      echo "if($lib""_FOUND)"
      echo "  message(FATAL_ERROR \"$lib $version taken for version $((major + 1))\")"
      echo "endif()"
      echo "find_package($lib $major REQUIRED)"
      echo "add_executable(probe_$lib install_probe.c)"
      echo "target_link_libraries(probe_$lib PRIVATE $lib::$lib)"
      defs=$(probe_defs "$lib")
      [[ -z $defs ]] || echo "target_compile_definitions(probe_$lib PRIVATE ${defs#-D})"
      if [[ -f $prefix/$libdir/cmake/$lib/$lib-static.cmake ]]; then
        static_program "$lib" >"$project/src/static_$lib.c"
        echo "add_executable(static_$lib static_$lib.c)"
        echo "target_link_libraries(static_$lib PRIVATE $lib::${static_lib[$lib]%% *})"
      fi
    done
  } >"$project/src/CMakeLists.txt"
  run "configure" "$cmake" -S "$project/src" -B "$project/build" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
  run "build" "$cmake" --build "$project/build"
  for lib in "${libs[@]}"; do
    # The build tree's run path leads to the prefix.
    run "run linked against lib$lib" "$project/build/probe_$lib" "$(runtime_lib "$lib")"
    if [[ -x $project/build/static_$lib ]]; then
      run "run on ${static_lib[$lib]%% *}" "$project/build/static_$lib"
      echo "static_$lib: ran on ${static_lib[$lib]%% *}"
    fi
  done
  ;;

Soname)
  for lib in "${libs[@]}"; do
    file=$prefix/$libdir/lib$lib.so.$version
    soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == "lib$lib.so.$major" ]] || fail "lib$lib soname is '$soname', not lib$lib.so.$major"
    [[ $(readlink "$prefix/$libdir/lib$lib.so.$major") == "lib$lib.so.$version" ]] ||
      fail "lib$lib.so.$major does not lead to lib$lib.so.$version"
    [[ $(readlink "$prefix/$libdir/lib$lib.so") == "lib$lib.so.$major" ]] ||
      fail "lib$lib.so does not lead to lib$lib.so.$major"
    echo "lib$lib.so.$version: soname $soname"
  done
  ;;

DebianPackage)
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  [[ -x $cpack ]] || skip "cpack is not installed"
  out=$work/package
  rm -rf "$out"
  # The package of the build's CPack settings, made from the tree installed
  # above rather than by cpack's own install, which first builds the whole
  # project: a test must not build.
  run "cpack" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
    -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$prefix;/usr"
  debs=("$out"/*.deb)
  [[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || fail "cpack made no single .deb in $out"
  deb=${debs[0]}
  contents=$(dpkg-deb -c "$deb")
  for lib in "${libs[@]}"; do
    for f in "usr/$libdir/lib$lib.so.$version" "usr/$libdir/lib$lib.so.$major -> lib$lib.so.$version" \
             "usr/$libdir/lib$lib.so -> lib$lib.so.$major" "usr/$libdir/pkgconfig/$lib.pc" \
             "usr/$libdir/cmake/$lib/$lib-config.cmake" \
             $( [[ -n $(header_of "$lib") ]] && echo "usr/include/$lib.h"); do
      grep -qF "./$f" <<<"$contents" || fail "$deb holds no $f"
    done
  done
  # Programs linked against a library depend on this package through its
  # shlibs entry.
  shlibs=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs) || fail "$deb has no shlibs file"
  for lib in "${libs[@]}"; do
    grep -q "^lib$lib $major " <<<"$shlibs" || fail "shlibs names no lib$lib $major: $shlibs"
  done
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "package has no maintainer"
  grep -q '\blibc6\b' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "package does not depend on libc6"
  dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends
  ;;

*)
  fail "unknown step $step"
  ;;
esac
