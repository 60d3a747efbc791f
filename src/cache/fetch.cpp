/* Inner requests for a run of aligned blocks, read straight into the slots
 * reserved for them, and the judgement of each answer: only a 206 that
 * names the entity length, starts where it was asked and comes from the
 * same version as the blocks (its validator) is kept, and only the blocks
 * whose every byte arrived. A 206 that ends early with all it promised
 * (a server capping its answers) is followed by a request for the rest:
 *
 *    slots   [  block  ][  block  ][  block  ][  block  ]
 *    asked   from ------------------------------------> end
 *    pieces  [ 206: from-A ][ 206: A+1-B ][ 206: B+1-end ]
 */
#include "cache_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vcache {

uint64_t answer_tag(Cache *c, vorn_response *resp) {
    const char *v = c->validator ? c->validator(resp) : nullptr;
    if (!v || !*v) return 0;
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *v; v++) h = (h ^ (unsigned char)*v) * 0x100000001b3ull;
    return h ? h : 1;
}

bool other_version(int64_t el, uint64_t tag, int64_t expect_length, uint64_t expect_tag) {
    return (expect_length >= 0 && el != expect_length) || (expect_tag && tag && tag != expect_tag);
}

// A body that goes on past its promise is cut off after a few passes.
void drain(Cache *c, vorn_response *resp, double deadline) {
    unsigned char scratch[4096];
    for (int pass = 0; pass < 16 && !past(deadline); pass++) {
        size_t n = 0;
        if (c->inner.read(resp, scratch, sizeof scratch, &n) != 0 || n == 0) return;
        count(c->counts.inner_bytes, n);
    }
}

namespace {

// Copies n bytes that arrived for offset at (from the first block's start)
// into the slots.
void to_slots(Cache *c, const Fetch &f, int64_t at, const unsigned char *src, int64_t n) {
    while (n > 0) {
        int64_t off = at & (c->block - 1);
        int64_t k = c->block - off < n ? c->block - off : n;
        memcpy(c->slots[f.slot[at >> c->shift]].data + off, src, (size_t)k);
        at += k;
        src += k;
        n -= k;
    }
}

// Blocks received so far; a last block shorter than block_size is complete
// only when it ends the resource or the bytes asked for (total, from the
// first block's start).
void note_complete(Cache *c, Fetch &f, int64_t total) {
    f.complete = (int32_t)(f.got >> c->shift);
    f.last_valid = c->block;
    int64_t first_byte = block_first_byte(f.first, c->shift);
    if ((f.got & (c->block - 1)) != 0 &&
        (first_byte + f.got == f.entity_length || f.got == total)) {
        f.complete++;
        f.last_valid = (int32_t)(f.got & (c->block - 1));
    }
}

enum class Piece { kDone, kMore, kStop };

// Reads one answer's body into the slots. kMore when it brought all it
// promised and the run goes on past it.
constexpr int64_t kDirectRead = 64 << 10;

Piece read_body(Cache *c, Fetch &f, vorn_response *resp, int64_t rs, int64_t re, int64_t total,
                unsigned char *&buf, int64_t buf_size) {
    const vorn_backend &in = c->inner;
    const int64_t base = block_first_byte(f.first, c->shift);
    const int64_t piece_end = re - base + 1;  // f.got when the piece is in
    double t0 = now_seconds();
    int64_t start_got = f.got;
    bool stopped = false;
    while (f.got < piece_end) {
        if (past(f.deadline)) {
            f.timed_out = true;
            stopped = true;
            break;
        }
        int64_t want = piece_end - f.got;
        if (want > kInnerRead) want = kInnerRead;
        if (f.room > 0 && want > f.room - f.got) want = f.room - f.got;
        if (want <= 0) {  // no slot reserved for more (a stream's run window)
            stopped = true;
            break;
        }
        // Straight into the slots where they are neighbours in memory for
        // the read (or for kDirectRead of it); else through the buffer,
        // one copy more but one inner read for many scattered slots.
        const int64_t i = f.got >> c->shift, off = f.got & (c->block - 1);
        int32_t span = (int32_t)((off + want + c->block - 1) >> c->shift);
        if (span > f.n - i) span = (int32_t)(f.n - i);
        const int64_t room = ((int64_t)adjacent_slots(c, f.slot + i, span) << c->shift) - off;
        if (room < want && room < kDirectRead && buf_size > 4 * c->block && !buf)
            buf = static_cast<unsigned char *>(malloc((size_t)buf_size));
        size_t n = 0;
        int rc;
        if (room < want && room < kDirectRead && buf) {
            if (want > buf_size) want = buf_size;
            rc = in.read(resp, buf, (size_t)want, &n);
            if (rc == 0 && n <= (size_t)want) to_slots(c, f, f.got, buf, (int64_t)n);
        } else {
            if (want > room) want = room;
            rc = in.read(resp, c->slots[f.slot[i]].data + off, (size_t)want, &n);
        }
        if (rc != 0 || n > (size_t)want) {
            f.broken = f.read_failed = true;
            if (rc != 0) note_read_failure(c, resp, f.read_failure);
            stopped = true;
            break;
        }
        if (n == 0) {
            f.broken = true;  // ended before its promise
            stopped = true;
            break;
        }
        f.got += (int64_t)n;
        count(c->counts.inner_bytes, n);
        note_complete(c, f, total);
        if (f.progress && !f.progress(f.arg, f)) {
            stopped = true;
            break;
        }
    }
    if (!stopped) drain(c, resp, f.deadline);
    in.close(resp);
    note_link(c, origin_key(f.url), 0, f.got - start_got, now_seconds() - t0);
    if (stopped) return Piece::kStop;
    (void)rs;
    return f.got < total && re < f.entity_length - 1 ? Piece::kMore : Piece::kDone;
}

}  // namespace

