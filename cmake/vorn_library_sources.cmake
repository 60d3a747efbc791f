# vorn_library_sources(TARGET TYPE FOLDER FILE...): add_library(TARGET TYPE)
# from the FILEs in src/FOLDER, compiled against the public headers (handed
# on to whoever links TARGET, in the build and installed), the library's own
# folder and src/. What TARGET links, defines and exports stays with the
# caller, where a reader of that library's file looks for it. Used by
# libvorn_stack, libvorn_sqlite and the GDAL plugin; the other companion
# libraries can use it too.
function(vorn_library_sources target type folder)
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  list(TRANSFORM ARGN PREPEND ${root}/src/${folder}/)
  add_library(${target} ${type} ${ARGN})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${root}/include> $<INSTALL_INTERFACE:include>
    PRIVATE ${root}/src/${folder} ${root}/src)
endfunction()
