// libFuzzer target: one handle driven through a sequence of operations
// decoded from the input, twice: on the simulated transport with the input's
// fault flags, and on a programmable transport whose every answer (failure,
// status, lengths, range, body, short reads, read failures) comes from the
// input. Both are wrapped in a ledger that checks how the core uses the
// transport. After every step the handle's observable state is checked
// against what the step may do; any violation aborts.
//
// Input layout (bytes read front to back; missing bytes read as 0):
//   u16  payload size (the resource: a fixed byte function of the offset)
//   u16  fault flags of the simulated transport
//   u8   settings: bits 0-1 strategy (mod 3), bit 2 require Accept-Ranges,
//        bit 3 the programmable transport's bodies start where asked
//        (else where its answers claim), bit 4 its
//        answers repeat in a cycle (else honest answers follow the list),
//        bit 5 open with two header lines
//   u8   cache size, u8 bypass, u8 seek threshold (table selectors)
//   u8   number of scripted answers (mod 16), then 10 bytes each:
//          0  bits 0-2 outcome (6: open fails bare, 7: fails with a response
//             whose kind is bits 3-5 and text bits 6-7; else success)
//          1  status selector     2  content / entity length selectors
//          3  range start / end selectors
//          4  bits 0-1 Accept-Ranges, 2-3 body length, 4 a read fails at k2,
//             5-6 per-read cap, 7 the failure stays
//          5-6 k, 7-8 k2 (small numbers used by the selectors), 9 unused
//   then operations: an opcode byte and its argument bytes, up to kMaxOps
//   (see the switch in run()). tests/fuzz/make_seeds.py writes the seeds.
//
// Every byte the core delivers is checked against the resource at its
// position, whatever the transport: the simulated one serves honest bytes,
// and the programmable one serves the resource's bytes from the offset its
// answer claims (its range start, or byte 0 for a whole-resource answer),
// which may be another offset than the one asked for; its lengths may lie
// too. The core must refuse such answers, or the check fails.
#include "vorn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();
constexpr int kMaxOps = 64;
constexpr size_t kMaxBody = 70000;        // longest body the programmable transport sends
constexpr size_t kExactBufMax = 1 << 17;  // reads up to this get a buffer of exactly len bytes
// Body bytes the programmable transport serves in one run, all responses
// together: a read goes on through new requests for as long as they bring
// bytes, so this bounds what one read can place in its buffer.
constexpr uint64_t kServeBudget = 400 << 10;

