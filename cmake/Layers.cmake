# Layers: every folder under src/ builds one target, and a target sees only the headers of the layers
# it links. Each layer's public include directory holds a single link named after the folder, so
# `#include "imageio/..."` resolves only for targets that link vellumor_imageio: an include of a layer
# above fails to build instead of quietly working.
#
#   imagecore <- codecs <- imageio <- viewer <- app
#   imagecore <- interp <- batch <- app, cli;  imageio <- cli
function(vellumor_layer_includes target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# A library layer: its own headers for itself and every target that links it, an alias
# Vellumor::<layer>, and warnings as errors.
function(vellumor_layer target folder)
  vellumor_layer_includes(${target} ${folder})
  string(REPLACE "vellumor_" "" short ${target})
  add_library(Vellumor::${short} ALIAS ${target})
  vellumor_warnings(${target})
endfunction()
