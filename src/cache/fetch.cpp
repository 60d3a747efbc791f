/* One inner request for a run of aligned blocks, read straight into the
 * slots reserved for them, and the judgement of its answer: only a 206
 * that names the entity length and starts at the first block asked for is
 * kept, and only the blocks whose every byte arrived. */
#include "cache_internal.h"

namespace vcache {

// Reads what is left of a body whose promised bytes are all in, so the
// inner transport sees it end (and may reuse its connection). A body that
// goes on past its promise is cut off after a few passes.
static void drain(Cache *c, vorn_response *resp) {
    unsigned char scratch[4096];
    for (int pass = 0; pass < 16; pass++) {
        size_t n = 0;
        if (c->inner.read(resp, scratch, sizeof scratch, &n) != 0 || n == 0) return;
        count(c->counts.inner_bytes, n);
    }
}

Answer fetch_blocks(Cache *c, Fetch &f) {
    const vorn_backend &in = c->inner;
    const int64_t block = c->block;
    int64_t start = block_first_byte(f.first, c->shift);
    int64_t end = block_last_byte(f.first + f.n - 1, c->shift);
    if (end > INT64_MAX - 1) end = INT64_MAX - 1;  // as the core asks: a length must fit
    f.complete = 0;
    f.last_valid = 0;
    f.entity_length = -1;
    f.rc = 0;
    f.response = nullptr;

    vorn_request req{f.url, 0, start, end, f.headers, f.nheaders};
    vorn_response *resp = nullptr;
    count(c->counts.inner_requests, 1);
    int rc = in.open(in.ctx, &req, &resp);
    if (rc != 0) {
        f.rc = rc;
        f.response = resp;
        return Answer::kPass;
    }
    int status = in.http_status(resp);
    int64_t el = in.entity_length(resp);
    f.entity_length = el;
    if (status < 200 || status > 299) {
        f.response = resp;
        return Answer::kPass;
    }
    int64_t cl = in.content_length(resp);
    f.accept_ranges = in.accept_ranges(resp);
    int64_t rs = in.range_start(resp), re = in.range_end(resp);
    if (!keepable(status, el, cl, rs, re, start, end)) {
        in.close(resp);
        return Answer::kUnusable;
    }

    const int64_t total = re - rs + 1;
    int64_t got = 0;
    bool failed = false;
    while (got < total) {
        int64_t off = got & (block - 1);
        int64_t want = block - off < total - got ? block - off : total - got;
        size_t n = 0;
        if (in.read(resp, c->slots[f.slot[got >> c->shift]].data + off, (size_t)want, &n) != 0 ||
            n > (size_t)want) {
            failed = true;
            break;
        }
        if (n == 0) break;
        got += (int64_t)n;
        count(c->counts.inner_bytes, n);
    }
    if (!failed && got == total) drain(c, resp);
    in.close(resp);

    f.complete = (int32_t)(got >> c->shift);
    f.last_valid = (int32_t)block;
    // A last block shorter than block_size is whole only when it ends the
    // resource.
    if (got == total && (total & (block - 1)) != 0 && re == el - 1) {
        f.complete++;
        f.last_valid = (int32_t)(total & (block - 1));
    }
    return Answer::kBlocks;
}

int pass_code(Cache *c, const Fetch &f) {
    const vorn_backend &in = c->inner;
    int code;
    if (f.rc != 0) {
        int kind = f.response && in.xport ? in.xport(f.response) : 0;
        code = kind == VORN_XPORT_DNS       ? VORN_E_DNS
               : kind == VORN_XPORT_REFUSED ? VORN_E_REFUSED
               : kind == VORN_XPORT_TIMEOUT ? VORN_E_TIMEOUT
                                            : VORN_E_TRANSPORT;
    } else {
        int status = in.http_status(f.response);
        code = status == 404   ? VORN_E_NOT_FOUND
               : status == 416 ? VORN_E_RANGE_NOT_SATISFIABLE
                               : VORN_E_HTTP;
    }
    return code;
}

}  // namespace vcache