[[noreturn]] void broken(const char *what, int line) {
    fprintf(stderr, "ops_fuzz: invariant broken at line %d: %s\n", line, what);
    abort();
}
#define CHECK(c)                        \
    do {                                \
        if (!(c)) broken(#c, __LINE__); \
    } while (0)

// The resource: the byte at offset i depends on i, so a byte delivered from
// the wrong offset shows. Defined past the resource's size too, for bodies
// that run past it.
inline uint8_t payload_byte(uint64_t i) {
    return static_cast<uint8_t>(((i * 2654435761u) >> 13) ^ (i >> 8) ^ (i >> 16));
}

struct Reader {
    const uint8_t *p;
    size_t n, i = 0;
    Reader(const uint8_t *data, size_t size) : p(data), n(size) {}
    bool done() const { return i >= n; }
    uint8_t u8() { return i < n ? p[i++] : 0; }
    uint16_t u16() {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
};

/* ------------------------------------------------------------------------
 * The ledger: a transport that forwards to another and checks the core's
 * side of the contract on every call. Responses stay allocated until the
 * ledger goes, so a second close or a call after close is caught.
 * --------------------------------------------------------------------- */
struct Ledger;

struct Wrapped {
    Ledger *ledger;
    vorn_response *inner;
    bool failed_open;  // stored by a failed open: only xport, err_msg, close
    bool head;
    int closes = 0;
    int reads = 0;
    bool xport_called = false;
    bool read_failed = false;  // a read failed: xport and err_msg may follow
};

struct Ledger {
    vorn_backend inner{};
    const char *const *headers = nullptr;  // the caller's lines, or NULL
    int nheaders = 0;
    std::vector<Wrapped *> all;
    uint64_t opens = 0;
    uint64_t fetched = 0;
    int open_now = 0;
    ~Ledger() {
        for (Wrapped *w : all) delete w;
    }
};

inline Wrapped *W(vorn_response *r) {
    CHECK(r != nullptr);
    return reinterpret_cast<Wrapped *>(r);
}

int l_open(void *ctx, const vorn_request *req, vorn_response **out) {
    Ledger *l = static_cast<Ledger *>(ctx);
    CHECK(req != nullptr && out != nullptr);
    CHECK(*out == nullptr);
    CHECK(req->url != nullptr && strlen(req->url) <= 4095);
    // The handle passes its own copy of the pointer array, the strings untouched.
    CHECK(req->nheaders == l->nheaders);
    if (l->nheaders == 0) {
        CHECK(req->headers == nullptr);
    } else {
        CHECK(req->headers != nullptr && req->headers != l->headers);
        for (int i = 0; i < l->nheaders; i++) CHECK(req->headers[i] == l->headers[i]);
    }
    if (req->head) {
        CHECK(req->head == 1 && req->start == -1 && req->end == -1);
    } else {
        CHECK(req->start >= 0);
        CHECK(req->end == -1 || (req->end >= req->start && req->end <= kMax - 1));
    }
    l->opens++;
    vorn_response *in = nullptr;
    int rc = l->inner.open(l->inner.ctx, req, &in);
    if (rc == 0) CHECK(in != nullptr);
    if (!in) return rc;
    Wrapped *w = new Wrapped{l, in, rc != 0, req->head != 0};
    l->all.push_back(w);
    l->open_now++;
    *out = reinterpret_cast<vorn_response *>(w);
    return rc;
}

int l_read(vorn_response *r, void *buf, size_t cap, size_t *out_n) {
    Wrapped *w = W(r);
    CHECK(!w->failed_open && !w->head && w->closes == 0);
    CHECK(buf != nullptr && cap > 0 && out_n != nullptr && *out_n == 0);
    int rc = w->ledger->inner.read(w->inner, buf, cap, out_n);
    w->reads++;
    if (rc == 0) {
        CHECK(*out_n <= cap);
        w->ledger->fetched += *out_n;
    } else {
        *out_n = 777;  // the core must ignore the count of a failed read
        w->read_failed = true;
    }
    return rc;
}

void l_close(vorn_response *r) {
    Wrapped *w = W(r);
    CHECK(w->closes == 0);
    w->closes++;
    w->ledger->open_now--;
    w->ledger->inner.close(w->inner);
}

Wrapped *queried(vorn_response *r) {
    Wrapped *w = W(r);
    CHECK(!w->failed_open && w->closes == 0 && w->reads == 0);
    return w;
}
int l_status(vorn_response *r) {
    Wrapped *w = queried(r);
    return w->ledger->inner.http_status(w->inner);
}
int64_t l_content_length(vorn_response *r) {
    Wrapped *w = queried(r);
    return w->ledger->inner.content_length(w->inner);
}
int64_t l_entity_length(vorn_response *r) {
    Wrapped *w = queried(r);
    return w->ledger->inner.entity_length(w->inner);
}
int l_accept_ranges(vorn_response *r) {
    Wrapped *w = queried(r);
    return w->ledger->inner.accept_ranges(w->inner);
}
int64_t l_range_start(vorn_response *r) {
    Wrapped *w = queried(r);
    return w->ledger->inner.range_start(w->inner);
}
int64_t l_range_end(vorn_response *r) {
    Wrapped *w = queried(r);
    return w->ledger->inner.range_end(w->inner);
}
int l_xport(vorn_response *r) {
    Wrapped *w = W(r);
    CHECK((w->failed_open || w->read_failed) && w->closes == 0 && !w->xport_called);
    w->xport_called = true;
    return w->ledger->inner.xport(w->inner);
}
const char *l_err_msg(vorn_response *r) {
    Wrapped *w = W(r);
    CHECK((w->failed_open || w->read_failed) && w->closes == 0 && w->xport_called);
    return w->ledger->inner.err_msg(w->inner);
}
int64_t l_bytes_from_wire(vorn_response *) { broken("the core called bytes_from_wire", __LINE__); }

vorn_backend ledger_backend(Ledger *l) {
    vorn_backend b;
    b.ctx = l;
    b.open = l_open;
    b.read = l_read;
    b.close = l_close;
    b.http_status = l_status;
    b.content_length = l_content_length;
    b.entity_length = l_entity_length;
    b.accept_ranges = l_accept_ranges;
    b.range_start = l_range_start;
    b.range_end = l_range_end;
    b.xport = l_xport;
    b.err_msg = l_err_msg;
    b.bytes_from_wire = l_bytes_from_wire;
    return b;
}

/* ------------------------------------------------------------------------
 * The programmable transport: answers from the input.
 * --------------------------------------------------------------------- */
struct AnswerBytes {
    uint8_t b[10];
};

struct ProgServer {
    int64_t size = 0;
    bool honest_bodies = false;
    bool cycle = false;
    std::vector<AnswerBytes> answers;
    uint64_t opened = 0;
    uint64_t served = 0;
};

struct ProgResponse {
    ProgServer *server = nullptr;
    int status = 0;
    int64_t cl = -1, el = -1, rs = -1, re = -1;
    int ar = 1;
    int xport = 0;
    const char *msg = nullptr;
    // Body: len bytes, the payload's from base.
    uint64_t base = 0;
    size_t len = 0, cursor = 0;
    int64_t fail_after = -1;   // a read fails once the cursor is here
    bool fail_always = false;  // ... and every read after it too
    bool failed = false;
    size_t read_cap = 0;
};

const char kLongMsg[] =
    "prog: a failure text longer than the 255 bytes the core keeps, so that it is cut: "
    "0123456789012345678901234567890123456789012345678901234567890123456789"
    "0123456789012345678901234567890123456789012345678901234567890123456789"
    "0123456789012345678901234567890123456789012345678901234567890123456789";

int64_t pick_i64(uint8_t sel, int64_t honest, int64_t size, int64_t start, uint16_t k,
                 uint16_t k2) {
    switch (sel & 15) {
    case 0: return honest;
    case 1: return -1;
    case 2: return 0;
    case 3: return size;
    case 4: return size / 2;
    case 5: return 2 * size + 1000;
    case 6: return kMax;
    case 7: return kMin;
    case 8: return k;
    case 9: return honest == kMax ? honest : honest + 1;
    case 10: return honest == kMin ? honest : honest - 1;
    case 11: return start;
    case 12: return kMax - 1;
    case 13: return k2;
    case 14: return -static_cast<int64_t>(k) - 1;
    default: return honest;
    }
}

int p_open(void *ctx, const vorn_request *req, vorn_response **out) {
    ProgServer *s = static_cast<ProgServer *>(ctx);
    const uint64_t index = s->opened++;
    ProgResponse *r = new ProgResponse;
    r->server = s;
    const int64_t size = s->size;

    // The honest answer first.
    int64_t last = -1;
    if (req->head) {
        r->status = 200;
        r->cl = r->el = size;
    } else if (req->start >= size || (req->end >= 0 && req->end < req->start)) {
        r->status = 416;
        r->cl = 0;
        r->el = size;
    } else {
        last = req->end < 0 || req->end > size - 1 ? size - 1 : req->end;
        r->status = 206;
        r->rs = req->start;
        r->re = last;
        r->cl = last - req->start + 1;
        r->el = size;
    }
    const int64_t start = req->start < 0 ? 0 : req->start;
    r->base = static_cast<uint64_t>(start);
    r->len = last >= 0 ? static_cast<size_t>(last - start + 1) : 0;

    const AnswerBytes *a = nullptr;
    if (!s->answers.empty()) {
        if (s->cycle)
            a = &s->answers[index % s->answers.size()];
        else if (index < s->answers.size())
            a = &s->answers[index];
    }
    if (a) {
        const uint8_t *b = a->b;
        const uint16_t k = static_cast<uint16_t>(b[5] | (b[6] << 8));
        const uint16_t k2 = static_cast<uint16_t>(b[7] | (b[8] << 8));
        const int mode = b[0] & 7;
        if (mode >= 6) {
            static const int kinds[] = {0, 1, 2, 3, 7, -1, 3, 1};
            static const char *const msgs[] = {nullptr, "", "prog: failure", kLongMsg};
            if (mode == 6) {  // no response at all
                delete r;
                return -1;
            }
            r->xport = kinds[(b[0] >> 3) & 7];
            r->msg = msgs[b[0] >> 6];
            *out = reinterpret_cast<vorn_response *>(r);
            return -1;
        }
        // kWhole: a server that ignores the range and says so, sending the
        // whole resource with matching lengths; the core must not use it.
        constexpr int kHonest = 1, kWhole = 2;
        static const int statuses[] = {kHonest,   200, 206,    204,     299, 404,   416,
                                       500,       302, kWhole, -1,      199, 300,   201,
                                       INT32_MIN, 100, 0,      kHonest, 206, kWhole};
        const int st = statuses[b[1] % 20];
        if (st == kWhole) {
            r->status = 200;
            r->cl = r->el = size;
            r->rs = r->re = -1;
        } else {
            if (st != kHonest) r->status = st;
            r->cl = pick_i64(b[2] & 15, r->cl, size, req->start, k, k2);
            r->el = pick_i64(b[2] >> 4, r->el, size, req->start, k, k2);
            r->rs = pick_i64(b[3] & 15, r->rs, size, req->start, k, k2);
            r->re = pick_i64(b[3] >> 4, r->re, size, req->start, k, k2);
        }
        static const int ars[] = {1, 0, -1, 2};
        r->ar = ars[b[4] & 3];
        const int body = (b[4] >> 2) & 3;
        const uint64_t to_end = start < size ? static_cast<uint64_t>(size - start) : 0;
        if (st == kWhole) {
            r->base = 0;  // honest bytes, but from offset 0
            r->len = static_cast<size_t>(size);
        } else if (s->honest_bodies) {
            // Honest bytes from the request's start, however many of them.
            switch (body) {
            case 0: break;                   // the honest length
            case 1: r->len = to_end; break;  // to the resource's end
            case 2: r->len = k < to_end ? k : to_end; break;
            default: r->len = 0; break;
            }
        } else {
            // The bytes the answer claims: from its range start, from the
            // request's start when a 206 names none, from byte 0 otherwise.
            if (r->status == 206)
                r->base = static_cast<uint64_t>(r->rs >= 0 ? r->rs : start);
            else
                r->base = 0;
            switch (body) {
            case 0: break;
            case 1: r->len = k; break;
            case 2: r->len = r->len + k; break;
            default: r->len = 0; break;
            }
            if (r->len > kMaxBody) r->len = kMaxBody;
        }
        if (b[4] & 16) r->fail_after = k2 % 4096;
        r->fail_always = b[4] & 128;
        switch ((b[4] >> 5) & 3) {
        case 0: r->read_cap = 0; break;
        case 1: r->read_cap = 1; break;
        case 2: r->read_cap = 1 + k2 % 97; break;
        default: r->read_cap = 4095; break;
        }
    }
    *out = reinterpret_cast<vorn_response *>(r);
    return 0;
}

inline ProgResponse *P(vorn_response *r) { return reinterpret_cast<ProgResponse *>(r); }

int p_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n) {
    ProgResponse *r = P(resp);
    *out_n = 0;
    // A failure at fail_after: once (the body then goes on, as a transport
    // that recovers may do), or for good.
    const bool armed = r->fail_after >= 0 && (r->fail_always || !r->failed);
    if (armed && r->cursor >= static_cast<size_t>(r->fail_after)) {
        r->failed = true;
        return -1;
    }
    size_t n = r->len > r->cursor ? r->len - r->cursor : 0;
    if (n > cap) n = cap;
    if (r->read_cap && n > r->read_cap) n = r->read_cap;
    if (armed && n > static_cast<size_t>(r->fail_after) - r->cursor)
        n = static_cast<size_t>(r->fail_after) - r->cursor;
    const uint64_t left = kServeBudget - r->server->served;
    if (n > left) n = static_cast<size_t>(left);
    r->server->served += n;
    uint8_t *out = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < n; i++) {
        const uint64_t at = r->cursor + i;
        out[i] = payload_byte(r->base + at);
    }
    r->cursor += n;
    *out_n = n;
    return 0;
}
void p_close(vorn_response *r) { delete P(r); }
int p_status(vorn_response *r) { return P(r)->status; }
int64_t p_cl(vorn_response *r) { return P(r)->cl; }
int64_t p_el(vorn_response *r) { return P(r)->el; }
int p_ar(vorn_response *r) { return P(r)->ar; }
int64_t p_rs(vorn_response *r) { return P(r)->rs; }
int64_t p_re(vorn_response *r) { return P(r)->re; }
int p_xport(vorn_response *r) { return P(r)->xport; }
const char *p_err_msg(vorn_response *r) { return P(r)->msg; }
int64_t p_from_wire(vorn_response *r) { return static_cast<int64_t>(P(r)->cursor); }

