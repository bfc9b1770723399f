# Cross-building the agent for 64-bit ARM (arm64) on a Debian amd64 machine, with Debian's cross
# compiler (g++-aarch64-linux-gnu) and the arm64 builds of the libraries from Debian's multiarch
# packages (libsodium-dev:arm64 and the rest; scripts/install-deps.sh installs them):
#
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# Multiarch puts the arm64 libraries in /usr/lib/aarch64-linux-gnu beside the amd64 ones in
# /usr/lib/x86_64-linux-gnu and shares the headers in /usr/include, so there is no sysroot: the
# library architecture below is what makes CMake's searches take the arm64 directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config (libmnl) reads the arm64 .pc files only; the shared ones in /usr/share stay visible.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The test binaries run under user-mode emulation: gtest's discovery and ctest start them through
# qemu (Debian's qemu-user-static). The arm64 C library and C++ runtime come from the multiarch
# packages (libc6:arm64, libstdc++6:arm64), where the dynamic loader finds them.
find_program(MESH_QEMU_AARCH64 qemu-aarch64-static)
if(MESH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MESH_QEMU_AARCH64})
endif()
