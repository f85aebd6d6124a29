# tolvex_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [SERIAL])
# Native: one CTest test per GoogleTest case. Windows: one CTest test per executable,
# because every process started under Wine pays its start-up. SERIAL: the tests run while no
# other test does (they change something every test of the machine reads).
function(tolvex_add_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600
                         RUN_SERIAL ${T_SERIAL})
  else()
    # Properties go on as name-value pairs, so an empty label list must not leave a gap.
    set(properties RUN_SERIAL ${T_SERIAL})
    if(T_LABELS)
      list(APPEND properties LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
