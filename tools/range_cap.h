// A transport shim that asks for nothing past a last byte: every GET that
// would run past it (an open-ended stream-mode request, or a block past the
// end of what is wanted) is cut to end there, and everything else goes to
// the wrapped transport as it is. `vorn cat --length` wraps its transport in
// one, so that the server is asked for exactly the bytes to be written.
#pragma once

#include "vorn.h"

#include <cstdint>

namespace tool {

class RangeCap {
public:
    // inner must outlive this object and every handle opened on backend().
    RangeCap(const vorn_backend &inner, int64_t last);
    RangeCap(const RangeCap &) = delete;
    RangeCap &operator=(const RangeCap &) = delete;

    // The wrapped record: open is the shim's, every other slot the inner's
    // (the responses are the inner transport's own).
    const vorn_backend &backend() const { return outer_; }

private:
    static int open(void *ctx, const vorn_request *req, vorn_response **out);

    vorn_backend inner_;
    vorn_backend outer_;
    int64_t last_;
};

}  // namespace tool
