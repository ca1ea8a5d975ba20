# The driver as a Windows compiler builds it: every source of src/ and every header of include/ and
# src/ on its own, compiled by clang for x86_64-pc-windows-msvc (LLP64: LONG long and ULONG unsigned
# long of 32 bits, WCHAR wchar_t of 16, _MSC_VER and the compiler's own __try) with the driver's
# warnings plus -ffreestanding -fno-exceptions -fno-rtti, and -Wglobal-constructors and
# -Wexit-time-destructors as errors: a kernel driver has no C runtime to run a dynamic initialiser
# or an exit-time destructor, so the build fails naming each one that comes back. The C++ library
# is only what a kernel driver has: the headers of driverincludes.cmake's list (checked there);
# the host's library headers stand in for them here. The objects are checked, never linked.
#
# korva_driver_freestanding_check() adds the target driver_freestanding (part of the build) and the
# test DriverCompilesFreestanding (label frame). Without clang the check is left out with a message.

function(korva_driver_freestanding_check)
  find_program(KORVA_FREESTANDING_CLANG NAMES clang++ clang++-14 clang++-15 clang++-16)
  if(NOT KORVA_FREESTANDING_CLANG)
    message(STATUS "clang++ not found: the driver's freestanding build check is left out")
    return()
  endif()

  # The host C++ library's folders, from clang's own search list.
  execute_process(COMMAND ${KORVA_FREESTANDING_CLANG} -E -x c++ -std=c++20 -v /dev/null -o /dev/null
                  ERROR_VARIABLE search OUTPUT_QUIET)
  string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)End of search list" _ "${search}")
  string(REPLACE "\n" ";" dirs "${CMAKE_MATCH_1}")
  set(library_flags "")
  foreach(dir ${dirs})
    string(STRIP "${dir}" dir)
    if(dir STREQUAL "" OR dir MATCHES "/clang/[0-9.]+/include$")
      continue()  # the compiler's own headers come with the target
    endif()
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND library_flags -isystem ${dir})
    else()
      list(APPEND library_flags -idirafter ${dir})
    endif()
  endforeach()

  set(root ${PROJECT_SOURCE_DIR})
  set(flags --target=x86_64-pc-windows-msvc -std=c++20 -D__STRICT_ANSI__ -ffreestanding -fno-exceptions
            -fno-rtti -Wall -Wextra -Werror -Wglobal-constructors -Wexit-time-destructors
            -I${root}/include -I${root}/platform/include -I${root}/src/driverlib -I${root}/src
            ${library_flags})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/src/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${root}/include/*.h ${root}/src/*.h)
  set(out ${CMAKE_BINARY_DIR}/driver_freestanding)
  set(objects "")
  foreach(header ${headers})
    # A source of one line per header: the header includes all it needs.
    file(RELATIVE_PATH rel ${root} ${header})
    string(MAKE_C_IDENTIFIER "${rel}" id)
    set(tu ${out}/headers/${id}.cpp)
    set(text "#include \"${header}\"\n")
    if(EXISTS ${tu})
      file(READ ${tu} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${tu} "${text}")
    endif()
    list(APPEND sources ${tu})
  endforeach()
  foreach(source ${sources})
    cmake_path(IS_PREFIX out ${source} generated)
    if(generated)
      file(RELATIVE_PATH rel ${out} ${source})
    else()
      file(RELATIVE_PATH rel ${root} ${source})
    endif()
    set(object ${out}/${rel}.obj)
    get_filename_component(dir ${object} DIRECTORY)
    add_custom_command(OUTPUT ${object}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                       COMMAND ${KORVA_FREESTANDING_CLANG} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
                       DEPENDS ${source}
                       DEPFILE ${object}.d
                       COMMENT "Freestanding Windows build of ${rel}"
                       VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  add_custom_target(driver_freestanding ALL DEPENDS ${objects})

  if(KORVA_BUILD_TESTS)
    add_test(NAME DriverCompilesFreestanding
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target driver_freestanding)
    set_tests_properties(DriverCompilesFreestanding PROPERTIES LABELS frame)
  endif()
endfunction()