vorn_backend prog_backend(ProgServer *s) {
    vorn_backend b;
    b.ctx = s;
    b.open = p_open;
    b.read = p_read;
    b.close = p_close;
    b.http_status = p_status;
    b.content_length = p_cl;
    b.entity_length = p_el;
    b.accept_ranges = p_ar;
    b.range_start = p_rs;
    b.range_end = p_re;
    b.xport = p_xport;
    b.err_msg = p_err_msg;
    b.bytes_from_wire = p_from_wire;
    return b;
}

/* ------------------------------------------------------------------------
 * Selectors for arguments.
 * --------------------------------------------------------------------- */
int64_t pick_offset(Reader &in, int64_t size) {
    const uint8_t sel = in.u8();
    const int64_t raw = in.u16();
    switch (sel % 18) {
    case 0: return 0;
    case 1: return 1;
    case 2: return size - 1;
    case 3: return size;
    case 4: return size + 1;
    case 5: return size / 2;
    case 6: return kMax;
    case 7: return kMax - 1;
    case 8: return kMin;
    case 9: return kMin + 1;
    case 10: return -1;
    case 11: return 1 << 20;
    case 12: return (1 << 20) + 1;
    case 13: return 65536;
    case 14: return raw;
    case 15: return -raw;
    case 16: return 2 * size + 1000;
    default: return kMax - raw;
    }
}

