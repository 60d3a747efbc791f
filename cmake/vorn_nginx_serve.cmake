# vorn_nginx_serve: the benchmarks' nginx launcher as a program of its own,
# for the Python tests and benchmarks. Included wherever it is needed.
include_guard(GLOBAL)
add_executable(vorn_nginx_serve ${PROJECT_SOURCE_DIR}/bench/nginx_serve.cpp)
target_link_libraries(vorn_nginx_serve PRIVATE vorn_test_process)
set_target_properties(vorn_nginx_serve PROPERTIES CXX_STANDARD 17
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
