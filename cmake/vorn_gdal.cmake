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
    vorn_library_sources(vorn_gdal MODULE gdal
      register.cpp
      config.cpp
      stat_cache.cpp
      file.cpp
      multi_range.cpp
      report.cpp
      trace.cpp)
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
