#include "range_cap.h"

namespace tool {

RangeCap::RangeCap(const vorn_backend &inner, int64_t last)
    : inner_(inner), outer_(inner), last_(last) {
    outer_.ctx = this;
    outer_.open = &RangeCap::open;
}

int RangeCap::open(void *ctx, const vorn_request *req, vorn_response **out) {
    const RangeCap *self = static_cast<const RangeCap *>(ctx);
    vorn_request r = *req;
    if (!r.head && r.start >= 0 && r.start <= self->last_ && (r.end < 0 || r.end > self->last_))
        r.end = self->last_;
    return self->inner_.open(self->inner_.ctx, &r, out);
}

}  // namespace tool
