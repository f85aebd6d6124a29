# Libraries built the way component vendors build them: Microsoft's C++ ABI for the build's
# Windows architecture (clang for i686-pc-windows-msvc or x86_64-pc-windows-msvc, as
# cmake/FileNames.cmake chooses), no C runtime, linked by lld-link. Windows build only; the tools
# are the machine's own, not the cross compiler.
include_guard(GLOBAL)

find_program(TOLVEX_MSVC_CLANG NAMES clang clang-14 REQUIRED)
find_program(TOLVEX_MSVC_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# tolvex_add_msvc_library(TARGET OUTPUT file SOURCES ... [EXPORTS ...] [INCLUDES ...] [LIBS ...])
# Builds OUTPUT (a DLL without entry point and without default libraries) from the C and C++
# SOURCES; EXPORTS names undecorated cdecl functions the DLL exports; LIBS are import libraries
# (of system DLLs) to link with.
function(tolvex_add_msvc_library target)
  cmake_parse_arguments(M "" "OUTPUT" "SOURCES;EXPORTS;INCLUDES;LIBS" ${ARGN})
  set(flags --target=${TOLVEX_MSVC_TARGET} -ffreestanding -fno-builtin -O2 -Wall -Wextra -Werror)
  set(objects)
  set(includes)
  foreach(dir ${M_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  foreach(source ${M_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(name ${source} NAME)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/${name}.obj)
    if(source MATCHES "\\.c$")
      set(language -x c -std=c11)
    else()
      set(language -x c++ -std=c++20 -fno-exceptions -fno-rtti)
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${TOLVEX_MSVC_CLANG} ${flags} ${language} ${includes}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name} for the Microsoft ABI"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(exports)
  foreach(name ${M_EXPORTS})
    list(APPEND exports /export:${name})
  endforeach()
  get_filename_component(output_dir ${M_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${M_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${TOLVEX_MSVC_LLD_LINK} /dll /noentry /nodefaultlib /machine:${TOLVEX_MSVC_MACHINE}
            /out:${M_OUTPUT} /implib:${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/import.lib ${exports} ${objects} ${M_LIBS}
    DEPENDS ${objects} ${M_LIBS}
    COMMENT "Linking ${M_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${M_OUTPUT})
endfunction()
