/* AWS Signature Version 4: the signer and s3:// names (see sigv4.h). */
#include "sigv4.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

/* A growing text; once an allocation fails it stays failed. */
struct text {
    // Stays NULL until the first add, even an empty one, so readers of a text that may never have
    // been added to pass `p ? p : ""`.
    char *p = nullptr;
    size_t len = 0, cap = 0;
    // Later adds do nothing once this is set, so a long run of adds needs just one check at its
    // end.
    bool failed = false;
};

void add(text *t, const char *s, size_t n) {
    if (t->failed) return;
    // The extra byte is for the NUL written after each add, which lets p be read as a C string at
    // any time after the first one.
    if (t->len + n + 1 > t->cap) {
        // Doubling from 256 until the new length fits: with len 250, cap 256 and 300 bytes to add,
        // 551 are needed, so cap goes 512, then 1024.
        size_t cap = t->cap ? t->cap * 2 : 256;
        while (cap < t->len + n + 1) cap *= 2;
        char *p = static_cast<char *>(realloc(t->p, cap));
        if (!p) {
            // A failed realloc leaves the old block in place, so p is still owned here and take()
            // or the caller frees it.
            t->failed = true;
            return;
        }
        t->p = p;
        t->cap = cap;
    }
    memcpy(t->p + t->len, s, n);
    t->len += n;
    t->p[t->len] = '\0';
}
void add(text *t, const char *s) { add(t, s, strlen(s)); }
void add(text *t, char c) { add(t, &c, 1); }

// Zeroes a string up to its NUL before it is freed. The writes go through a volatile pointer
// because a compiler may otherwise drop stores to memory that is about to be freed. NULL is
// accepted, so cleanup code can call it on fields that were never filled.
void wipe(char *s) {
    if (!s) return;
    volatile char *p = s;
    while (*p) *p++ = 0;
}

/* The text, handed over (malloc'd), or NULL after a failure. */
char *take(text *t) {
    if (t->failed) {
        wipe(t->p);
        free(t->p);
        return nullptr;
    }
    // A text nothing was added to becomes an allocated "", so NULL from take() means failure and
    // not emptiness.
    if (!t->p) add(t, "", 0);
    return t->failed ? nullptr : t->p;
}

inline bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
inline bool space(char c) { return c == ' ' || c == '\t'; }

// Returns -1 for a byte that is no hex digit, which add_decoded uses to tell a real escape from a
// stray '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* s[0..n) percent-encoded: every byte but the unreserved ones (and '/'
 * when keep_slash) as %XX in upper case. */
void add_encoded(text *t, const char *s, size_t n, bool keep_slash) {
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (unreserved(c) || (keep_slash && c == '/')) {
            add(t, char(c));
        } else {
            // The high four bits pick the first digit and the low four the second: a space, 0x20,
            // becomes "%20".
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            add(t, e, 3);
        }
    }
}

/* s[0..n) with its %XX escapes decoded ('+' is left as it is: S3 reads it
 * as a plus sign in a query too). */
void add_decoded(text *t, const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Both digits must lie inside s[0..n), so "%4" at the end is no escape. The second digit
        // is looked at only when the first one was good, and a broken escape falls through and is
        // copied byte for byte.
        const int h = s[i] == '%' && i + 2 < n ? hex_value(s[i + 1]) : -1;
        const int l = h >= 0 ? hex_value(s[i + 2]) : -1;
        if (l >= 0) {
            add(t, char(h * 16 + l));
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            add(t, s[i]);
        }
    }
}

// out needs 2 * n + 1 bytes: a 32-byte digest fills the 65-byte buffers used below.
void hex_of(const unsigned char *d, size_t n, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[2 * n] = '\0';
}

// HMAC-SHA256 of a NUL-terminated message. The result is 32 bytes, so it can serve directly as the
// key of the next step when the signing key is derived.
bool hmac(const unsigned char *key, size_t klen, const char *msg, unsigned char out[32]) {
    unsigned int n = 0;
    return HMAC(EVP_sha256(), key, int(klen), reinterpret_cast<const unsigned char *>(msg),
                strlen(msg), out, &n) != nullptr &&
           n == 32;
}

