# Cross-compiling for 64-bit Arm with Debian's cross toolchain
# (crossbuild-essential-arm64) and the :arm64 multiarch libraries.
# Test programs run under qemu-user: this machine registers no binfmt_misc
# handler, so CTest calls the emulator explicitly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)

# Headers and libraries of the target come from the multiarch folders and the
# static-deps prefix; programs (pkg-config, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (FindOpenSSL asks it first) must describe the target's
# libraries, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
