# Warnings are errors in both builds.
set(TOLVEX_WARNINGS -Wall -Wextra -Werror -Wshadow -Wcast-align)
foreach(flag ${TOLVEX_WARNINGS})
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${flag}>)
endforeach()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
# GCC 12's flow-based "maybe uninitialized" analysis misfires on std::variant and
# std::optional in optimised builds; the definite -Wuninitialized stays on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wno-maybe-uninitialized>)
endif()
# GCC 12 at -O3 for x86-64 takes the inlined copy of a prepended std::string ("x" + text) for
# an overlapping memcpy of 2^63 bytes; GCC 13 no longer does. Real overlaps are undefined
# behaviour that UBSan and ASan still catch in the native build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(WIN32)
  # A browser loads the plug-in from a folder without any mingw runtime DLL, so the
  # C++ runtime, libgcc and winpthread go into every binary.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()