/* One query pair in canonical form, for sorting. */
struct pair {
    char *text; /* "name=value", both encoded the canonical way */
};

int by_text(const void *a, const void *b) {
    /* Sorting "name=value" by name first: '=' sorts before every byte a
     * canonical name may hold, so whole texts compare as (name, value). */
    return strcmp(static_cast<const pair *>(a)->text, static_cast<const pair *>(b)->text);
}

/* The canonical query of q (without '?'; NULL = none). */
bool canonical_query(text *out, const char *q) {
    if (!q || !q[0]) return true;
    size_t n = 1;
    // One more than the number of '&' is an upper bound on the pairs. Empty pieces are skipped
    // later, so "b=2&&a" allocates three slots, fills two and comes out as "a=&b=2".
    for (const char *p = q; *p; ++p) n += *p == '&';
    pair *pairs = static_cast<pair *>(calloc(n, sizeof(pair)));
    if (!pairs) return false;
    size_t k = 0;
    bool ok = true;
    for (const char *p = q; ok;) {
        const char *amp = strchr(p, '&');
        const char *end = amp ? amp : p + strlen(p);
        if (end > p) {
            // The first '=' ends the name, and later ones belong to the value: "a=b=c" gives the
            // value "b=c", written as "b%3Dc".
            const char *eq = static_cast<const char *>(memchr(p, '=', size_t(end - p)));
            const char *name_end = eq ? eq : end;
            text raw, t;
            // Decoding before encoding brings different spellings of one byte to a single form:
            // "%7e" and "~" both end as "~", and "%2f" becomes "%2F".
            add_decoded(&raw, p, size_t(name_end - p));
            add_encoded(&t, raw.p ? raw.p : "", raw.len, false);
            // Added even when the pair had no '=', so a bare "acl" is signed as "acl=".
            add(&t, '=');
            free(raw.p);
            raw = text();
            if (eq) add_decoded(&raw, eq + 1, size_t(end - eq - 1));
            add_encoded(&t, raw.p ? raw.p : "", raw.len, false);
            free(raw.p);
            ok = !raw.failed && (pairs[k].text = take(&t)) != nullptr;
            // Counts only slots that hold a text, which is what the sort and the freeing loop
            // below rely on.
            k += ok;
        }
        if (!amp) break;
        p = amp + 1;
    }
    if (ok) {
        qsort(pairs, k, sizeof(pair), by_text);
        for (size_t i = 0; i < k; ++i) {
            if (i) add(out, '&');
            add(out, pairs[i].text);
        }
    }
    for (size_t i = 0; i < k; ++i) free(pairs[i].text);
    free(pairs);
    return ok;
}

/* A header to sign: its name in lower case and its value trimmed, runs of
 * blanks made one space. */
struct header {
    char *name;
    char *value;
};

int by_name(const void *a, const void *b) {
    return strcmp(static_cast<const header *>(a)->name, static_cast<const header *>(b)->name);
}

// Appends one entry to h, which must have room for it. The blanks around the value are cut, and
// both strings are newly allocated and owned by the entry.
bool add_header(header *h, size_t *n, const char *name, size_t nlen, const char *v, size_t vlen) {
    text tn, tv;
    for (size_t i = 0; i < nlen; ++i) add(&tn, lower(name[i]));
    while (vlen > 0 && space(*v)) ++v, --vlen;
    while (vlen > 0 && space(v[vlen - 1])) --vlen;
    for (size_t i = 0; i < vlen; ++i) {
        // The first blank of a run is written as a space and the rest are skipped, so "a \t b"
        // becomes "a b".
        if (space(v[i]) && i > 0 && space(v[i - 1])) continue;
        add(&tv, space(v[i]) ? ' ' : v[i]);
    }
    h[*n].name = take(&tn);
    h[*n].value = take(&tv);
    // *n is not raised on failure, so the caller's cleanup, which stops at *n, does not touch this
    // half-made entry; its strings are freed here instead.
    if (!h[*n].name || !h[*n].value) {
        free(h[*n].name);
        wipe(h[*n].value);
        free(h[*n].value);
        return false;
    }
    ++*n;
    return true;
}

