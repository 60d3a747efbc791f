// The S3-compatible test store (tests/s3/s3_server.py) for the signed-request tests:
// started with python3 by the test, stopped by closing its stdin. Every
// request's signature is checked by botocore's signer in the server.
#pragma once

#include "python_server.h"

#include <string>
#include <vector>

namespace vs3 {

// One request as the store's log gives it.
struct Seen {
    std::string listener;  // "store" or "plain" (the other origin)
    std::string method, path, code;
    int status = 0;
    std::vector<std::string> credentials;  // authorization, x-amz-* names that came
};

class S3Store {
public:
    ~S3Store() { stop(); }
    // Starts the store with the script's options (--key, --object, ...).
    bool start(const std::vector<std::string> &args, std::string *err);
    void stop();

    // http://127.0.0.1:PORT of the store, and of the plain listener.
    std::string endpoint() const;
    std::string plain_endpoint() const;
    // http://localhost:PORT: the store, for virtual-host style names
    // (BUCKET.localhost:PORT, which libcurl resolves as localhost).
    std::string virtual_endpoint() const;
    std::vector<Seen> seen() const;

private:
    vn::PythonServer proc_;
    int port_ = 0, plain_port_ = 0;
    std::string log_path_;
};

using vn::find_python;

}  // namespace vs3