size_t pick_len(Reader &in, int64_t size) {
    const uint8_t sel = in.u8();
    const size_t raw = in.u16();
    switch (sel % 13) {
    case 0: return 0;
    case 1: return 1;
    case 2: return raw;
    case 3: return static_cast<size_t>(size);
    case 4: return kSizeMax;
    case 5: return static_cast<size_t>(kMax);
    case 6: return 8192;
    case 7: return 8193;
    case 8: return 4096;
    case 9: return 65536;
    case 10: return 100;
    case 11: return static_cast<size_t>(kMax) + 1;
    default: return raw % 64;
    }
}

size_t pick_cache_size(uint8_t sel) {
    static const size_t sizes[] = {8192,
                                   0,
                                   1,
                                   2,
                                   7,
                                   100,
                                   4096,
                                   8193,
                                   65536,
                                   1 << 20,
                                   static_cast<size_t>(INT32_MAX) + 1,
                                   kSizeMax,
                                   8192,
                                   512,
                                   3000,
                                   16384};
    return sizes[sel % 16];
}
size_t pick_bypass(uint8_t sel) {
    static const size_t sizes[] = {8192, 0, 1, 50, 100, 4096, 8193, 65536, kSizeMax, 16384};
    return sizes[sel % 10];
}
int64_t pick_threshold(uint8_t sel) {
    static const int64_t t[] = {1048576, 0, 1, 10, 4096, 65535, 65536, 65537, kMax, -1, kMin};
    return t[sel % 11];
}