/* Whether a caller's line is one to sign: "x-amz-NAME: value", with a
 * value (a line "Name:" only removes a header). */
bool amz_line(const char *line, size_t *nlen, const char **v) {
    if (strncasecmp(line, "x-amz-", 6) != 0) return false;
    const char *colon = strchr(line, ':');
    if (!colon) return false;
    const char *p = colon + 1;
    while (space(*p)) ++p;
    // nlen and v are set only when the answer is true. nlen leaves out blanks before the colon,
    // while v still starts with the blanks after it, which add_header trims.
    if (!*p) return false;
    *nlen = size_t(colon - line);
    while (*nlen > 0 && space(line[*nlen - 1])) --*nlen;
    *v = colon + 1;
    return true;
}

bool caller_sends_token(const struct curl_slist *lines) {
    for (const struct curl_slist *l = lines; l; l = l->next) {
        size_t nlen;
        const char *v;
        // 20 is the length of the whole name, so a longer name that merely begins with it does not
        // count.
        if (amz_line(l->data, &nlen, &v) && nlen == 20 &&
            strncasecmp(l->data, "x-amz-security-token", 20) == 0)
            return true;
    }
    return false;
}

/* The Host value libcurl would send for u, in lower case: the host, and the
 * port when it is not the scheme's default. */
bool host_value(CURLU *u, text *out) {
    char *host = nullptr, *port = nullptr;
    bool ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (ok) {
        for (const char *p = host; *p; ++p) add(out, lower(*p));
        // With this flag libcurl reports an error for a default port, and then nothing is added:
        // https with port 443 gives just the host, while port 8443 gives "host:8443".
        if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK) {
            add(out, ':');
            add(out, port);
        }
    }
    curl_free(host);
    curl_free(port);
    return ok && !out->failed;
}

const char *or_default(const char *s, const char *d) { return s && s[0] ? s : d; }

}  // namespace

