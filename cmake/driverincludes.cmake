# The driver's sources include, of the platform, only the kernel's and the framework's umbrella
# headers (ntddk.h, wdf.h, wdfusb.h, usb.h), besides include/, their own folders and the C++
# headers a kernel driver has; of the driver's folders only their own and those below them
# (usbdriver, korva, audio, frame; diagnostics beside frame). Run with -DSOURCE_DIR=<src>; fails listing every other include.
#
# The C++ headers a kernel driver has (src/ and include/): the freestanding ones it uses, the C
# string functions the kernel exports (<cstring>: memcpy, memmove, memset, memcmp) and the
# compiler's intrinsics. Not <atomic> (the kernel's interlocked and ReadNoFence functions serve)
# nor anything of the hosted library (<algorithm>, containers, streams).
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
file(GLOB_RECURSE public_files ${SOURCE_DIR}/../include/*.h)
set(library_allowed cstddef cstdint cstdarg climits limits type_traits new initializer_list cstring
    stddef.h stdint.h stdarg.h intrin.h cpuid.h emmintrin.h tmmintrin.h smmintrin.h)
set(platform_allowed ntddk.h wdf.h wdfusb.h usb.h)
# The direction inside the driver: the folders each folder may include (its own among them), lowest
# first, and the single headers declared across frame and diagnostics (the base device owns the DPC
# latency monitor; the monitor reports through the frame's one reporting helper).
set(below_frame frame)
set(below_diagnostics diagnostics)
set(below_audio audio frame diagnostics)
set(below_korva korva audio frame diagnostics)
set(below_usbdriver usbdriver korva audio frame diagnostics)
set(declared_frame diagnostics/dpclatencycheck.h)
set(declared_diagnostics frame/debug.h)
set(bad "")
foreach(f ${files} ${public_files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
    if(NOT header IN_LIST library_allowed)
      list(APPEND bad "${f}: <${header}>")
    endif()
  endforeach()
endforeach()
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header IN_LIST platform_allowed)
      continue()
    endif()
    # The driver's own folders, downward only, and the records shared with applications (include/).
    if(header MATCHES "^(frame|audio|diagnostics|korva|usbdriver)/")
      set(to ${CMAKE_MATCH_1})
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      string(REGEX REPLACE "^(driverlib/)?([^/]+)/.*" "\\2" from "${rel}")
      if(NOT to IN_LIST below_${from} AND NOT header IN_LIST declared_${from})
        list(APPEND bad "${f}: ${header} (${from} does not include ${to})")
      endif()
      continue()
    endif()
    if(EXISTS ${SOURCE_DIR}/../include/${header})
      continue()
    endif()
    get_filename_component(dir ${f} DIRECTORY)
    if(EXISTS ${dir}/${header})
      continue()
    endif()
    list(APPEND bad "${f}: ${header}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "the driver includes what a kernel driver has not:\n  ${text}")
endif()
