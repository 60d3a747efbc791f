/*
 * What the context remembers of each resource it fetched: the validator and
 * entity length of the first answer, so that a later answer from another
 * version of the resource is caught before any of its bytes reach a read.
 *
 * A resource is named by its URL and the caller's header lines (another
 * Authorization may well see another resource), kept as two hashes and a
 * length, never as text: both may carry credentials or signed tokens.
 *
 * The table keeps the kMaxKept resources used last (every request counts
 * as a use), and every resource a response is open on whatever their
 * number: a response pins its entry from its first answer to its close, so
 * an open handle is never left without its validator. Every access is
 * under ctx->state_lock, held for a look-up or an update, never across a
 * request.
 */
#include "curl_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vcurl {
namespace {

/* Two independent 64-bit hashes (FNV-1a, and a multiply-rotate one with a
 * final mix) over the URL and each header line, each ended by a NUL so no
 * two different lists hash alike by their joins: a false match needs both
 * to collide at the same length. */
struct hasher {
    uint64_t a = 0xcbf29ce484222325ULL, b = 0x243f6a8885a308d3ULL;
    uint32_t n = 0;
    void add(const char *s) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s);; ++p, ++n) {
            a = (a ^ *p) * 0x100000001b3ULL;
            b = ((b ^ *p) * 0x9e3779b97f4a7c15ULL);
            b = (b << 31) | (b >> 33);
            if (!*p) break;
        }
    }
    resource_key key() const {
        uint64_t m = b;
        m ^= m >> 33;
        m *= 0xff51afd7ed558ccdULL;
        m ^= m >> 33;
        resource_key k;
        k.h[0] = a;
        k.h[1] = m;
        k.len = n;
        return k;
    }
};

bool same_key(const seen_entry &s, const resource_key &k) {
    return s.key.h[0] == k.h[0] && s.key.h[1] == k.h[1] && s.key.len == k.len;
}

seen_entry *find(context *c, const resource_key &k) {
    for (int32_t i = 0; i < c->nseen; ++i)
        if (same_key(c->seen[i], k)) return &c->seen[i];
    return NULL;
}

/* A free entry, the least recently used one not pinned (once kMaxKept are
 * kept), or a new one past the bound while every entry is pinned; NULL when
 * memory runs out. */
seen_entry *make_room(context *c) {
    seen_entry *s = NULL;
    if (c->nseen >= kMaxKept) {
        for (int32_t i = 0; i < c->nseen; ++i)
            if (c->seen[i].pins == 0 && (!s || c->seen[i].used < s->used)) s = &c->seen[i];
    }
    if (!s) {
        if (c->nseen == c->seen_cap) {
            const int32_t cap = c->seen_cap ? c->seen_cap * 2 : 16;
            void *p = realloc(c->seen, size_t(cap) * sizeof(seen_entry));
            if (!p) return NULL;
            c->seen = static_cast<seen_entry *>(p);
            c->seen_cap = cap;
        }
        s = &c->seen[c->nseen++];
    }
    memset(s, 0, sizeof *s);
    s->entity_length = -1;
    return s;
}

void copy_text(char *dst, size_t cap, const char *src) {
    size_t n = strlen(src);
    if (n >= cap) n = 0; /* never a cut validator */
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool judged_status(int status) { return (status >= 200 && status <= 299) || status == 416; }

}  // namespace

resource_key key_of(const char *url, const char *const *lines, int32_t nlines) {
    hasher h;
    h.add(url);
    for (int32_t i = 0; lines && i < nlines; ++i)
        if (lines[i]) h.add(lines[i]);
    return h.key();
}

int seen_differs(const seen_entry *seen, const answer_head *h) {
    if (seen->etag[0]) {
        if (h->etag[0] && strcmp(seen->etag, h->etag) != 0) return 1;
    } else if (seen->last_modified[0] && h->last_modified[0] &&
               strcmp(seen->last_modified, h->last_modified) != 0) {
        return 1;
    }
    int64_t el = entity_length(h);
    return seen->entity_length >= 0 && el >= 0 && el != seen->entity_length;
}

int seen_lookup(context *c, const resource_key &k, seen_entry *out) {
    pthread_mutex_lock(&c->state_lock);
    seen_entry *s = find(c, k);
    if (s) {
        s->used = ++c->clock;
        *out = *s;
    }
    pthread_mutex_unlock(&c->state_lock);
    return s ? 0 : -1;
}

int seen_check(context *c, const resource_key &k, const answer_head *h, int sent_condition,
               int32_t *pinned) {
    if (h->status == 412) return sent_condition ? 1 : 0;
    if (!judged_status(h->status)) return 0;
    const int64_t el = entity_length(h);
    int changed = 0;
    pthread_mutex_lock(&c->state_lock);
    seen_entry *s = find(c, k);
    if (s) {
        changed = seen_differs(s, h);
    } else if (h->etag[0] || h->last_modified[0] || el >= 0) {
        s = make_room(c);
        if (s) s->key = k;
    }
    if (s && !changed) {
        /* The same version: fill in what earlier answers did not say (a
         * probe without a length, say), so later answers are held to it. */
        s->used = ++c->clock;
        if (!s->etag[0] && !s->last_modified[0] && h->etag[0])
            copy_text(s->etag, sizeof s->etag, h->etag);
        if (!s->last_modified[0] && h->last_modified[0])
            copy_text(s->last_modified, sizeof s->last_modified, h->last_modified);
        if (s->entity_length < 0) s->entity_length = el;
        if (!*pinned) {
            s->pins++;
            *pinned = 1;
        }
    }
    pthread_mutex_unlock(&c->state_lock);
    return changed;
}

void seen_unpin(context *c, const resource_key &k) {
    pthread_mutex_lock(&c->state_lock);
    seen_entry *s = find(c, k);
    if (s && s->pins > 0) s->pins--;
    pthread_mutex_unlock(&c->state_lock);
}

}  // namespace vcurl
