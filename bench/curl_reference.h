// The reference reader of the latency benchmarks: libcurl's easy interface
// making exactly one request per read on one kept-alive connection, as a
// program calling curl with a range per read would, minus the process
// start-up. HTTP/1.1, like libvorn_curl's default, unless HTTP/2 over TLS
// is asked for (offered by ALPN), verified against the CA file given.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class CurlReference {
public:
    explicit CurlReference(bool http2 = false, const std::string &ca_file = "");
    ~CurlReference();
    CurlReference(const CurlReference &) = delete;
    CurlReference &operator=(const CurlReference &) = delete;

    // GET url with "Range: bytes=RANGE" ("A-B", "-N" for the last N bytes),
    // or the whole resource when range is empty. The body goes to dst (at
    // most cap bytes kept; NULL: counted only). Returns the body's size, or
    // -1 when the exchange fails or the status is not 200 or 206.
    int64_t get(const std::string &url, const std::string &range, unsigned char *dst, size_t cap);

    // Seconds the last exchange spent setting up its connection (0 when it
    // reused one).
    double connect_seconds() const;

private:
    static size_t on_body(char *data, size_t size, size_t n, void *self);

    CURL *easy_ = nullptr;
    unsigned char *dst_ = nullptr;
    size_t cap_ = 0;
    size_t got_ = 0;
};

}  // namespace bench
