# libvorn_stack: the transport stack every client builds its transports
# through. It links libvorn (the simulated transport, handles),
# libvorn_cache (the layer) and libvorn_curl when that is built.
option(VORN_WITH_STACK "Build libvorn_stack, the transport stack" ON)

if(VORN_WITH_STACK)
  if(NOT TARGET vorn_cache)
    message(FATAL_ERROR "libvorn_stack needs libvorn_cache (VORN_WITH_CACHE=ON), or VORN_WITH_STACK=OFF")
  endif()
  set(_vorn_root ${CMAKE_CURRENT_LIST_DIR}/..)
  find_package(Threads REQUIRED)
  vorn_library_sources(vorn_stack SHARED stack
    url_kind.cpp
    error.cpp
    options.cpp
    local_file.cpp
    build.cpp
    settings.cpp
    open.cpp
    stats.cpp
    s3_keys.cpp
    mask.cpp)
  target_sources(vorn_stack PRIVATE ${_vorn_root}/src/shared/url_mask.cpp)
  target_include_directories(vorn_stack PRIVATE ${_vorn_root}/src/shared)
  target_compile_definitions(vorn_stack PRIVATE VORN_STACK_BUILDING_LIBRARY)
  target_link_libraries(vorn_stack PRIVATE vorn vorn_cache Threads::Threads)
  if(TARGET vorn_curl)
    target_link_libraries(vorn_stack PRIVATE vorn_curl)
    target_compile_definitions(vorn_stack PRIVATE VORN_STACK_HAVE_CURL)
  endif()
  vorn_c_library(vorn_stack ${_vorn_root}/vorn_stack.map)
  # Its programs' run paths do not reach the libraries it needs itself:
  # installed, it finds them beside itself.
  set_target_properties(vorn_stack PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
