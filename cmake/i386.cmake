# The 32-bit x86 build with SSE arithmetic (the x87 unit would round
# differently): cmake --toolchain cmake/i386.cmake, or -DZENTIQ_M32=ON.
# Both builds give the same output bits. Libraries are looked up in the i386
# multiarch folders, so 64-bit ones are not taken by mistake.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ZENTIQ_M32 ON CACHE BOOL "Build for 32-bit x86 with SSE arithmetic" FORCE)
