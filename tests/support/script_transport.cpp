/*
 * Plays the server behind a vorn_backend from memory. backend() hands out a table of slot
 * functions with the ScriptTransport as ctx; an open picks an Answer, copies it into a new Resp
 * and returns that pointer cast to vorn_response, and the other slots cast it back to log the call
 * and give the answer. Closing a response only counts the close: Resp objects live until the
 * transport is destroyed, so tests can check them afterwards. The transport must therefore outlive
 * every handle that uses it.
 */
#include "script_transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vt {

struct ScriptTransport::Resp {
    ScriptTransport *owner;
    int id;
    Answer a;
    size_t cursor = 0;
    // A count and not a flag, so that a second close shows up in each_closed_once().
    int closes = 0;
    int64_t from_wire = 0;
};

namespace {

ScriptTransport::Resp *R(vorn_response *r) { return reinterpret_cast<ScriptTransport::Resp *>(r); }

// Layers call a transport from threads of their own: every slot holds the
// transport's lock.
using Guard = std::lock_guard<std::recursive_mutex>;

// Takes the lock itself; s_close calls it with the lock already held, which works because the
// mutex is recursive.
void note(vorn_response *r, const char *op) {
    Guard g(R(r)->owner->mu);
    R(r)->owner->log.push_back(std::string(op) + "#" + std::to_string(R(r)->id));
}

int s_open(void *ctx, const vorn_request *req, vorn_response **out) {
    return static_cast<ScriptTransport *>(ctx)->handle_open(req, out);
}

int s_read(vorn_response *r, void *buf, size_t cap, size_t *out_n) {
    auto *p = R(r);
    Guard g(p->owner->mu);
    p->owner->log.push_back("read#" + std::to_string(p->id) + " cap=" + std::to_string(cap));
    const Answer &a = p->a;
    // The wait happens under the lock, so other slot calls on this transport wait too.
    if (a.read_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(a.read_delay_ms));
    // Bytes before the limit are still delivered. With fail_read_after 10, a 20 byte body and cap
    // 8, the reads give 8 bytes, then 2, then -1.
    if (a.fail_read_after >= 0 && static_cast<int64_t>(p->cursor) >= a.fail_read_after) {
        *out_n = 12345;  // the core must ignore this
        return -1;
    }
    const size_t size = a.gen_size >= 0 ? static_cast<size_t>(a.gen_size) : a.body.size();
    // The min keeps the unsigned subtraction from wrapping. At the end of the body avail is 0, and
    // the read succeeds with a count of 0.
    size_t avail = size - std::min(size, p->cursor);
    size_t n = std::min(cap, avail);
    if (a.read_cap) n = std::min(n, a.read_cap);
    // The failure check above has returned unless cursor is below the limit, so this difference is
    // at least 1.
    if (a.fail_read_after >= 0) n = std::min(n, static_cast<size_t>(a.fail_read_after) - p->cursor);
    if (a.gen_size >= 0) {
        char *out = static_cast<char *>(buf);
        // Each byte depends on its absolute position, so the way the reads are split does not
        // change the data.
        for (size_t i = 0; i < n; i++)
            out[i] = pattern_byte(static_cast<uint64_t>(a.gen_from) + p->cursor + i, a.gen_seed);
    } else {
        memcpy(buf, a.body.data() + p->cursor, n);
    }
    p->cursor += n;
    p->from_wire += static_cast<int64_t>(n);
    *out_n = n;
    return 0;
}

void s_close(vorn_response *r) {
    Guard g(R(r)->owner->mu);
    note(r, "close");
    R(r)->closes++;
}
int s_http_status(vorn_response *r) {
    note(r, "http_status");
    return R(r)->a.status;
}
int64_t s_content_length(vorn_response *r) {
    note(r, "content_length");
    return R(r)->a.content_length;
}
int64_t s_entity_length(vorn_response *r) {
    note(r, "entity_length");
    return R(r)->a.entity_length;
}
int s_accept_ranges(vorn_response *r) {
    note(r, "accept_ranges");
    return R(r)->a.accept_ranges;
}
int64_t s_range_start(vorn_response *r) {
    note(r, "range_start");
    return R(r)->a.range_start;
}
int64_t s_range_end(vorn_response *r) {
    note(r, "range_end");
    return R(r)->a.range_end;
}
int s_xport(vorn_response *r) {
    note(r, "xport");
    return R(r)->a.xport;
}
const char *s_err_msg(vorn_response *r) {
    note(r, "err_msg");
    // The pointer leads into the Resp's own copy of the answer, which is not freed by s_close.
    return R(r)->a.has_err ? R(r)->a.err.c_str() : nullptr;
}
int64_t s_bytes_from_wire(vorn_response *r) {
    note(r, "bytes_from_wire");
    return R(r)->from_wire;
}

}  // namespace

