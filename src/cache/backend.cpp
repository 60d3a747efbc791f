/* The layer's transport record: open decides, per request shape, whether
 * the answer comes from memory or from the inner transport, and the
 * responses are of two kinds:
 *   - from memory: a 206 (or a probe's 200) whose body is copied out of
 *     blocks pinned for the response's life;
 *   - passed: the inner transport's own response, every call forwarded, so
 *     its status, lengths, failure kind and text reach the caller as they
 *     were. */
#include "cache_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vcache {

namespace {

enum Kind : int32_t { kMemory = 1, kPassed = 2, kStream = 3, kFailed = 4 };

struct Resp {
    int32_t kind;
    Cache *c;
    vorn_response *inner;  // kPassed
    Stream *stream;        // kStream
    // kMemory: the answer, and where its body is
    int status;
    int64_t content_length, entity_length;
    int accept_ranges;
    int64_t range_start, range_end;
    int64_t cursor, end;  // next byte to give, one past the last
    int64_t first_block;
    int32_t nblocks;
    int32_t *slot;               // nblocks pinned slots
    const unsigned char **data;  // their data, read without the lock
    int fail_kind;               // kFailed: the failure kind and text
    const char *fail_msg;
    char text[96];  // fail_msg's own copy, when it has one
};

Resp *as_resp(vorn_response *r) { return reinterpret_cast<Resp *>(r); }
vorn_response *as_response(Resp *r) { return reinterpret_cast<vorn_response *>(r); }

/* ---- failed opens of the layer's own ---------------------------------------- */

// A failed open the layer makes itself: the call's time limit passed, or an
// answer came from another version than the blocks.
int fail_open(Cache *c, int kind, const char *msg, vorn_response **out) {
    Resp *p = static_cast<Resp *>(calloc(1, sizeof(Resp)));
    if (!p) return -1;
    p->kind = kFailed;
    p->c = c;
    p->fail_kind = kind;
    p->fail_msg = msg;
    *out = as_response(p);
    return -1;
}

// Gives again what the inner transport answered a stream's window: a
// failed open with its kind and text, or a bodiless answer of its status.
int give_refusal(Cache *c, const Refusal &why, vorn_response **out) {
    if (why.rc == 0) {
        Resp *p = static_cast<Resp *>(calloc(1, sizeof(Resp)));
        if (!p) return -1;
        p->kind = kMemory;
        p->c = c;
        p->status = why.status;
        p->content_length = 0;
        p->entity_length = why.entity_length;
        p->range_start = p->range_end = -1;
        *out = as_response(p);
        return 0;
    }
    int rc = fail_open(c, why.kind, nullptr, out);
    if (*out && why.text[0]) {
        Resp *p = as_resp(*out);
        memcpy(p->text, why.text, sizeof p->text);
        p->fail_msg = p->text;
    }
    return rc;
}

double call_deadline(const Cache *c) {
    return c->call_timeout_ms > 0 ? now_seconds() + c->call_timeout_ms / 1000.0 : 0;
}

/* ---- passed responses ---------------------------------------------------- */

// The stated entity length and the validator of every answer the layer
// passes on are checked against the resource's blocks.
void check_version(Cache *c, const uint64_t key[2], int64_t stated, uint64_t tag) {
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, key);
    if ((stated >= 0 && r->length >= 0 && r->length != stated) ||
        (tag && r->tag && tag != r->tag)) {
        drop_resource(c, r);
        pthread_cond_broadcast(&c->done);
    }
    pthread_mutex_unlock(&c->lock);
}

// Hands the request to the inner transport as it came; its answer, failed
// or not, goes to the caller wrapped.
int open_passed(Cache *c, const vorn_request *req, const uint64_t key[2], vorn_response **out) {
    Resp *p = static_cast<Resp *>(calloc(1, sizeof(Resp)));
    if (!p) return -1;
    count(c->counts.inner_requests, 1);
    count(c->counts.passed, 1);
    vorn_response *in = nullptr;
    int rc = c->inner.open(c->inner.ctx, req, &in);
    if (!in) {
        free(p);
        return rc != 0 ? rc : -1;
    }
    if (rc == 0) check_version(c, key, c->inner.entity_length(in), answer_tag(c, in));
    p->kind = kPassed;
    p->c = c;
    p->inner = in;
    *out = as_response(p);
    return rc;
}

