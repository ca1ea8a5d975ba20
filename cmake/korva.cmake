# korva_add_test(NAME <exe> LABEL <area> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per area folder; every case is a ctest test
# carrying the area's label, so `ctest -L <area>` runs that area alone.
function(korva_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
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