/* ------------------------------------------------------------------------
 * The run.
 * --------------------------------------------------------------------- */
struct Counters {
    uint64_t v[7];
};
Counters counters(const vorn_handle *h) {
    return {{vorn_stat_requests(h), vorn_stat_bytes_fetched(h), vorn_stat_bytes_delivered(h),
             vorn_stat_bytes_discarded(h), vorn_stat_cache_hits(h), vorn_stat_cache_misses(h),
             vorn_stat_reopens(h)}};
}
enum { kRequests, kFetched, kDelivered, kDiscarded, kHits, kMisses, kReopens };

bool add_overflows(int64_t a, int64_t b, int64_t *out) { return __builtin_add_overflow(a, b, out); }

// The value of an integer member of the report, or false when it is missing.
bool report_int(const char *report, const char *key, int64_t *out) {
    std::string k = std::string("\"") + key + "\":";
    const char *at = strstr(report, k.c_str());
    if (!at) return false;
    *out = strtoll(at + k.size(), nullptr, 10);
    return true;
}

struct Setup {
    int64_t size;
    int fake_flags;
    int strategy;
    bool require_ar;
    bool honest_bodies;
    bool cycle;
    bool headers;
    uint8_t cache_sel, bypass_sel, threshold_sel;
    std::vector<AnswerBytes> answers;
};

void check_text_state(vorn_handle *h) {
    const int err = vorn_last_error(h);
    CHECK(err >= 0 && err <= 14 && err != VORN_E_NO_IO);
    const char *msg = vorn_last_error_msg(h);
    CHECK(msg != nullptr && strlen(msg) <= 255);
    const int wc = vorn_warning_count(h);
    CHECK(wc >= 0 && wc <= 16);
    for (int i = 0; i < wc; i++) CHECK(vorn_warning(h, i) != nullptr);
    CHECK(vorn_warning(h, wc) == nullptr && vorn_warning(h, -1) == nullptr);
    const int sr = vorn_supports_ranges(h);
    CHECK(sr >= -1 && sr <= 1);
    const char *cr = vorn_last_content_range(h);
    CHECK(cr == nullptr || (strlen(cr) <= 127 && strncmp(cr, "bytes ", 6) == 0));
    CHECK(vorn_position(h) >= 0);
}

// OPS_FUZZ_TRACE=1 prints every step, to follow a reproducer by hand.
bool tracing() {
    static const bool on = getenv("OPS_FUZZ_TRACE") != nullptr;
    return on;
}

