# One static library per core folder, from every .cpp file in it, linked to the
# libraries it builds on. Adding a source file needs no CMake edit.
function(orbelune_core_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(orbelune_${name} STATIC ${sources})
  target_link_libraries(orbelune_${name} PUBLIC ${ARGN} orbelune_core)
endfunction()