// Wraps a response that a fetch got and cannot keep (a failed open or a
// non-2xx answer): it answers this request as it is.
int wrap_fetched(Cache *c, const Fetch &f, vorn_response **out) {
    if (!f.response) return f.rc != 0 ? f.rc : -1;
    Resp *p = static_cast<Resp *>(calloc(1, sizeof(Resp)));
    if (!p) {
        c->inner.close(f.response);
        return -1;
    }
    p->kind = kPassed;
    p->c = c;
    p->inner = f.response;
    *out = as_response(p);
    return f.rc;
}

/* ---- answers from memory ----------------------------------------------------- */

Resp *memory_resp(Cache *c, int32_t nblocks) {
    size_t size = sizeof(Resp) + (size_t)nblocks * (sizeof(int32_t) + sizeof(void *));
    Resp *p = static_cast<Resp *>(calloc(1, size));
    if (!p) return nullptr;
    p->kind = kMemory;
    p->c = c;
    p->data = reinterpret_cast<const unsigned char **>(p + 1);
    p->slot = reinterpret_cast<int32_t *>(p->data + nblocks);
    p->nblocks = nblocks;
    return p;
}

// A 206 for [start, min(end, length - 1)] out of ready blocks, which are
// pinned until the response is closed. Locked; NULL when out of memory.
Resp *answer_from_blocks(Cache *c, Resource *r, int64_t start, int64_t end) {
    int64_t last = end < r->length - 1 ? end : r->length - 1;
    int64_t b0 = block_index(start, c->shift), b1 = block_index(last, c->shift);
    Resp *p = memory_resp(c, (int32_t)(b1 - b0 + 1));
    if (!p) return nullptr;
    for (int64_t b = b0; b <= b1; b++) {
        int32_t s = find_held(c, r->gen, b, start, last);
        pin(c, s);
        touch(c, s);
        p->slot[b - b0] = s;
        p->data[b - b0] = c->slots[s].data;
    }
    p->status = 206;
    p->content_length = last - start + 1;
    p->entity_length = r->length;
    p->accept_ranges = r->accept_ranges;
    p->range_start = start;
    p->range_end = last;
    p->cursor = start;
    p->end = last + 1;
    p->first_block = b0;
    return p;
}

/* ---- read-ahead runs ----------------------------------------------------------- */

// Enters a bounded request into the resource's runs. Returns the run it
// belongs to, and in *ahead the read-ahead its fetch may add: none unless it
// continues a run and reaches past where the run got to. Locked.
int note_request(Cache *c, Resource *r, uint64_t origin, int64_t start, int64_t end,
                 int64_t *ahead) {
    int i = 0, oldest = 0;
    for (; i < kRuns; i++) {
        if (continues_run(r->runs[i], start, c->block)) break;
        if (r->runs[i].used < r->runs[oldest].used) oldest = i;
    }
    int64_t next = end == INT64_MAX ? INT64_MAX : end + 1;
    *ahead = 0;
    const int64_t bdp = link_bdp(c, origin);
    const int64_t len = end == INT64_MAX ? INT64_MAX - start : end - start + 1;
    if (i == kRuns) {
        r->runs[oldest] = Run{next, 0, c->clock, start, len, 1};
        return oldest;
    }
    Run &run = r->runs[i];
    run.asked = run.asked > INT64_MAX - len ? INT64_MAX : run.asked + len;
    run.requests++;
    // Any request reaching past where the run got to moves it on; with
    // read-ahead on, its fetch (if it makes one) reads further ahead, as
    // long as the run reads most of what it spans.
    if (next > run.next && c->readahead > 0) {
        *ahead = run_readahead(run, next - run.from, c->block, c->readahead, bdp);
        run.next = next;
    }
    run.used = c->clock;
    return i;
}

// A run's read-ahead grows only by the fetches it makes, so a scan served
// from memory does not inflate it. Locked.
void note_fetched(Cache *c, const uint64_t key[2], uint64_t gen, int run, int64_t ahead) {
    Resource *r = find_resource(c, key);
    if (r->gen == gen && ahead > r->runs[run].ahead) r->runs[run].ahead = ahead;
}

/* ---- open ------------------------------------------------------------------------ */

