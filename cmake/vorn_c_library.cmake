# vorn_c_library(TARGET MAP): the build rules shared by vorn's shared
# libraries. C++17 without exceptions or RTTI, hidden visibility, the exports
# named by the version script MAP, and linked by the C driver so that no C++
# runtime is pulled in; --no-undefined turns any accidental use of one into
# a link error (sanitizer and fuzzer runtimes resolve late, so not there).
function(vorn_c_library target map)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE C
    VERSION ${PROJECT_VERSION}
    SOVERSION 1
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map}
    -Wl,--as-needed
    -static-libgcc)
  if(NOT VORN_SANITIZE AND NOT VORN_TSAN AND NOT VORN_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