void run(const Setup &su, bool on_fake, const uint8_t *ops, size_t nops) {
    if (tracing())
        fprintf(stderr, "-- %s size=%lld flags=%#x strategy=%d answers=%zu honest=%d\n",
                on_fake ? "fake" : "prog", (long long)su.size, su.fake_flags, su.strategy,
                su.answers.size(), (int)su.honest_bodies);
    std::vector<uint8_t> payload(static_cast<size_t>(su.size));
    for (size_t i = 0; i < payload.size(); i++) payload[i] = payload_byte(i);

    ProgServer prog;
    vorn_backend inner;
    if (on_fake) {
        inner = vorn_backend_fake_mode(payload.data(), payload.size(), su.fake_flags);
        CHECK(inner.open != nullptr);
    } else {
        prog.size = su.size;
        prog.honest_bodies = su.honest_bodies;
        prog.cycle = su.cycle;
        prog.answers = su.answers;
        inner = prog_backend(&prog);
    }
    // The simulated transport and honest bodies never serve a byte past the
    // resource; claimed offsets and lying lengths may.
    const bool within_size = on_fake || su.honest_bodies;

    static const char *const kHeaders[] = {"X-One: 1", "X-Two: 2"};
    Ledger ledger;
    ledger.inner = inner;
    if (su.headers) {
        ledger.headers = kHeaders;
        ledger.nheaders = 2;
    }
    vorn_backend lb = ledger_backend(&ledger);
    vorn_handle *h = su.headers ? vorn_open_with_headers(&lb, "mem:fuzz", kHeaders, 2)
                                : vorn_open(&lb, "mem:fuzz");
    CHECK(h != nullptr);

    int strategy = VORN_STRATEGY_STREAM;
    auto set_strategy = [&](int s) {
        const int rc = vorn_set_strategy(h, s);
        CHECK(rc == ((s >= 0 && s <= 2) ? 0 : VORN_E_INVALID_ARG));
        if (rc == 0) strategy = s;
    };
    set_strategy(su.strategy);
    {
        const size_t cs = pick_cache_size(su.cache_sel);
        const int rc = vorn_set_cache_size(h, cs);
        CHECK(cs > static_cast<size_t>(INT32_MAX) ? rc == VORN_E_INVALID_ARG
                                                  : (rc == 0 || rc == VORN_E_OOM));
    }
    CHECK(vorn_set_large_read_bypass(h, pick_bypass(su.bypass_sel)) == 0);
    {
        const int64_t t = pick_threshold(su.threshold_sel);
        CHECK(vorn_set_seek_threshold(h, t) == (t < 0 ? VORN_E_INVALID_ARG : 0));
    }
    CHECK(vorn_set_require_accept_ranges(h, su.require_ar ? 5 : 0) == 0);
    CHECK(vorn_last_error(h) == 0);
    CHECK(ledger.opens == 0);

    static uint8_t big_buf[1 << 19];  // for reads longer than all bodies together
    static_assert(kServeBudget < sizeof big_buf, "a read fits the buffer");
    struct {
        uint8_t *data() { return big_buf; }
        size_t size() const { return sizeof big_buf; }
    } big;
    Counters prev = counters(h);
    uint64_t ledger_opens = ledger.opens, ledger_fetched = ledger.fetched;
    int64_t known_length = -1;  // from a successful vorn_length

    Reader in(ops, nops);
    for (int step = 0; step < kMaxOps && !in.done(); step++) {
        const uint8_t op = in.u8();
        const int64_t pos0 = vorn_position(h);
        const int err0 = vorn_last_error(h);
        const std::string msg0 = vorn_last_error_msg(h);
        uint64_t delivered = 0;  // bytes this step gave the caller
        bool block_read_step = false, may_move = false, setter = false, may_reopen = false;
        bool may_discard = false, may_request = false;

        switch (op % 16) {
        case 0:
        case 14:
        case 1:
        case 15: {
            const bool at = (op % 16) == 1 || (op % 16) == 15;
            const int64_t offset = at ? pick_offset(in, su.size) : 0;
            const size_t len = pick_len(in, su.size);
            std::vector<uint8_t> exact;
            uint8_t *buf;
            uint8_t dummy;
            if (len == 0) {
                buf = &dummy;
            } else if (len <= kExactBufMax) {
                exact.resize(len);
                buf = exact.data();
            } else {
                buf = big.data();
            }
            int64_t len_before = -1;
            if (!report_int(vorn_result_json(h), "length", &len_before)) len_before = -1;
            size_t n;
            memset(&n, 0xff, sizeof n);
            const int rc = at ? vorn_read_at(h, offset, buf, len, &n) : vorn_read(h, buf, len, &n);
            if (tracing())
                fprintf(stderr, "%s offset=%lld len=%zu -> rc=%d n=%zu pos %lld -> %lld\n",
                        at ? "read_at" : "read", (long long)offset, len, rc, n, (long long)pos0,
                        (long long)vorn_position(h));
            CHECK(rc >= 0 && rc <= 14 && rc != VORN_E_INVALID_ARG && rc != VORN_E_NO_IO &&
                  rc != VORN_E_OOM);
            const int64_t pos1 = vorn_position(h);
            int64_t from = pos0;
            if (at && n == kSizeMax) {
                // The seek failed: nothing read, nothing moved.
                CHECK(rc != 0);
                CHECK(pos1 == pos0);
                n = 0;
            } else {
                CHECK(n <= len);
                CHECK(len <= kExactBufMax || n <= big.size());
                if (at) from = offset;
                CHECK(static_cast<uint64_t>(from) + n <= static_cast<uint64_t>(kMax));
                if (at && strategy == VORN_STRATEGY_BLOCK)
                    CHECK(pos1 == pos0);
                else
                    CHECK(pos1 == from + static_cast<int64_t>(n));
                // Every delivered byte is the resource's byte at its position,
                // from an honest transport or a lying one, whatever the code.
                if (within_size && n > 0)
                    CHECK(static_cast<uint64_t>(from) + n <= static_cast<uint64_t>(su.size));
                for (size_t i = 0; i < n; i++)
                    CHECK(buf[i] == payload_byte(static_cast<uint64_t>(from) + i));
                if (known_length >= 0 && from >= known_length) CHECK(n == 0);
                // Never a byte at or past the length the handle knew.
                if (n > 0 && len_before >= 0) CHECK(from + static_cast<int64_t>(n) <= len_before);
            }
            if (rc != 0) CHECK(vorn_last_error(h) == rc);
            delivered = n;
            block_read_step = strategy == VORN_STRATEGY_BLOCK;
            may_reopen = strategy != VORN_STRATEGY_BLOCK;
            may_discard = at && strategy != VORN_STRATEGY_BLOCK;
            may_move = may_request = true;
            break;
        }
        case 2: {
            const int64_t offset = pick_offset(in, su.size);
            static const int whences[] = {0, 1, 2, 0, 1, 2, 3, -1, INT32_MIN};
            const int whence = whences[in.u8() % 9];
            const int rc = vorn_seek(h, offset, whence);
            if (tracing())
                fprintf(stderr, "seek offset=%lld whence=%d -> rc=%d pos %lld -> %lld\n",
                        (long long)offset, whence, rc, (long long)pos0,
                        (long long)vorn_position(h));
            const int64_t pos1 = vorn_position(h);
            if (rc != 0) CHECK(pos1 == pos0);
            if (whence < 0 || whence > 2) {
                CHECK(rc == VORN_E_INVALID_ARG && vorn_last_error(h) == VORN_E_INVALID_ARG);
                CHECK(strcmp(vorn_last_error_msg(h), "bad whence") == 0);
                CHECK(ledger.opens == ledger_opens);
                break;
            }
            int64_t base = whence == 0 ? 0 : pos0;
            bool base_known = whence != 2;
            if (whence == 2 && (rc == 0 || rc == VORN_E_INVALID_ARG || rc == VORN_E_SEEK_RANGE)) {
                // The length was learned on the way: asking again costs nothing.
                const uint64_t opens = ledger.opens;
                int64_t len = -1;
                CHECK(vorn_length(h, &len) == 0);
                CHECK(ledger.opens == opens && len >= 0);
                known_length = len;
                base = len;
                base_known = true;
            }
            if (base_known) {
                int64_t target;
                const bool over = add_overflows(base, offset, &target);
                if (over) {
                    CHECK(rc == VORN_E_INVALID_ARG);
                } else if (target < 0) {
                    CHECK(rc == VORN_E_SEEK_RANGE);
                } else if (rc == 0) {
                    CHECK(pos1 == target);
                } else {
                    CHECK(rc != VORN_E_INVALID_ARG && rc != VORN_E_SEEK_RANGE);
                }
            }
            if (rc == VORN_E_INVALID_ARG) {
                CHECK(vorn_last_error(h) == err0 && msg0 == vorn_last_error_msg(h));
            } else if (rc != 0) {
                CHECK(vorn_last_error(h) == rc);
            }
            CHECK(rc >= 0 && rc <= 14 && rc != VORN_E_NO_IO && rc != VORN_E_OOM);
            may_move = may_request = true;
            may_reopen = strategy != VORN_STRATEGY_BLOCK;
            may_discard = strategy != VORN_STRATEGY_BLOCK;
            break;
        }
        case 3: {
            int64_t len;
            memset(&len, 0xff, sizeof len);
            const int rc = vorn_length(h, &len);
            if (rc == 0) {
                CHECK(len >= 0);
                if (known_length >= 0) CHECK(len == known_length);
                known_length = len;
                const uint64_t opens = ledger.opens;
                int64_t again = -2;
                CHECK(vorn_length(h, &again) == 0 && again == len && ledger.opens == opens);
            } else {
                CHECK(len == -1);
                CHECK(vorn_last_error(h) == rc);
                CHECK(rc != VORN_E_INVALID_ARG && rc != VORN_E_NO_IO && rc != VORN_E_OOM);
            }
            CHECK(vorn_length(h, nullptr) == VORN_E_INVALID_ARG);
            may_request = true;
            break;
        }
        case 4: {
            const int e = vorn_eof(h);
            CHECK(e == 0 || e == 1);
            if (known_length >= 0) CHECK(e == (pos0 >= known_length ? 1 : 0));
            break;
        }
        case 5: {
            static const int values[] = {0, 1, 2, 0, 1, 2, 3, -1};
            set_strategy(values[in.u8() % 8]);
            setter = true;
            break;
        }
        case 6: {
            const size_t cs = pick_cache_size(in.u8());
            const int rc = vorn_set_cache_size(h, cs);
            CHECK(cs > static_cast<size_t>(INT32_MAX) ? rc == VORN_E_INVALID_ARG
                                                      : (rc == 0 || rc == VORN_E_OOM));
            setter = true;
            break;
        }
        case 7:
            CHECK(vorn_set_large_read_bypass(h, pick_bypass(in.u8())) == 0);
            setter = true;
            break;
        case 8: {
            const int64_t t = pick_threshold(in.u8());
            CHECK(vorn_set_seek_threshold(h, t) == (t < 0 ? VORN_E_INVALID_ARG : 0));
            setter = true;
            break;
        }
        case 9:
            CHECK(vorn_set_require_accept_ranges(h, in.u8() & 1) == 0);
            setter = true;
            break;
        case 10: {
            const char *report = vorn_result_json(h);
            CHECK(report != nullptr);
            const size_t rl = strlen(report);
            CHECK(rl <= 4095);
            if (strcmp(report, "{}") != 0) {
                CHECK(strncmp(report, "{\"url\":\"mem:fuzz\",", 18) == 0);
                int64_t v;
                CHECK(report_int(report, "position", &v) && v == pos0);
                CHECK(report_int(report, "strategy", &v) && v == strategy);
                CHECK(report_int(report, "last_error", &v) && v == err0);
                CHECK(report_int(report, "requests", &v) &&
                      static_cast<uint64_t>(v) == vorn_stat_requests(h));
                if (report_int(report, "length", &v)) {
                    if (known_length >= 0) CHECK(v == known_length);
                    CHECK(vorn_eof(h) == (v >= 0 && pos0 >= v ? 1 : 0));
                }
            }
            break;
        }
        case 11:
            vorn_stat_reset(h);
            {
                const Counters c = counters(h);
                for (uint64_t v : c.v) CHECK(v == 0);
            }
            prev = counters(h);
            ledger_opens = ledger.opens;
            ledger_fetched = ledger.fetched;
            break;
        case 12: {
            static const int ms[] = {0, 1, 1000, -1, INT32_MAX, INT32_MIN};
            const int v = ms[in.u8() % 6];
            CHECK(vorn_set_timeout_ms(h, v) == (v < 0 ? VORN_E_INVALID_ARG : 0));
            CHECK(vorn_set_max_retries(h, v) == (v < 0 ? VORN_E_INVALID_ARG : 0));
            // A limit bounds each call by the clock: the model has none.
            CHECK(vorn_set_timeout_ms(h, 0) == 0);
            setter = true;
            break;
        }
        default:  // 13: pure queries
            (void)vorn_server_accept_ranges(h);
            (void)vorn_last_http_code(h);
            CHECK(vorn_set_strategy(h, 3) == VORN_E_INVALID_ARG);
            CHECK(vorn_seek(nullptr, 0, 0) == VORN_E_INVALID_ARG);
            break;
        }

        if (tracing() && (op % 16) >= 3 && (op % 16) <= 13 && (op % 16) != 10)
            fprintf(stderr, "op %d\n", op % 16);
        if (tracing() && (op % 16) == 10) fprintf(stderr, "report %s\n", vorn_result_json(h));
        // Common checks after every step.
        check_text_state(h);
        const int64_t pos1 = vorn_position(h);
        if (!may_move) CHECK(pos1 == pos0);
        if (!may_request) CHECK(ledger.opens == ledger_opens);
        if (setter) CHECK(vorn_last_error(h) == err0 && msg0 == vorn_last_error_msg(h));
        CHECK(ledger.open_now >= 0 && ledger.open_now <= 1);
        if (strategy == VORN_STRATEGY_BLOCK) CHECK(ledger.open_now == 0);

        const Counters c = counters(h);
        for (int i = 0; i < 7; i++) CHECK(c.v[i] >= prev.v[i]);
        CHECK(c.v[kRequests] - prev.v[kRequests] == ledger.opens - ledger_opens);
        CHECK(c.v[kFetched] - prev.v[kFetched] == ledger.fetched - ledger_fetched);
        CHECK(c.v[kDelivered] - prev.v[kDelivered] == delivered);
        CHECK(c.v[kDiscarded] - prev.v[kDiscarded] <= c.v[kFetched] - prev.v[kFetched]);
        if (!may_discard) CHECK(c.v[kDiscarded] == prev.v[kDiscarded]);
        if (!block_read_step) {
            CHECK(c.v[kHits] == prev.v[kHits] && c.v[kMisses] == prev.v[kMisses]);
        } else {
            CHECK(c.v[kHits] - prev.v[kHits] <= 2 && c.v[kMisses] - prev.v[kMisses] <= 1);
            CHECK(c.v[kHits] - prev.v[kHits] <= delivered);  // every hit copies a byte
            CHECK(c.v[kHits] - prev.v[kHits] + c.v[kMisses] - prev.v[kMisses] >= 1 ||
                  delivered == 0);
        }
        if (!may_reopen) CHECK(c.v[kReopens] == prev.v[kReopens]);
        // A read goes on with a new stream after each body that ended early
        // (one request each); anything else opens one at most.
        CHECK(c.v[kReopens] - prev.v[kReopens] <= c.v[kRequests] - prev.v[kRequests]);
        if (delivered == 0) CHECK(c.v[kReopens] - prev.v[kReopens] <= 2);
        prev = c;
        ledger_opens = ledger.opens;
        ledger_fetched = ledger.fetched;
    }

    vorn_close(h);
    CHECK(ledger.open_now == 0);
    for (const Wrapped *w : ledger.all) CHECK(w->closes == 1);
    if (on_fake) vorn_backend_fake_free(&inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    Setup su;
    su.size = in.u16();
    su.fake_flags = in.u16();
    const uint8_t settings = in.u8();
    su.strategy = (settings & 3) % 3;
    su.require_ar = settings & 4;
    su.honest_bodies = settings & 8;
    su.cycle = settings & 16;
    su.headers = settings & 32;
    su.cache_sel = in.u8();
    su.bypass_sel = in.u8();
    su.threshold_sel = in.u8();
    const int nanswers = in.u8() % 16;
    for (int i = 0; i < nanswers; i++) {
        AnswerBytes a;
        for (uint8_t &b : a.b) b = in.u8();
        su.answers.push_back(a);
    }
    const uint8_t *ops = in.i < size ? data + in.i : data;
    const size_t nops = in.i < size ? size - in.i : 0;
    run(su, true, ops, nops);
    run(su, false, ops, nops);
    return 0;
}