int open_probe(Cache *c, const vorn_request *req, const uint64_t key[2], vorn_response **out) {
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, key);
    bool known = r->has_probe || r->length >= 0;
    Probe pr = r->has_probe ? r->probe : Probe{200, r->length, r->length, 1, -1, -1};
    pthread_mutex_unlock(&c->lock);
    if (known) {
        Resp *p = memory_resp(c, 0);
        if (!p) return -1;
        p->status = pr.status;
        p->content_length = pr.content_length;
        p->entity_length = pr.entity_length;
        p->accept_ranges = pr.accept_ranges;
        p->range_start = pr.range_start;
        p->range_end = pr.range_end;
        count(c->counts.probe_hits, 1);
        *out = as_response(p);
        return 0;
    }
    int rc = open_passed(c, req, key, out);
    if (rc != 0 || !*out) return rc;
    const vorn_backend &in = c->inner;
    vorn_response *ir = as_resp(*out)->inner;
    Probe got{in.http_status(ir),   in.content_length(ir), in.entity_length(ir),
              in.accept_ranges(ir), in.range_start(ir),    in.range_end(ir)};
    if (got.status >= 200 && got.status <= 299 &&
        (got.entity_length >= 0 || got.content_length >= 0)) {
        pthread_mutex_lock(&c->lock);
        r = find_resource(c, key);
        r->has_probe = true;
        r->probe = got;
        pthread_mutex_unlock(&c->lock);
    }
    return 0;
}

int open_bounded(Cache *c, const vorn_request *req, const uint64_t key[2], vorn_response **out) {
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, key);
    if (r->uncacheable) {
        pthread_mutex_unlock(&c->lock);
        count(c->counts.misses, 1);
        return open_passed(c, req, key, out);
    }
    int64_t ahead = 0;
    int run = note_request(c, r, origin_key(req->url), req->start, req->end, &ahead);
    guess_reads(c, r, req, &ahead);
    uint64_t gen = r->gen;
    Want w{req->url, req->headers, req->nheaders, req->start,
           req->end, ahead,        false,         call_deadline(c)};
    Fetch f{};
    bool fetched = false;
    Ensured e = ensure_blocks(c, key, w, f, &fetched, &r);
    if (fetched) note_fetched(c, key, gen, run, ahead);
    count(fetched || e != Ensured::kReady ? c->counts.misses : c->counts.hits, 1);
    if (e == Ensured::kReady) {
        Resp *p = answer_from_blocks(c, r, req->start, req->end);
        pthread_mutex_unlock(&c->lock);
        if (!p) return -1;
        *out = as_response(p);
        return 0;
    }
    pthread_mutex_unlock(&c->lock);
    if (e == Ensured::kPass) return wrap_fetched(c, f, out);
    if (e == Ensured::kChanged) return fail_open(c, 0, "resource changed", out);
    if (e == Ensured::kTimedOut)
        return fail_open(c, VORN_XPORT_TIMEOUT, "call time limit reached", out);
    return open_passed(c, req, key, out);  // beyond the end, or not cacheable
}

// An open-ended GET: a 206 from start to the end, read through windows.
int open_stream(Cache *c, const vorn_request *req, const uint64_t key[2], vorn_response **out) {
    Fetch f{};
    Stream *s = nullptr;
    Started st = stream_start(c, req, key, call_deadline(c), &s, f);
    if (st == Started::kPass) return wrap_fetched(c, f, out);
    if (st == Started::kChanged) return fail_open(c, 0, "resource changed", out);
    if (st == Started::kTimedOut)
        return fail_open(c, VORN_XPORT_TIMEOUT, "call time limit reached", out);
    if (st == Started::kUncached) return open_passed(c, req, key, out);
    Resp *p = memory_resp(c, 0);
    if (!p) {
        stream_close(s);
        return -1;
    }
    int64_t length = stream_length(s);
    p->kind = kStream;
    p->stream = s;
    p->status = 206;
    p->content_length = length - req->start;
    p->entity_length = length;
    p->accept_ranges = f.accept_ranges;
    p->range_start = req->start;
    p->range_end = length - 1;
    *out = as_response(p);
    return 0;
}