// The copy is malloc'd and the caller frees it. NULL comes back both for a NULL input and when
// memory runs out.
char *vcurl_copy_text(const char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

vcurl_sigv4_keys *vcurl_sigv4_copy(const vorn_curl_sigv4 *in) {
    vcurl_sigv4_keys *k = static_cast<vcurl_sigv4_keys *>(calloc(1, sizeof *k));
    if (!k) return nullptr;
    bool ok = true;
    // An empty string is kept as NULL, the same as one not given, so later code tests only the
    // pointer. After one failed copy the remaining ones are skipped.
    auto keep = [&ok](char **dst, const char *s) {
        if (s && s[0]) ok = ok && (*dst = vcurl_copy_text(s)) != nullptr;
    };
    keep(&k->access_key_id, in->access_key_id);
    keep(&k->secret_key, in->secret_key);
    keep(&k->session_token, in->session_token);
    keep(&k->region, or_default(in->region, VCURL_SIGV4_REGION));
    keep(&k->service, or_default(in->service, VCURL_SIGV4_SERVICE));
    keep(&k->endpoint, in->endpoint);
    k->path_style = in->path_style ? 1 : 0;
    // The struct came from calloc, so fields not reached are NULL and the ordinary free handles a
    // half-filled copy.
    if (!ok) {
        vcurl_sigv4_free(k);
        return nullptr;
    }
    return k;
}

void vcurl_sigv4_free(vcurl_sigv4_keys *k) {
    if (!k) return;
    char *all[] = {k->access_key_id, k->secret_key, k->session_token,
                   k->region,        k->service,    k->endpoint};
    for (char *s : all) {
        wipe(s);
        free(s);
    }
    free(k);
}

// The session token is optional; the id and the secret key are not.
int vcurl_sigv4_usable(const vcurl_sigv4_keys *k) {
    return k && k->access_key_id && k->secret_key ? 1 : 0;
}

void vcurl_sigv4_signed_free(vcurl_sigv4_signed *s) {
    char *all[] = {s->canonical, s->to_sign, s->authorization, s->amz_date, s->host, s->token};
    for (char *p : all) {
        wipe(p);
        free(p);
    }
    // Leaves all pointers NULL, so freeing the same struct again does no harm.
    memset(s, 0, sizeof *s);
}

// Signs one request as of the time `when`. On 0 the strings in out belong to the caller, to be
// released with vcurl_sigv4_signed_free; on -1 they are all NULL. The payload hash is a fixed
// constant, so the signature covers a request without a body.
int vcurl_sigv4_sign(const vcurl_sigv4_keys *k, const char *method, const char *url,
                     const struct curl_slist *lines, time_t when, vcurl_sigv4_signed *out) {
    memset(out, 0, sizeof *out);
    if (!vcurl_sigv4_usable(k)) return -1;
    struct tm tm;
    char date_time[20], date[9];
    // The time is in UTC, as in "20240131T120000Z", which is 16 characters. A year that does not
    // take four digits gives another length and is refused.
    if (!gmtime_r(&when, &tm) || strftime(date_time, sizeof date_time, "%Y%m%dT%H%M%SZ", &tm) != 16)
        return -1;
    memcpy(date, date_time, 8);
    date[8] = '\0';
    const bool s3 = strcmp(k->service, "s3") == 0;
    // A token line of the caller's wins: adding ours as well would sign the two values joined by a
    // comma.
    const char *token = k->session_token && !caller_sends_token(lines) ? k->session_token : nullptr;

    CURLU *u = curl_url();
    if (!u) return -1;
    char *path = nullptr, *query = nullptr;
    text host, cr;
    bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && host_value(u, &host);
    // A URL without a query makes this call fail, which is no error here: the query is then signed
    // as empty.
    if (ok && curl_url_get(u, CURLUPART_QUERY, &query, 0) != CURLUE_OK) query = nullptr;

    /* The headers signed: ours and the caller's x-amz-* lines. */
    size_t nlines = 0;
    for (const struct curl_slist *l = lines; l; l = l->next) ++nlines;
    // Room for the four headers added below, the token being the fourth, and for each of the
    // caller's lines should all of them qualify.
    header *hs = static_cast<header *>(calloc(nlines + 4, sizeof(header)));
    size_t nh = 0;
    ok = ok && hs && add_header(hs, &nh, "host", 4, host.p, host.len) &&
         add_header(hs, &nh, "x-amz-content-sha256", 20, VCURL_SIGV4_EMPTY_PAYLOAD,
                    strlen(VCURL_SIGV4_EMPTY_PAYLOAD)) &&
         add_header(hs, &nh, "x-amz-date", 10, date_time, 16) &&
         (!token || add_header(hs, &nh, "x-amz-security-token", 20, token, strlen(token)));
    for (const struct curl_slist *l = lines; ok && l; l = l->next) {
        size_t nlen;
        const char *v;
        if (amz_line(l->data, &nlen, &v)) ok = add_header(hs, &nh, l->data, nlen, v, strlen(v));
    }

    if (ok) {
        // The names must be in order for the signature, and sorting also brings equal names
        // together, which the joining loop below depends on.
        qsort(hs, nh, sizeof(header), by_name);
        add(&cr, method);
        add(&cr, '\n');
        const char *p = path && path[0] ? path : "/";
        // For S3 the path is signed just as it stands in the URL. For other services it is encoded
        // once more, so "%20" is signed as "%2520".
        if (s3)
            add(&cr, p);
        else
            add_encoded(&cr, p, strlen(p), true);
        add(&cr, '\n');
        ok = canonical_query(&cr, query);
        add(&cr, '\n');
    }
    text names;
    // Builds the header lines and the list of their names side by side. A new name ends the line
    // before it and goes into both; a repeated one adds only its value, so two "x-amz-meta-a"
    // headers give "x-amz-meta-a:1,2" and one entry in names.
    for (size_t i = 0; ok && i < nh; ++i) {
        /* One line per name, repeated names' values joined by commas. */
        if (i > 0 && strcmp(hs[i].name, hs[i - 1].name) == 0) {
            add(&cr, ',');
        } else {
            if (i > 0) {
                add(&cr, '\n');
                add(&names, ';');
            }
            add(&cr, hs[i].name);
            add(&cr, ':');
            add(&names, hs[i].name);
        }
        add(&cr, hs[i].value);
    }
    if (ok) {
        // The first newline ends the last header line and the second makes the empty line that
        // separates the headers from the names.
        add(&cr, "\n\n");
        add(&cr, names.p ? names.p : "");
        add(&cr, '\n');
        add(&cr, VCURL_SIGV4_EMPTY_PAYLOAD);
    }
    for (size_t i = 0; hs && i < nh; ++i) {
        free(hs[i].name);
        wipe(hs[i].value);
        free(hs[i].value);
    }
    free(hs);
    curl_free(path);
    curl_free(query);
    curl_url_cleanup(u);
    // The adds above were not checked one by one; the failed flags tell here whether any ran out
    // of memory.
    ok = ok && !cr.failed && !names.failed;

    text scope, sts, auth;
    unsigned char digest[32], key[32];
    char hex[65];
    if (ok) {
        // The scope has the form "20240131/us-east-1/s3/aws4_request". It goes into the text to
        // sign and into the Authorization line, and the two must agree.
        add(&scope, date);
        add(&scope, '/');
        add(&scope, k->region);
        add(&scope, '/');
        add(&scope, k->service);
        add(&scope, "/aws4_request");
        SHA256(reinterpret_cast<const unsigned char *>(cr.p), cr.len, digest);
        hex_of(digest, 32, hex);
        add(&sts, "AWS4-HMAC-SHA256\n");
        add(&sts, date_time);
        add(&sts, '\n');
        add(&sts, scope.p ? scope.p : "");
        add(&sts, '\n');
        add(&sts, hex);
        text secret;
        add(&secret, "AWS4");
        add(&secret, k->secret_key);
        unsigned char other[32];
        // The signing key is a chain: "AWS4" plus the secret keys the date, that result keys the
        // region, then the service, then "aws4_request", and the last key signs sts. key and other
        // take turns so that no step writes over the key it is reading. The failed flags come
        // first because the pointers are used right after.
        ok = !secret.failed && !scope.failed && !sts.failed &&
             hmac(reinterpret_cast<unsigned char *>(secret.p), secret.len, date, key) &&
             hmac(key, 32, k->region, other) && hmac(other, 32, k->service, key) &&
             hmac(key, 32, "aws4_request", other) && hmac(other, 32, sts.p, digest);
        wipe(secret.p);
        free(secret.p);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(other, sizeof other);
    }
    if (ok) {
        // digest held the hash of the canonical request, already copied into sts as hex; it now
        // holds the signature.
        hex_of(digest, 32, hex);
        add(&auth, "AWS4-HMAC-SHA256 Credential=");
        add(&auth, k->access_key_id);
        add(&auth, '/');
        add(&auth, scope.p);
        add(&auth, ", SignedHeaders=");
        add(&auth, names.p);
        add(&auth, ", Signature=");
        add(&auth, hex);
    }
    free(scope.p);
    free(names.p);
    // Each text is either handed to out or freed here, so no buffer is left behind or freed twice.
    // take() can still fail, which the check below catches.
    out->canonical = ok ? take(&cr) : (free(cr.p), nullptr);
    out->to_sign = ok ? take(&sts) : (free(sts.p), nullptr);
    out->authorization = ok ? take(&auth) : (free(auth.p), nullptr);
    out->amz_date = ok ? vcurl_copy_text(date_time) : nullptr;
    out->host = ok ? take(&host) : (free(host.p), nullptr);
    // Set only when the signer added the token itself, so vcurl_sigv4_lines sends a token line
    // exactly when one of ours was signed.
    out->token = ok && token ? vcurl_copy_text(token) : nullptr;
    if (!out->canonical || !out->to_sign || !out->authorization || !out->amz_date || !out->host ||
        (token && !out->token)) {
        vcurl_sigv4_signed_free(out);
        return -1;
    }
    return 0;
}

// Makes a new list of the caller's lines followed by the signature's own, and leaves the caller's
// list as it was. *out is NULL on failure; otherwise the caller owns the list, whose lines hold
// credentials.
int vcurl_sigv4_lines(const vcurl_sigv4_keys *k, const char *method, const char *url,
                      const struct curl_slist *lines, time_t when, struct curl_slist **out) {
    *out = nullptr;
    vcurl_sigv4_signed s;
    if (vcurl_sigv4_sign(k, method, url, lines, when, &s) != 0) return -1;
    struct curl_slist *list = nullptr;
    bool ok = true;
    auto append = [&list, &ok](const char *name, const char *value) {
        if (!ok) return;
        text t;
        add(&t, name);
        if (value) {
            add(&t, ": ");
            add(&t, value);
        }
        char *line = take(&t);
        // curl_slist_append copies the string, so the line can be wiped and freed at once. When it
        // fails the list built so far is still intact, and is released at the end.
        struct curl_slist *l = line ? curl_slist_append(list, line) : nullptr;
        wipe(line);
        free(line);
        if (l)
            list = l;
        else
            ok = false;
    };
    for (const struct curl_slist *l = lines; l; l = l->next) append(l->data, nullptr);
    // Host is sent explicitly so that it is the very value that was signed.
    append("Host", s.host);
    append("x-amz-date", s.amz_date);
    append("x-amz-content-sha256", VCURL_SIGV4_EMPTY_PAYLOAD);
    if (s.token) append("x-amz-security-token", s.token);
    append("Authorization", s.authorization);
    vcurl_sigv4_signed_free(&s);
    if (!ok) {
        // The lines may hold the session token and the signature, so they are wiped before the
        // list is freed.
        for (struct curl_slist *l = list; l; l = l->next) wipe(l->data);
        curl_slist_free_all(list);
        return -1;
    }
    *out = list;
    return 0;
}

char *vcurl_s3_url(const vcurl_sigv4_keys *k, const char *url) {
    if (strncasecmp(url, "s3://", 5) != 0) return vcurl_copy_text(url);
    const char *bucket = url + 5;
    const char *slash = strchr(bucket, '/');
    const size_t blen = slash ? size_t(slash - bucket) : strlen(bucket);
    if (blen == 0) return nullptr;
    const char *key = slash ? slash + 1 : "";

    text t, ep;
    if (k->endpoint) {
        add(&ep, k->endpoint);
    } else {
        add(&ep, "https://s3.");
        add(&ep, k->region ? k->region : VCURL_SIGV4_REGION);
        add(&ep, ".amazonaws.com");
    }
    if (ep.failed) return nullptr;
    while (ep.len > 0 && ep.p[ep.len - 1] == '/') ep.p[--ep.len] = '\0';
    const char *sep = strstr(ep.p, "://");
    // An endpoint without "://" gives no place to put the bucket in front of the host, so it is
    // treated as path style.
    if (k->path_style || !sep) {
        add(&t, ep.p);
        add(&t, '/');
        add_encoded(&t, bucket, blen, false);
    } else {
        /* BUCKET as the host's first label, before any path of the endpoint. */
        add(&t, ep.p, size_t(sep + 3 - ep.p));
        add_encoded(&t, bucket, blen, false);
        add(&t, '.');
        add(&t, sep + 3);
    }
    free(ep.p);
    add(&t, '/');
    // The key is taken literally: its slashes stay, but '?' becomes "%3F" and '%' becomes "%25",
    // so no part of it can turn into a query or an escape.
    add_encoded(&t, key, strlen(key), true);
    return take(&t);
}

void vcurl_sigv4_key_shown(const char *id, char *out, size_t cap) {
    if (!cap) return;
    const size_t n = id ? strlen(id) : 0;
    // An id of eight characters or more shows its first four, as in "ABCDxxxxx"; a shorter or
    // missing one shows only "xxxxx", since four characters would be too much of it.
    snprintf(out, cap, "%.*sxxxxx", n >= 8 ? 4 : 0, n >= 8 ? id : "");
}
