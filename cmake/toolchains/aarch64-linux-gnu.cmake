# Cross build for Linux arm64 on a Debian host, with the cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed side by side
# with the host's through multiarch (libssl-dev:arm64, libgtest-dev:arm64,
# and libstdc++6:arm64 for the programs that link the C++ runtime shared).
# Programs built here run on the host under qemu-aarch64-static: CMake puts
# it in front of them in the tests and in the build steps that run them.
#
#   cmake -S . -B build/aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 libraries sit in /usr/lib/aarch64-linux-gnu beside the host's;
# tools are the host's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# FindOpenSSL asks pkg-config first, which by default answers with the
# host's x86-64 libcrypto; only the arm64 folders may answer here.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# No -L: the program's interpreter, /lib/ld-linux-aarch64.so.1, is the
# multiarch loader, which finds the arm64 libraries itself. (-L
# /usr/aarch64-linux-gnu alone would pair the cross toolchain's loader with
# the multiarch C library, and the program hangs at its first thread.)
find_program(PEMWRIGHT_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PEMWRIGHT_QEMU_AARCH64})
