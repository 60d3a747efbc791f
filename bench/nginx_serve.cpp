// vorn_nginx_serve PREFIX [ACCESS_LOG]: serves PREFIX/www from a private
// nginx on 127.0.0.1 for programs that cannot link the launcher (the Python
// tests and benchmarks), logging each request to ACCESS_LOG when given (the
// line NginxServer documents). Prints the base URL ("http://127.0.0.1:PORT")
// on one line, then runs until its standard input closes, and stops nginx.
#include "nginx_server.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: vorn_nginx_serve PREFIX [ACCESS_LOG]   (serves PREFIX/www)\n");
        return 2;
    }
    bench::NginxServer server;
    bench::NginxOptions opts;
    if (argc == 3) opts.access_log = argv[2];
    std::string err;
    if (!server.start(argv[1], opts, &err)) {
        fprintf(stderr, "vorn_nginx_serve: %s\n", err.c_str());
        return 1;
    }
    printf("%s\n", server.url("").c_str());
    fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {}
    server.stop();
    return 0;
}
