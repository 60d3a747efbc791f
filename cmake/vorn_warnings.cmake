# The one warning list, for every target of the project (libraries, tool,
# examples, tests, benchmarks, fuzzers): included before any target is made,
# so add_compile_options reaches them all. VORN_WERROR turns each warning into
# an error; scripts/test.sh builds with it, as CI does.
include_guard(GLOBAL)
option(VORN_WERROR "Treat compiler warnings as errors" OFF)

set(VORN_WARNINGS
  -Wall
  -Wextra
  -Wshadow
  -Wformat=2
  -Wundef
  -Wpointer-arith
  -Wvla
  # Tables of cases leave a row's trailing fields at their defaults.
  -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
if(VORN_WERROR)
  list(APPEND VORN_WARNINGS -Werror)
endif()
add_compile_options(${VORN_WARNINGS})