Answer fetch_blocks(Cache *c, Fetch &f) {
    const vorn_backend &in = c->inner;
    const int64_t base = block_first_byte(f.first, c->shift);
    int64_t end = block_last_byte(f.first + f.n - 1, c->shift);
    if (end > INT64_MAX - 1) end = INT64_MAX - 1;  // as the core asks: a length must fit
    if (f.expect_length > 0 && end > f.expect_length - 1) end = f.expect_length - 1;
    if (f.until > base && end > f.until - 1) end = f.until - 1;
    const int64_t total = end - base + 1;
    f.got = f.from > base ? f.from - base : 0;
    f.complete = 0;
    f.last_valid = 0;
    f.entity_length = -1;
    f.tag = 0;
    f.rc = 0;
    f.response = nullptr;
    f.timed_out = f.broken = f.read_failed = false;
    f.pieces = 0;

    unsigned char *buf = nullptr;  // allocated by the first read that needs it
    // A buffer for large inner reads into scattered slots, kept small
    // beside the budget.
    int64_t buf_size = total - f.got < kInnerRead ? total - f.got : kInnerRead;
    const int64_t buf_cap = f.read_buffer > 0 ? f.read_buffer : c->budget / 64;
    if (buf_size > buf_cap) buf_size = buf_cap;

    Answer result = Answer::kBlocks;
    for (;;) {
        const int64_t start = base + f.got;
        vorn_response *resp = nullptr;
        double t0 = now_seconds();
        int rc = 0;
        bool given = f.pieces == 0 && f.opened;
        if (given) {
            resp = f.opened;
            f.opened = nullptr;
        } else {
            if (past(f.deadline)) {
                f.timed_out = true;
                break;
            }
            vorn_request req{f.url, 0, start, end, f.headers, f.nheaders};
            count(c->counts.inner_requests, 1);
            rc = in.open(in.ctx, &req, &resp);
        }
        const bool first = f.pieces++ == 0;
        if (rc != 0 || (in.http_status(resp) / 100) != 2) {
            if (first) {
                f.rc = rc;
                f.response = resp;
                if (rc == 0) f.entity_length = in.entity_length(resp);
                result = Answer::kPass;
            } else {
                if (resp) in.close(resp);
                f.broken = f.read_failed = true;
            }
            break;
        }
        if (!given) note_link(c, origin_key(f.url), now_seconds() - t0, 0, 0);
        int64_t el = in.entity_length(resp);
        int64_t rs = in.range_start(resp), re = in.range_end(resp);
        uint64_t tag = answer_tag(c, resp);
        bool ok = keepable(in.http_status(resp), el, in.content_length(resp), rs, re, start, end);
        if (first) {
            f.entity_length = el;
            f.accept_ranges = in.accept_ranges(resp);
            f.tag = tag;
        }
        if (!ok && first) {
            in.close(resp);
            result = Answer::kUnusable;
            break;
        }
        // The first piece is judged by what the blocks came with, the later
        // ones by the first.
        if (other_version(el, tag, first ? f.expect_length : f.entity_length,
                          first ? f.expect_tag : f.tag)) {
            in.close(resp);
            result = Answer::kChanged;
            break;
        }
        if (!ok) {  // a later piece the layer cannot keep: what came so far stands
            in.close(resp);
            f.broken = f.read_failed = true;
            break;
        }
        if (first && f.progress && !f.progress(f.arg, f)) {  // told of the answer before its body
            in.close(resp);
            break;
        }
        if (read_body(c, f, resp, rs, re, total, buf, buf_size) != Piece::kMore) break;
    }
    free(buf);
    if (result == Answer::kBlocks) note_complete(c, f, total);
    return result;
}

namespace {

// What the inner transport says of resp's failure: its kind, its text
// copied into text ("" when it says none).
int inner_said(Cache *c, vorn_response *resp, char *text, size_t size) {
    const vorn_backend &in = c->inner;
    const char *t = in.err_msg ? in.err_msg(resp) : nullptr;
    snprintf(text, size, "%s", t ? t : "");
    return in.xport ? in.xport(resp) : 0;
}

}  // namespace

void note_read_failure(Cache *c, vorn_response *resp, ReadFailure &out) {
    out.kind = inner_said(c, resp, out.text, sizeof out.text);
}

void note_refusal(Cache *c, int rc, vorn_response *resp, Refusal &out) {
    const vorn_backend &in = c->inner;
    out = Refusal{};
    out.set = true;
    out.rc = rc;
    out.entity_length = -1;
    if (!resp) return;
    if (rc != 0) {
        out.kind = inner_said(c, resp, out.text, sizeof out.text);
    } else {
        out.status = in.http_status(resp);
        out.entity_length = in.entity_length(resp);
    }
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
