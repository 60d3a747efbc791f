# libvorn_curl: the optional network transport on libcurl. It needs vorn's
# public header and libcurl, and nothing of libvorn itself.
option(VORN_WITH_CURL "Build libvorn_curl, the libcurl transport" ON)

if(VORN_WITH_CURL)
  find_package(CURL)
  # The request signer's HMAC and SHA-256 come from the library libcurl
  # links for TLS.
  find_package(OpenSSL COMPONENTS Crypto)
  if(NOT CURL_FOUND OR NOT OpenSSL_FOUND)
    message(STATUS "libcurl or OpenSSL not found: libvorn_curl is not built")
  else()
    set(_vorn_root ${CMAKE_CURRENT_LIST_DIR}/..)
    add_library(vorn_curl SHARED
      ${_vorn_root}/src/curl/context.cpp
      ${_vorn_root}/src/curl/engine.cpp
      ${_vorn_root}/src/curl/record.cpp
      ${_vorn_root}/src/curl/exchange.cpp
      ${_vorn_root}/src/curl/request.cpp
      ${_vorn_root}/src/curl/probe.cpp
      ${_vorn_root}/src/curl/resume.cpp
      ${_vorn_root}/src/curl/headers.cpp
      ${_vorn_root}/src/curl/judge.cpp
      ${_vorn_root}/src/curl/ranges.cpp
      ${_vorn_root}/src/curl/byteranges.cpp
      ${_vorn_root}/src/curl/origin.cpp
      ${_vorn_root}/src/curl/proxy.cpp
      ${_vorn_root}/src/curl/limits.cpp
      ${_vorn_root}/src/curl/retry.cpp
      ${_vorn_root}/src/curl/validators.cpp
      ${_vorn_root}/src/curl/sigv4.cpp
      ${_vorn_root}/src/curl/s3_answers.cpp
      ${_vorn_root}/src/curl/s3_errors.cpp
      ${_vorn_root}/src/shared/url_mask.cpp)
    target_include_directories(vorn_curl
      PUBLIC $<BUILD_INTERFACE:${_vorn_root}/include> $<INSTALL_INTERFACE:include>
      PRIVATE ${_vorn_root}/src/curl ${_vorn_root}/src/shared ${_vorn_root}/src)
    target_compile_definitions(vorn_curl PRIVATE VORN_CURL_BUILDING_LIBRARY)
    target_link_libraries(vorn_curl PRIVATE CURL::libcurl OpenSSL::Crypto)
    vorn_c_library(vorn_curl ${_vorn_root}/vorn_curl.map)
    message(STATUS "libvorn_curl: libcurl ${CURL_VERSION_STRING}")
  endif()
endif()