int ScriptTransport::handle_open(const vorn_request *req, vorn_response **out) {
    Guard g(mu);
    // The url is copied, but headers stays the caller's pointer and can be read only while that
    // array lives.
    requests.push_back(
        {req->url ? req->url : "", req->head, req->start, req->end, req->headers, req->nheaders});
    Answer a;
    // next_ only moves forward, so an answer pushed after the script ran out is still taken before
    // the responder is asked.
    if (next_ < script_.size())
        a = script_[next_++];
    else if (responder)
        a = responder(*req);
    else
        a.fail = true;  // nothing scripted: fail without a response
    if (a.open_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(a.open_delay_ms));
    std::string what = " head=" + std::to_string(req->head) +
                       " start=" + std::to_string(req->start) + " end=" + std::to_string(req->end);
    if (a.fail && !a.store_response) {
        log.push_back("open#0" + what);
        return -1;
    }
    // Ids start at 1 and are shared with open_ranges; resp() relies on an id being the index plus
    // one. Id 0 in the log means no response.
    auto *p = new Resp{this, static_cast<int>(responses_.size()) + 1, a};
    responses_.push_back(p);
    log.push_back("open#" + std::to_string(p->id) + what);
    *out = reinterpret_cast<vorn_response *>(p);
    // A failed open may hand out a response too, and each_closed_once() then expects that one to
    // be closed as well.
    return a.fail ? -1 : 0;
}

int ScriptTransport::open_ranges(void *ctx, const vorn_request *req, const vorn_range *ranges,
                                 int n, vorn_response **out) {
    return static_cast<ScriptTransport *>(ctx)->handle_open_ranges(req, ranges, n, out);
}

int ScriptTransport::handle_open_ranges(const vorn_request *req, const vorn_range *ranges, int n,
                                        vorn_response **out) {
    Guard g(mu);
    *out = nullptr;
    // Ranges must leave a gap: after offset 0 with length 10 the next may start at 11, but not at
    // 10. A refused request is neither recorded nor logged.
    bool shaped = n >= 1 && (max_ranges <= 0 || n <= max_ranges);
    for (int i = 0; shaped && i < n; i++)
        shaped = ranges[i].offset >= 0 && ranges[i].length >= 1 &&
                 (i == 0 || ranges[i].offset > ranges[i - 1].offset + ranges[i - 1].length);
    if (!shaped) return VORN_E_INVALID_ARG;
    std::vector<vorn_range> asked(ranges, ranges + n);
    range_requests.push_back(asked);
    if (!ranges_responder) {
        log.push_back("open_ranges#0 n=" + std::to_string(n));
        return -1;
    }
    Answer a = ranges_responder(*req, asked);
    if (a.fail && !a.store_response) {
        log.push_back("open_ranges#0 n=" + std::to_string(n));
        return -1;
    }
    auto *p = new Resp{this, static_cast<int>(responses_.size()) + 1, a};
    responses_.push_back(p);
    log.push_back("open_ranges#" + std::to_string(p->id) + " n=" + std::to_string(n));
    *out = reinterpret_cast<vorn_response *>(p);
    return a.fail ? -1 : 0;
}

ScriptTransport::ScriptTransport() = default;

ScriptTransport::~ScriptTransport() {
    for (Resp *p : responses_) delete p;
}

vorn_backend ScriptTransport::backend() {
    vorn_backend b;
    b.ctx = this;
    b.open = s_open;
    b.read = s_read;
    b.close = s_close;
    b.http_status = s_http_status;
    b.content_length = s_content_length;
    b.entity_length = s_entity_length;
    b.accept_ranges = s_accept_ranges;
    b.range_start = s_range_start;
    b.range_end = s_range_end;
    b.xport = s_xport;
    b.err_msg = s_err_msg;
    b.bytes_from_wire = s_bytes_from_wire;
    return b;
}

void ScriptTransport::serve(const std::string &data) {
    // Each lambda holds its own copy of data, so the caller's string may go away. Answers already
    // pushed still come first.
    responder = [data](const vorn_request &req) { return honest_answer(data, req); };
    ranges_responder = [data](const vorn_request &, const std::vector<vorn_range> &r) {
        return honest_ranges(data, r);
    };
}

std::vector<std::string> ScriptTransport::ops_on(int id) const {
    std::vector<std::string> out;
    const std::string tag = "#" + std::to_string(id);
    for (const std::string &e : log) {
        size_t hash = e.find('#');
        if (hash == std::string::npos) continue;
        // The tag is compared with everything from the hash to the space or the end of the entry,
        // so id 1 does not match "read#12 cap=100".
        size_t end = e.find(' ', hash);
        if (e.compare(hash, end == std::string::npos ? std::string::npos : end - hash, tag) != 0)
            continue;
        out.push_back(e.substr(0, hash));
    }
    return out;
}

