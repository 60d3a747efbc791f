# libvorn_sqlite: the read-only SQLite VFS "vorn", built as a loadable SQLite
# extension that C programs can also link. It uses vorn's public headers and
# exported functions only, the transport stack (libvorn_stack) for every
# name it reads, and SQLite's routines through the extension interface.
option(VORN_WITH_SQLITE "Build libvorn_sqlite, the SQLite VFS and extension" ON)

if(VORN_WITH_SQLITE)
  find_package(SQLite3)
  if(NOT SQLite3_FOUND)
    message(STATUS "SQLite3 not found: libvorn_sqlite is not built")
  else()
    set(_vorn_root ${CMAKE_CURRENT_LIST_DIR}/..)
    vorn_library_sources(vorn_sqlite SHARED sqlite
      entry.cpp
      vfs.cpp
      file.cpp
      btree_pages.cpp
      scan_prefetch.cpp
      prefetch_worker.cpp
      settings.cpp
      transport.cpp
      errors.cpp
      functions.cpp
      linked_api.cpp)
    target_compile_definitions(vorn_sqlite PRIVATE VORN_SQLITE_BUILDING_LIBRARY)
    if(NOT TARGET vorn_stack)
      message(FATAL_ERROR "libvorn_sqlite needs libvorn_stack (VORN_WITH_STACK=ON), or VORN_WITH_SQLITE=OFF")
    endif()
    target_link_libraries(vorn_sqlite PRIVATE vorn vorn_stack SQLite::SQLite3)
    vorn_c_library(vorn_sqlite ${_vorn_root}/vorn_sqlite.map)
    # Loaded by full path from an installed tree, it finds vorn's libraries
    # beside itself.
    set_target_properties(vorn_sqlite PROPERTIES INSTALL_RPATH "$ORIGIN")
    message(STATUS "libvorn_sqlite: SQLite ${SQLite3_VERSION}")
  endif()
endif()
