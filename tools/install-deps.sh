#!/usr/bin/env bash
# Installs everything zorv needs to build and test on Debian 12 (bookworm).
# Idempotent: every step whose result is already present is skipped, so a
# second run takes about a second. Needs root for apt-get and for installing
# SDL3 and Dear ImGui into /usr/local.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkgconf dpkg-dev git ca-certificates
  # SDL3 build dependencies
  libx11-dev libxext-dev libxcursor-dev libxi-dev libxfixes-dev libxrandr-dev
  libxss-dev libxtst-dev libxkbcommon-dev libwayland-dev wayland-protocols
  libdecor-0-dev libegl-dev libgl-dev libgles-dev libasound2-dev
  libpulse-dev libpipewire-0.3-dev libudev-dev libdbus-1-dev libdrm-dev libgbm-dev
  # Vulkan and the software driver used by the tests
  libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers
  # shader compilation
  libshaderc-dev glslang-dev glslang-tools spirv-tools
  # video, compression, pictures
  libavcodec-dev libavutil-dev libzstd-dev zstd zlib1g-dev libpng-dev
  # tests and their tools
  libgtest-dev libgmock-dev xvfb xauth x11-apps imagemagick binutils-powerpc-linux-gnu
  # fuzz targets
  clang-14 libclang-rt-14-dev
  # the launcher's interface font
  fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ---------------------------------------------------------------------------
# SDL3 and Dear ImGui are not in Debian 12: build them from Debian's own source
# packages of later suites, fetched through a private apt configuration so the
# system's sources stay untouched. The mirror is read from the system's own
# Debian source file.
PREFIX=/usr/local
SDL_VERSION=3.2.10+ds-1
WORK="${ZORV_DEPS_WORK:-/var/tmp/zorv-deps}"

have_sdl3() {
  PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig:$PREFIX/lib/x86_64-linux-gnu/pkgconfig:${PKG_CONFIG_PATH:-}" \
    pkg-config --atleast-version=3.2.10 sdl3 2>/dev/null
}
have_imgui() {
  local f="$PREFIX/lib/cmake/imgui/imgui-config-version.cmake"
  [ -f "$f" ] && grep -q 'PACKAGE_VERSION "1\.9[2-9]' "$f"
}

private_apt() {
  mkdir -p "$WORK/lists/partial" "$WORK/cache/archives/partial"
  local mirror
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$mirror" ]; then
    mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  fi
  if [ -z "$mirror" ]; then
    echo "install-deps: no Debian mirror found in the system's apt sources" >&2
    exit 1
  fi
  {
    echo "deb-src $mirror trixie main"
    echo "deb-src $mirror forky main"
    echo "deb-src $mirror sid main"
    echo "deb-src $mirror experimental main"
  } > "$WORK/sources.list"
  APT_OPTS=(-o "Dir::Etc::SourceList=$WORK/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$WORK/lists" -o "Dir::Cache=$WORK/cache"
            -o Acquire::Check-Valid-Until=false)
  if [ ! -f "$WORK/lists.done" ]; then
    $SUDO apt-get "${APT_OPTS[@]}" update -q
    touch "$WORK/lists.done"
  fi
}

