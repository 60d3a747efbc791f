/* A pass: the long run of a stream over a resource larger than half the
 * budget, which the cache cannot keep. From where its windows of blocks end
 * on, the rest of the resource is one open-ended inner GET, asked for as
 * the pass starts (while the reader still reads the blocks before it),
 * whose body the reader reads straight into its own buffer (the one copy
 * the direct path makes too), keeping no blocks, so the pass neither pays
 * for them nor evicts other resources' blocks:
 *
 *    blocks   [ready][ready][pend] | pass from here on, no blocks
 *    windows  ....... window k ... | [ one GET to the end, read by the reader ]
 *
 * Its answer is judged as a block fetch's would be (fetch.cpp): only a 206
 * starting where it was asked, naming the stream's entity length and
 * coming with its validator is read. A body that breaks off is asked for
 * again from there. */
#include "cache_internal.h"

namespace vcache {

PassOpen open_pass(Cache *c, const PassTarget &t, int64_t at, int64_t end, PassWindow *w,
                   Refusal *why) {
    const vorn_backend &in = c->inner;
    *w = PassWindow{nullptr, at, end, 0, 0};
    // To the end, an open-ended GET: the inner transport bounds what it
    // holds for a reader that is away (pausing, or asking in pieces).
    vorn_request req{t.url, 0, at, end < t.length ? end - 1 : -1, t.headers, t.nheaders};
    vorn_response *resp = nullptr;
    count(c->counts.inner_requests, 1);
    const double t0 = now_seconds();
    int rc = in.open(in.ctx, &req, &resp);
    if (rc != 0 || in.http_status(resp) / 100 != 2) {
        note_refusal(c, rc, resp, *why);
        if (resp) in.close(resp);
        return PassOpen::kRefused;
    }
    note_link(c, t.origin, now_seconds() - t0, 0, 0);
    const int64_t el = in.entity_length(resp);
    const uint64_t tag = answer_tag(c, resp);
    PassOpen verdict = PassOpen::kOk;
    if (el != t.length || (tag && t.tag && tag != t.tag))
        verdict = PassOpen::kChanged;
    else if (!keepable(in.http_status(resp), el, in.content_length(resp), in.range_start(resp),
                       in.range_end(resp), at, end - 1) ||
             in.range_end(resp) != end - 1)
        verdict = PassOpen::kUnusable;
    if (verdict != PassOpen::kOk) {
        in.close(resp);
        return verdict;
    }
    w->resp = resp;
    return PassOpen::kOk;
}

int64_t read_pass_window(Cache *c, const PassTarget &t, PassWindow &w, unsigned char *dst,
                         int64_t room, ReadFailure *why) {
    const vorn_backend &in = c->inner;
    if (room > w.end - w.at) room = w.end - w.at;
    if (w.got == 0) w.t0 = now_seconds();
    size_t n = 0;
    int rc = in.read(w.resp, dst, (size_t)room, &n);
    if (rc != 0) note_read_failure(c, w.resp, *why);
    if (rc != 0 || n > (size_t)room) return -1;
    count(c->counts.inner_bytes, n);
    w.at += (int64_t)n;
    w.got += (int64_t)n;
    if (w.at == w.end) {
        note_link(c, t.origin, 0, w.got, now_seconds() - w.t0);
        close_pass_window(c, w);
    }
    return (int64_t)n;
}

void close_pass_window(Cache *c, PassWindow &w) {
    if (!w.resp) return;
    if (w.at < w.end) count(c->counts.window_drops, 1);
    c->inner.close(w.resp);
    w.resp = nullptr;
}

}  // namespace vcache
