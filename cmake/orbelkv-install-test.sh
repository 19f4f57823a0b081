#!/usr/bin/env bash
# The store as a library, end to end: configures the store-only build
# (-DQV_STORE_ONLY=ON), builds and installs it into a temporary prefix, then
# builds examples/kv there as a project of its own against the installed
# package, runs it, and checks that the installed headers stand alone and
# that the program links no gRPC, protobuf or ICU.
#
#   orbelkv-install-test.sh <source dir> <store build dir> <build type> <flags> <build type's flags> <sanitize> <tsan>
#
# The store build directory sits beside the calling build directory, at the
# same depth under the source tree, and is compiled with the same flags:
# with ccache (CCACHE_BASEDIR at the source tree, as the Makefile sets it)
# its compiles are the calling build's own and hit the cache.
set -euo pipefail

src=$1
store_build=$2
build_type=$3
cxx_flags=$4
type_flags=$5
sanitize=$6
tsan=$7

work=$(mktemp -d "${TMPDIR:-/tmp}/orbelkv-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=${QV_INSTALL_TEST_JOBS:-2}

step() { printf '== %s (%ds)\n' "$1" "$SECONDS"; }
# Runs a command quietly; its whole output when it fails.
quiet() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "failed: $*" >&2
    exit 1
  fi
}

step "configure the store alone"
quiet cmake -S "$src" -B "$store_build" -G Ninja -DQV_STORE_ONLY=ON \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_CXX_FLAGS_"${build_type^^}"="$type_flags" \
  -DQV_SANITIZE="$sanitize" -DQV_TSAN="$tsan" -DCMAKE_INSTALL_PREFIX="$prefix"

step "build and install it"
quiet cmake --build "$store_build" -j "$jobs"
quiet cmake --install "$store_build"

# Nothing of the engine is installed: the public headers must not need it.
if [[ -e $prefix/include/orbelkv/internal || -e $prefix/include/orbelkv/engine ]]; then
  echo "the engine's headers were installed" >&2
  exit 1
fi
if grep -rnE '^\s*#\s*include\s+"(orbelkv/(internal|engine)/|test/|[^"]*_testing\.h)' "$prefix/include"; then
  echo "an installed header includes an engine or test header (above)" >&2
  exit 1
fi

# The example's flags: an instrumented store needs an instrumented program.
cxxflags=""
if [[ $sanitize == ON ]]; then
  cxxflags="-fsanitize=address,undefined -fno-omit-frame-pointer"
elif [[ $tsan == ON ]]; then
  cxxflags="-fsanitize=thread"
fi

# Every installed header compiles on its own, from the prefix alone.
step "compile each installed header alone"
mkdir -p "$work/headers"
{
  cat <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(orbelkv_headers LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 23)
find_package(orbelkv REQUIRED)
file(GLOB_RECURSE headers RELATIVE "${ORBELKV_PREFIX}/include" "${ORBELKV_PREFIX}/include/orbelkv/*.h")
set(sources "")
foreach(h IN LISTS headers)
  string(MAKE_C_IDENTIFIER "${h}" id)
  file(WRITE "${CMAKE_BINARY_DIR}/${id}.cc" "#include \"${h}\"\n")
  list(APPEND sources "${CMAKE_BINARY_DIR}/${id}.cc")
endforeach()
add_library(headers OBJECT ${sources})
target_link_libraries(headers PRIVATE orbelkv::orbelkv)
CMAKE
} >"$work/headers/CMakeLists.txt"
quiet cmake -S "$work/headers" -B "$work/headers/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DORBELKV_PREFIX="$prefix"
quiet cmake --build "$work/headers/build" -j "$jobs"

step "build examples/kv against the installed package"
quiet cmake -S "$src/examples/kv" -B "$work/kv" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cxxflags"
quiet cmake --build "$work/kv"

if ldd "$work/kv/kv" | grep -E 'libgrpc|libprotobuf|libicu'; then
  echo "the example links gRPC, protobuf or ICU (above)" >&2
  exit 1
fi

step "run it"
out=$("$work/kv/kv" "$work/db" "$work/checkpoint")
echo "$out"
want='users/grace = ordered
scan grace = ordered
scan linus = joined
checkpoint orders/grace/0001 = compiler, 1'
if [[ $out != "$want" ]]; then
  echo "unexpected output; want:" >&2
  echo "$want" >&2
  exit 1
fi
step "done"
