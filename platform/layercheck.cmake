# Every layer, linked whole into a shared object with only the layers below it and no undefined
# symbol allowed: a layer that calls into a layer above it fails the build here. The sanitizer
# builds leave their runtimes' symbols to the executable, so they skip the check (the test that
# links the machine layer alone still runs there).
if(KORVA_SANITIZE OR KORVA_TSAN OR KORVA_BUILD_FUZZ)
  return()
endif()
set(layercheck_source ${CMAKE_CURRENT_BINARY_DIR}/layercheck.cpp)
file(CONFIGURE OUTPUT ${layercheck_source} CONTENT "// Empty: the layer's own objects are the content.\n")
get_property(layers GLOBAL PROPERTY KORVA_PLATFORM_LAYERS)
foreach(layer ${layers})
  add_library(${layer}_layercheck SHARED ${layercheck_source})
  target_link_libraries(${layer}_layercheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>")
  target_link_options(${layer}_layercheck PRIVATE -Wl,--no-undefined)
endforeach()