int cache_open(void *ctx, const vorn_request *req, vorn_response **out) {
    *out = nullptr;
    Cache *c = static_cast<Cache *>(ctx);
    if (!c || !req || !req->url) return -1;
    uint64_t key[2];
    resource_key(req->url, req->headers, req->nheaders, key);
    pthread_mutex_lock(&c->lock);
    Resource *r = find_resource(c, key);
    bool changed = r->changed;
    r->changed = false;
    Refusal refused = r->refused;
    r->refused.set = false;
    pthread_mutex_unlock(&c->lock);
    if (changed) return fail_open(c, 0, "resource changed", out);
    if (refused.set) return give_refusal(c, refused, out);
    if (req->head) return open_probe(c, req, key, out);
    if (req->start >= 0 && req->end >= req->start) return open_bounded(c, req, key, out);
    if (req->start >= 0 && req->end < 0) return open_stream(c, req, key, out);
    return open_passed(c, req, key, out);
}

/* ---- the other slots --------------------------------------------------------------- */

int cache_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    Resp *p = as_resp(resp);
    Cache *c = p->c;
    *out_n = 0;
    if (p->kind == kPassed) {
        int rc = c->inner.read(p->inner, buf, cap, out_n);
        if (rc == 0 && *out_n > 0) {
            count(c->counts.inner_bytes, *out_n);
            count(c->counts.bytes_served, *out_n);
        }
        return rc;
    }
    if (p->kind == kStream) return stream_read(p->stream, buf, cap, call_deadline(c), out_n);
    if (p->kind == kFailed) return -1;
    unsigned char *dst = static_cast<unsigned char *>(buf);
    size_t n = 0;
    while (n < cap && p->cursor < p->end) {
        int64_t b = block_index(p->cursor, c->shift) - p->first_block;
        int64_t off = p->cursor & (c->block - 1);
        // Blocks that are neighbours in memory are copied as one.
        int64_t want = p->end - p->cursor;
        if ((uint64_t)want > cap - n) want = (int64_t)(cap - n);
        int64_t last = b;
        while (((last - b + 1) << c->shift) - off < want && last + 1 < p->nblocks &&
               p->data[last + 1] == p->data[last] + c->block)
            last++;
        int64_t take = ((last - b + 1) << c->shift) - off;
        if (take > want) take = want;
        memcpy(dst + n, p->data[b] + off, (size_t)take);
        n += (size_t)take;
        p->cursor += take;
    }
    count(c->counts.bytes_served, n);
    *out_n = n;
    return 0;
}

void cache_close(vorn_response *resp) {
    Resp *p = as_resp(resp);
    Cache *c = p->c;
    if (p->kind == kPassed) {
        c->inner.close(p->inner);
    } else if (p->kind == kStream) {
        stream_close(p->stream);
    } else if (p->nblocks > 0) {
        pthread_mutex_lock(&c->lock);
        for (int32_t i = 0; i < p->nblocks; i++) unpin(c, p->slot[i]);
        pthread_mutex_unlock(&c->lock);
    }
    free(p);
}

#define FORWARD(type, name, field, none)                                                       \
    type cache_##name(vorn_response *resp) {                                                   \
        Resp *p = as_resp(resp);                                                               \
        if (p->kind == kPassed) return p->c->inner.name ? p->c->inner.name(p->inner) : (none); \
        return field;                                                                          \
    }

FORWARD(int, http_status, p->status, 0)
FORWARD(int64_t, content_length, p->content_length, -1)
FORWARD(int64_t, entity_length, p->entity_length, -1)
FORWARD(int, accept_ranges, p->accept_ranges, 0)
FORWARD(int64_t, range_start, p->range_start, -1)
FORWARD(int64_t, range_end, p->range_end, -1)
FORWARD(int, xport, p->kind == kStream ? stream_failure_kind(p->stream) : p->fail_kind, 0)
FORWARD(const char *, err_msg, p->kind == kStream ? stream_failure_text(p->stream) : p->fail_msg,
        nullptr)
FORWARD(int64_t, bytes_from_wire, 0, -1)  // an answer from memory took nothing from the wire
#undef FORWARD

}  // namespace

vorn_backend make_record(Cache *c) {
    vorn_backend b;
    b.ctx = c;
    b.open = cache_open;
    b.read = cache_read;
    b.close = cache_close;
    b.http_status = cache_http_status;
    b.content_length = cache_content_length;
    b.entity_length = cache_entity_length;
    b.accept_ranges = cache_accept_ranges;
    b.range_start = cache_range_start;
    b.range_end = cache_range_end;
    b.xport = cache_xport;
    b.err_msg = cache_err_msg;
    b.bytes_from_wire = cache_bytes_from_wire;
    return b;
}

}  // namespace vcache