build_sdl3() {
  private_apt
  local dir="$WORK/sdl3"
  rm -rf "$dir"; mkdir -p "$dir"
  (cd "$dir" && apt-get "${APT_OPTS[@]}" source --download-only "libsdl3=$SDL_VERSION" &&
     dpkg-source --no-check -x ./*.dsc src >/dev/null)
  local opts=(-DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_TESTS=OFF
              -DSDL_X11=ON -DSDL_WAYLAND=ON -DSDL_ALSA=ON -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON
              -DSDL_HIDAPI=ON -DSDL_LIBUDEV=ON -DSDL_DBUS=ON -DSDL_VULKAN=ON -DSDL_OFFSCREEN=ON
              -DSDL_DUMMYVIDEO=ON -DSDL_DUMMYAUDIO=ON -DCMAKE_BUILD_TYPE=Release)
  cmake -S "$dir/src" -B "$dir/build" -G Ninja "${opts[@]}" > "$dir/configure.log"
  # SDL's configure silently drops a back end whose libraries it cannot find.
  local b
  for b in SDL_X11 SDL_WAYLAND SDL_ALSA SDL_PULSEAUDIO SDL_PIPEWIRE SDL_LIBUDEV SDL_DBUS SDL_VULKAN SDL_OFFSCREEN SDL_DUMMYVIDEO SDL_DUMMYAUDIO; do
    if ! grep -Eq "^-- +$b +\(Wanted: ON\): ON" "$dir/configure.log"; then
      echo "install-deps: SDL3 configure dropped $b (see $dir/configure.log)" >&2
      exit 1
    fi
  done
  cmake --build "$dir/build"
  $SUDO cmake --install "$dir/build" > /dev/null
  $SUDO ldconfig
}

build_imgui() {
  private_apt
  local dir="$WORK/imgui" suite=""
  rm -rf "$dir"; mkdir -p "$dir"
  for s in forky sid experimental; do
    rm -f "$dir"/*.dsc "$dir"/*.tar.*
    if (cd "$dir" && apt-get "${APT_OPTS[@]}" source --download-only "imgui/$s" > /dev/null 2>&1); then
      local v
      v=$(sed -n 's/^Version: //p' "$dir"/*.dsc | head -1)
      if dpkg --compare-versions "$v" ge 1.92; then suite=$s; break; fi
    fi
  done
  if [ -z "$suite" ]; then
    echo "install-deps: no Dear ImGui source package of version 1.92 or newer could be downloaded" >&2
    exit 1
  fi
  (cd "$dir" && dpkg-source --no-check -x ./*.dsc src > /dev/null)
  local version
  version=$(sed -n 's/^#define IMGUI_VERSION *"\([0-9.]*\).*"/\1/p' "$dir/src/imgui.h")
  cat > "$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(imgui VERSION $version LANGUAGES CXX)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SDL3 REQUIRED IMPORTED_TARGET sdl3)
find_package(Vulkan REQUIRED)
set(S \${CMAKE_CURRENT_SOURCE_DIR}/src)
add_library(imgui STATIC \${S}/imgui.cpp \${S}/imgui_draw.cpp \${S}/imgui_tables.cpp \${S}/imgui_widgets.cpp
  \${S}/imgui_demo.cpp \${S}/backends/imgui_impl_sdl3.cpp \${S}/backends/imgui_impl_vulkan.cpp)
set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 17)
target_include_directories(imgui PUBLIC \$<BUILD_INTERFACE:\${S}> \$<BUILD_INTERFACE:\${S}/backends>
  \$<INSTALL_INTERFACE:include/imgui>)
target_link_libraries(imgui PUBLIC PkgConfig::SDL3 Vulkan::Vulkan)
install(TARGETS imgui EXPORT imgui-targets ARCHIVE DESTINATION lib)
install(FILES \${S}/imgui.h \${S}/imconfig.h \${S}/imgui_internal.h \${S}/imstb_rectpack.h
  \${S}/imstb_textedit.h \${S}/imstb_truetype.h \${S}/backends/imgui_impl_sdl3.h
  \${S}/backends/imgui_impl_vulkan.h DESTINATION include/imgui)
install(EXPORT imgui-targets NAMESPACE imgui:: DESTINATION lib/cmake/imgui)
include(CMakePackageConfigHelpers)
file(WRITE \${CMAKE_CURRENT_BINARY_DIR}/imgui-config.cmake
  "include(CMakeFindDependencyMacro)\nfind_dependency(PkgConfig)\npkg_check_modules(SDL3 REQUIRED IMPORTED_TARGET sdl3)\nfind_dependency(Vulkan)\ninclude(\\\${CMAKE_CURRENT_LIST_DIR}/imgui-targets.cmake)\n")
write_basic_package_version_file(\${CMAKE_CURRENT_BINARY_DIR}/imgui-config-version.cmake COMPATIBILITY SameMinorVersion)
install(FILES \${CMAKE_CURRENT_BINARY_DIR}/imgui-config.cmake \${CMAKE_CURRENT_BINARY_DIR}/imgui-config-version.cmake
  DESTINATION lib/cmake/imgui)
CMAKE
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$PREFIX" > "$dir/configure.log"
  cmake --build "$dir/build"
  $SUDO cmake --install "$dir/build" > /dev/null
}

if ! have_sdl3; then
  echo "install-deps: building SDL3 $SDL_VERSION from source"
  build_sdl3
fi
if ! have_imgui; then
  echo "install-deps: building Dear ImGui from source"
  build_imgui
fi
echo "install-deps: SDL3 $(pkg-config --modversion sdl3), Dear ImGui $(sed -n 's/^set(PACKAGE_VERSION "\([0-9.]*\)")$/\1/p' "$PREFIX/lib/cmake/imgui/imgui-config-version.cmake" | head -1)"
