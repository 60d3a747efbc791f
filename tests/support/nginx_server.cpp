#include "nginx_server.h"

#include "process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace bench {
namespace {

// Static files only, served the way a file server would: sendfile, long
// keep-alive, a log line per request only when asked for.
std::string config(const std::string &prefix, const NginxOptions &opts, int port, int tls_port) {
    std::ostringstream c;
    c << vn::nginx_main_config(prefix, 64)
      << "http {\n"
         "  default_type application/octet-stream;\n";
    if (opts.access_log.empty()) {
        c << "  access_log off;\n";
    } else {
        c << "  log_format counted '$connection $connection_requests $status "
             "$body_bytes_sent $request_uri';\n"
             "  access_log "
          << opts.access_log << " counted;\n";
    }
    c << "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  keepalive_requests 100000;\n"
      << vn::nginx_temp_paths(prefix)
      << "  server {\n"
         "    listen "
      << opts.address << ":" << port << ";\n";
    if (tls_port > 0) c << vn::nginx_tls_listen(prefix, opts.address, tls_port);
    c << "    root " << (opts.root.empty() ? prefix + "/www" : opts.root)
      << ";\n"
         "  }\n"
         "}\n";
    return c.str();
}

}  // namespace

bool NginxServer::start(const std::string &prefix, const NginxOptions &opts, std::string *err) {
    if (!vn::have_nginx(err)) return false;
    prefix_ = prefix;
    opts_ = opts;
    mkdir((prefix_ + "/tmp").c_str(), 0755);
    // The port is found free and handed to nginx: a lost race is retried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        err->clear();
        if (launch(err)) return true;
        if (err->find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

bool NginxServer::launch(std::string *err) {
    port_ = opts_.port;
    tls_port_ = 0;
    int fd = -1;
    if (port_ == 0) {
        fd = vn::tcp_bind(opts_.address, &port_, false);
        if (fd < 0) {
            *err = "no free port";
            return false;
        }
        close(fd);
    }
    // A throw-away certificate for the listen address, when openssl is
    // there (and the port for TLS is given, or a free one can be found at
    // the listen address).
    if (vn::make_certificate(prefix_, opts_.address)) {
        tls_port_ = opts_.tls_port;
        if (tls_port_ == 0 && (fd = vn::tcp_bind(opts_.address, &tls_port_, false)) >= 0)
            close(fd);  // when none is free, tls_port_ stays 0: no TLS
    }
    return process_.start(prefix_, config(prefix_, opts_, port_, tls_port_), opts_.address, port_,
                          opts_.netns, err);
}

void NginxServer::stop() { process_.stop(); }

std::string NginxServer::url(const std::string &path) const {
    return "http://" + opts_.address + ":" + std::to_string(port_) + path;
}

std::string NginxServer::https_url(const std::string &path) const {
    return tls_port_ > 0 ? "https://" + opts_.address + ":" + std::to_string(tls_port_) + path : "";
}

}  // namespace bench
