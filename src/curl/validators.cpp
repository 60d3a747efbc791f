/*
 * What the context remembers of each URL it fetched: the validator and
 * entity length of the first answer, so that a later answer from another
 * version of the resource is caught before any of its bytes reach a read.
 *
 * The table is small and fixed (VCURL_VALIDATORS_MAX entries); when it is
 * full, the entry looked up least recently makes room. URLs are kept as
 * hashes only, and nothing of the caller's request headers is kept at all.
 * Every access is under ctx->state_lock, held for a look-up or an update,
 * never across a request.
 */
#include "curl_internal.h"

#include <string.h>

namespace {

struct url_key {
    uint64_t h[2];
    uint32_t len;
};

/* Two independent 64-bit hashes (FNV-1a, and a multiply-rotate one with a
 * final mix): a false match needs both to collide at the same length. */
url_key key_of(const char *url) {
    url_key k;
    uint64_t a = 0xcbf29ce484222325ULL, b = 0x243f6a8885a308d3ULL;
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; ++p, ++n) {
        a = (a ^ *p) * 0x100000001b3ULL;
        b = ((b ^ *p) * 0x9e3779b97f4a7c15ULL);
        b = (b << 31) | (b >> 33);
    }
    b ^= b >> 33;
    b *= 0xff51afd7ed558ccdULL;
    b ^= b >> 33;
    k.h[0] = a;
    k.h[1] = b;
    k.len = uint32_t(n);
    return k;
}

vcurl_seen *find(vcurl_ctx *c, const url_key &k) {
    for (int32_t i = 0; i < c->nseen; ++i) {
        vcurl_seen *s = &c->seen[i];
        if (s->key[0] == k.h[0] && s->key[1] == k.h[1] && s->key_len == k.len) return s;
    }
    return NULL;
}

/* A free entry, or the least recently used one, emptied. */
vcurl_seen *make_room(vcurl_ctx *c) {
    vcurl_seen *s;
    if (c->nseen < VCURL_VALIDATORS_MAX) {
        s = &c->seen[c->nseen++];
    } else {
        s = &c->seen[0];
        for (int32_t i = 1; i < c->nseen; ++i)
            if (c->seen[i].used < s->used) s = &c->seen[i];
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

int vcurl_seen_differs(const vcurl_seen *seen, const vcurl_head *h) {
    if (seen->etag[0]) {
        if (h->etag[0] && strcmp(seen->etag, h->etag) != 0) return 1;
    } else if (seen->last_modified[0] && h->last_modified[0] &&
               strcmp(seen->last_modified, h->last_modified) != 0) {
        return 1;
    }
    int64_t el = vcurl_entity_length(h);
    return seen->entity_length >= 0 && el >= 0 && el != seen->entity_length;
}

int vcurl_seen_lookup(vcurl_ctx *c, const char *url, vcurl_seen *out) {
    const url_key k = key_of(url);
    pthread_mutex_lock(&c->state_lock);
    vcurl_seen *s = find(c, k);
    if (s) {
        s->used = ++c->clock;
        *out = *s;
    }
    pthread_mutex_unlock(&c->state_lock);
    return s ? 0 : -1;
}

int vcurl_seen_check(vcurl_ctx *c, const char *url, const vcurl_head *h, int sent_condition) {
    if (h->status == 412) return sent_condition ? 1 : 0;
    if (!judged_status(h->status)) return 0;
    const int64_t el = vcurl_entity_length(h);
    const url_key k = key_of(url);
    int changed = 0;
    pthread_mutex_lock(&c->state_lock);
    vcurl_seen *s = find(c, k);
    if (s) {
        changed = vcurl_seen_differs(s, h);
    } else if (h->etag[0] || h->last_modified[0] || el >= 0) {
        s = make_room(c);
        s->key[0] = k.h[0];
        s->key[1] = k.h[1];
        s->key_len = k.len;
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
    }
    pthread_mutex_unlock(&c->state_lock);
    return changed;
}
