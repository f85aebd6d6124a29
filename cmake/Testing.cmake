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
    gtest_discover_tests(${name} PROPERTIES RUN_SERIAL ${T_SERIAL} DISCOVERY_TIMEOUT 60)
    # The labels go on after discovery, by the list of cases it leaves: passed with the
    # properties above, a second label would lose its list separator on the way and be taken
    # for a property's name.
    if(T_LABELS)
      set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
      file(WRITE "${labels_file}"
           "if(${name}_TESTS)\n"
           "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
           "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
    endif()
  endif()
endfunction()