int ScriptTransport::open_now() const {
    // mu is not mutable, so a const method needs the cast to lock it.
    std::lock_guard<std::recursive_mutex> hold(const_cast<std::recursive_mutex &>(mu));
    int n = 0;
    for (const Resp *p : responses_) n += p->closes == 0;
    return n;
}

// Also true when no response was ever opened; check opened() where that matters.
bool ScriptTransport::each_closed_once() const {
    return std::all_of(responses_.begin(), responses_.end(),
                       [](const Resp *p) { return p->closes == 1; });
}

int ScriptTransport::reads() const {
    // s_read logs before it checks for failure, so failed reads count too.
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const std::string &e) {
        return e.compare(0, 5, "read#") == 0;
    }));
}

Answer honest_answer(const std::string &data, const vorn_request &req) {
    Answer a;
    const int64_t size = static_cast<int64_t>(data.size());
    a.entity_length = size;
    a.accept_ranges = 1;
    if (req.head) {
        a.status = 200;
        a.content_length = size;
        return a;
    }
    if (req.start < 0) {
        a.status = 200;
        a.content_length = size;
        a.body = data;
        return a;
    }
    // Both ends are inclusive and a negative end means up to the last byte. With 10 bytes of data,
    // start 4 and end 99, last is 9 and the length 6.
    int64_t last = req.end < 0 ? size - 1 : std::min(req.end, size - 1);
    // Empty data ends here for any start from 0 up. entity_length is already set, so the 416 still
    // tells the size.
    if (req.start >= size || last < req.start) {
        a.status = 416;
        a.content_length = 0;
        return a;
    }
    a.status = 206;
    a.range_start = req.start;
    a.range_end = last;
    a.content_length = last - req.start + 1;
    a.body = data.substr(static_cast<size_t>(req.start), static_cast<size_t>(a.content_length));
    return a;
}

Got read_n(vorn_handle *h, size_t len) {
    std::string buf(len, kPoisonByte);
    size_t n = kPoisonN;
    int rc = vorn_read(h, len ? &buf[0] : nullptr, len, &n);
    // A count above len leaves the whole buffer in place, so that the poison bytes can still be
    // seen.
    if (n <= len) buf.resize(n);
    return {rc, n, buf};
}

Got got_ok(const std::string &bytes) { return {VORN_OK, bytes.size(), bytes}; }

bool operator==(const Got &a, const Got &b) {
    return a.rc == b.rc && a.n == b.n && a.bytes == b.bytes;
}

void PrintTo(const Got &g, std::ostream *os) {
    *os << "{rc " << g.rc << ", n " << g.n << ", " << g.bytes.size() << " bytes}";
}

// start is an offset into data as well as into the resource, and must not exceed data.size(), or
// substr throws. For 10 bytes and start 4 the range is 4 to 9, length 6, whatever total says.
Answer ranged(const std::string &data, int64_t start, int64_t total) {
    Answer a;
    a.status = 206;
    a.range_start = start;
    a.range_end = static_cast<int64_t>(data.size()) - 1;
    a.entity_length = total;
    a.content_length = a.range_end - start + 1;
    a.body = data.substr(static_cast<size_t>(start));
    return a;
}

Answer honest_ranges(const std::string &data, const std::vector<vorn_range> &ranges) {
    Answer a;
    const int64_t size = static_cast<int64_t>(data.size());
    a.entity_length = size;
    a.accept_ranges = 1;
    // One range past the end fails the whole request; honest_answer cuts a single range short
    // instead.
    for (const vorn_range &r : ranges)
        if (r.offset + r.length > size) {
            a.status = 416;
            a.content_length = 0;
            return a;
        }
    a.status = 206;
    // front() and back() need a list that is not empty and is in order, which handle_open_ranges
    // checks before it asks the responder.
    a.range_start = ranges.front().offset;
    a.range_end = ranges.back().offset + ranges.back().length - 1;
    for (const vorn_range &r : ranges)
        a.body.append(data, static_cast<size_t>(r.offset), static_cast<size_t>(r.length));
    // The gaps are not counted: offset 0 length 2 and offset 5 length 3 give range 0 to 7 but a
    // content length of 5.
    a.content_length = static_cast<int64_t>(a.body.size());
    return a;
}

char pattern_byte(uint64_t i, unsigned seed) {
    const size_t k = static_cast<size_t>(i);
    // Bits 3 to 10 of the sum make the byte. The first product alone would repeat every 2048
    // bytes; over that distance the k >> 8 term adds 248, so byte i + 2048 is byte i plus 31,
    // modulo 256, and data shifted by 2048 does not compare equal.
    return static_cast<char>((k * 2654435761u + seed * 40503u + (k >> 8) * 31u) >> 3);
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = pattern_byte(i, seed);
    return s;
}

}  // namespace vt
