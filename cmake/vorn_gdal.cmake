# gdal_vorn.so: a GDAL plugin serving /vsivorn/ over the transport stack,
# built when GDAL's development files are found, and installed into the
# plugin folder under the prefix (lib/gdalplugins: point GDAL_DRIVER_PATH
# there).
option(VORN_WITH_GDAL "Build gdal_vorn.so, the GDAL plugin" ON)

if(VORN_WITH_GDAL AND TARGET vorn_stack)
  find_package(GDAL QUIET)
  if(NOT GDAL_FOUND)
    message(STATUS "GDAL not found: gdal_vorn.so is not built")
  else()
    set(_vorn_root ${CMAKE_CURRENT_LIST_DIR}/..)
    add_library(vorn_gdal MODULE
      ${_vorn_root}/src/gdal/register.cpp
      ${_vorn_root}/src/gdal/config.cpp
      ${_vorn_root}/src/gdal/stat_cache.cpp
      ${_vorn_root}/src/gdal/file.cpp
      ${_vorn_root}/src/gdal/multi_range.cpp
      ${_vorn_root}/src/gdal/report.cpp
      ${_vorn_root}/src/gdal/trace.cpp)
    target_include_directories(vorn_gdal PRIVATE ${_vorn_root}/include ${_vorn_root}/src/gdal
                               ${_vorn_root}/src)
    target_link_libraries(vorn_gdal PRIVATE vorn_stack vorn GDAL::GDAL)
    find_package(Threads REQUIRED)
    target_link_libraries(vorn_gdal PRIVATE Threads::Threads)
    set_target_properties(vorn_gdal PROPERTIES
      PREFIX "" OUTPUT_NAME gdal_vorn
      # A folder of its own, as installed: GDAL_DRIVER_PATH may name it.
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/gdalplugins
      CXX_STANDARD 17 CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      # Installed in lib/gdalplugins, it finds vorn's libraries in lib.
      INSTALL_RPATH "$ORIGIN/..")
    install(TARGETS vorn_gdal LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/gdalplugins)
    message(STATUS "gdal_vorn.so: GDAL ${GDAL_VERSION}")
  endif()
endif()
