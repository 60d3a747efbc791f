/*
 * Runs blocking GETs on one libcurl easy handle, so options and a live connection carry over
 * between calls. get() resets the destination and count, then curl_easy_perform feeds the body to
 * on_body piece by piece. connect_seconds() describes the latest get() only.
 */
#include "curl_reference.h"

#include <cstring>

namespace bench {

CurlReference::CurlReference(bool http2, const std::string &ca_file) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return;
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     long(http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    if (!ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReference::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 100L * 1024);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With the 1 byte/s limit, a transfer stalled for 30 s fails, while a long one that keeps
    // moving has no overall deadline.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, 30L);
}

CurlReference::~CurlReference() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

size_t CurlReference::on_body(char *data, size_t size, size_t n, void *self) {
    auto *r = static_cast<CurlReference *>(self);
    const size_t bytes = size * n;
    if (r->dst_ != nullptr && r->got_ < r->cap_) {
        // With cap_ 100 and got_ 90, a 16-byte piece stores 10 bytes, yet got_ becomes 106.
        const size_t keep = bytes < r->cap_ - r->got_ ? bytes : r->cap_ - r->got_;
        std::memcpy(r->dst_ + r->got_, data, keep);
    }
    r->got_ += bytes;
    // Any other count would make libcurl abort the transfer.
    return bytes;
}

int64_t CurlReference::get(const std::string &url, const std::string &range, unsigned char *dst,
                           size_t cap) {
    if (easy_ == nullptr) return -1;
    dst_ = dst;
    cap_ = cap;
    got_ = 0;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // NULL clears the range left by an earlier call.
    curl_easy_setopt(easy_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    if (curl_easy_perform(easy_) != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) return -1;
    return int64_t(got_);
}

double CurlReference::connect_seconds() const {
    double s = 0;
    if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME, &s);
    return s;
}

}  // namespace bench
