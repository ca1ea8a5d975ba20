# korva_add_test(NAME <exe> LABEL <area> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per area folder; every case is a ctest test
# carrying the area's label, so `ctest -L <area>` runs that area alone.
# TIMEOUT (seconds, 300 unless given) applies to every case of the executable; it is also the cases'
# cost, so that a clean build starts its long cases first. Every test program reuses the one
# precompiled gtest header of the build (korva_gtest_pch, tests/CMakeLists.txt).
function(korva_add_test)
  # SERIAL: the test runs alone (wall-clock tests a parallel suite would starve).
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(TARGET korva_gtest_pch)
    target_precompile_headers(${T_NAME} REUSE_FROM korva_gtest_pch)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT} RUN_SERIAL ${T_SERIAL})
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, but those named after EXCEPT.
function(korva_add_subdirs)
  cmake_parse_arguments(S "" "" "EXCEPT" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child IN_LIST S_EXCEPT)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
