# libvorn_cache: the shared block cache and read-ahead layer. A transport
# wrapping a transport: it needs vorn's public header and libc (pthreads),
# and nothing of libvorn itself.
option(VORN_WITH_CACHE "Build libvorn_cache, the cache and read-ahead layer" ON)

if(VORN_WITH_CACHE)
  set(_vorn_root ${CMAKE_CURRENT_LIST_DIR}/..)
  find_package(Threads REQUIRED)
  add_library(vorn_cache SHARED
    ${_vorn_root}/src/cache/policy.cpp
    ${_vorn_root}/src/cache/store.cpp
    ${_vorn_root}/src/cache/link.cpp
    ${_vorn_root}/src/cache/fetch.cpp
    ${_vorn_root}/src/cache/ensure.cpp
    ${_vorn_root}/src/cache/backend.cpp
    ${_vorn_root}/src/cache/window.cpp
    ${_vorn_root}/src/cache/pass.cpp
    ${_vorn_root}/src/cache/prefetch.cpp
    ${_vorn_root}/src/cache/ranges_fetch.cpp
    ${_vorn_root}/src/cache/guess.cpp
    ${_vorn_root}/src/cache/stats.cpp
    ${_vorn_root}/src/cache/context.cpp)
  target_include_directories(vorn_cache
    PUBLIC $<BUILD_INTERFACE:${_vorn_root}/include> $<INSTALL_INTERFACE:include>
    PRIVATE ${_vorn_root}/src/cache)
  target_compile_definitions(vorn_cache PRIVATE VORN_CACHE_BUILDING_LIBRARY)
  target_link_libraries(vorn_cache PRIVATE Threads::Threads)
  vorn_c_library(vorn_cache ${_vorn_root}/vorn_cache.map)
endif()
