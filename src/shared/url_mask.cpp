/* Secrets in URLs and texts replaced by "xxxxx"; the rules are in url_mask.h. */
#include "url_mask.h"

#include <string.h>

namespace {

const char kMask[] = "xxxxx";

/* Names of query parameters whose values are credentials, lower case. */
const char *const kSecretNames[] = {
    "x-amz-signature",
    "x-amz-credential",
    "x-amz-security-token",
    "x-goog-signature",
    "x-goog-credential",
    "sig",
    "signature",
    "policy",
    "key-pair-id",
    "token",
    "access_token",
    "api_key",
    "apikey",
    "api-key",
    "key",
    "password",
    "passwd",
    "secret",
    "client_secret",
    "refresh_token",
    "id_token",
    "auth_token",
    "session_token",
    "awsaccesskeyid",
    "auth",
    "code",
    "jwt",
    "session",
    "sig[]",
    "credential",
};

/* Header lines whose whole value is a credential, lower case with the colon. */
const char *const kSecretHeaders[] = {
    "authorization:",
    "proxy-authorization:",
    "x-amz-security-token:",
};

/* Endings that make any name a credential's ("upload_token",
 * "x-ms-signature"), lower case. */
const char *const kSecretEndings[] = {"_token", "_key", "_secret", "-signature"};

/* Names longer than this are compared by their ending only. */
constexpr size_t kNameMax = 64;
constexpr size_t kEndingMax = 16;

/* The output: bytes beyond cap - 1 are counted, not written. */
struct Sink {
    char *out;
    size_t cap;
    size_t len;
};

void put(Sink *s, const char *p, size_t n) {
    if (s->cap > 0 && s->len < s->cap - 1) {
        size_t room = s->cap - 1 - s->len;
        memcpy(s->out + s->len, p, n < room ? n : room);
    }
    s->len += n;
}

size_t finish(Sink *s) {
    if (s->cap > 0) s->out[s->len < s->cap - 1 ? s->len : s->cap - 1] = '\0';
    return s->len;
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
/* Bytes a parameter name is made of (with its percent-escapes and the
 * brackets of an array parameter, "sig[]"). */
bool is_name_char(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '%' || c == '[' ||
           c == ']';
}
/* Where a URL in a text ends. */
bool is_space_or_control(unsigned char c) { return c <= ' ' || c == 0x7f; }
/* Where a parameter's value ends. */
bool ends_value(unsigned char c) {
    return is_space_or_control(c) || c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' ||
           c == '>';
}

int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(const char *s, size_t n, const char *ending) {
    size_t e = strlen(ending);
    return n >= e && memcmp(s + n - e, ending, e) == 0;
}

/* A decoded, lower-case name: a credential's when listed or when it ends
 * like one. long_name: only its last kEndingMax bytes are in tail. */
bool is_secret_name(const char *name, size_t n, const char *tail, size_t tail_n, bool long_name) {
    if (!long_name)
        for (const char *s : kSecretNames)
            if (strlen(s) == n && memcmp(name, s, n) == 0) return true;
    for (const char *e : kSecretEndings)
        if (ends_with(tail, tail_n, e)) return true;
    return false;
}

/*
 * When p starts a credential name followed by '=', returns the length of
 * the name; else 0. Escapes like %2D are decoded and letters folded before
 * the comparison.
 */
size_t secret_name_at(const char *p) {
    char name[kNameMax];
    char tail[kEndingMax]; /* the last bytes of the name, for its ending */
    size_t n = 0, tail_n = 0, i = 0;
    while (is_name_char((unsigned char)p[i])) {
        unsigned char c = (unsigned char)p[i];
        if (c == '%' && hex_value((unsigned char)p[i + 1]) >= 0 &&
            hex_value((unsigned char)p[i + 2]) >= 0) {
            c = (unsigned char)(hex_value((unsigned char)p[i + 1]) * 16 +
                                hex_value((unsigned char)p[i + 2]));
            i += 3;
        } else {
            i++;
        }
        const char folded = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (n < kNameMax) name[n] = folded;
        n++;
        if (tail_n == kEndingMax) {
            memmove(tail, tail + 1, kEndingMax - 1);
            tail_n--;
        }
        tail[tail_n++] = folded;
    }
    if (p[i] != '=' || n == 0) return 0;
    return is_secret_name(name, n, tail, tail_n, n > kNameMax) ? i : 0;
}

/* When p starts one of the credential header names and its colon, returns
 * the length up to the value (blanks after the colon included); else 0. */
size_t secret_header_at(const char *p) {
    for (const char *h : kSecretHeaders) {
        size_t n = 0;
        while (h[n] && p[n] && (p[n] >= 'A' && p[n] <= 'Z' ? p[n] - 'A' + 'a' : p[n]) == h[n]) n++;
        if (h[n]) continue;
        while (p[n] == ' ' || p[n] == '\t') n++;
        return n;
    }
    return 0;
}

/*
 * The password of a URL whose authority starts at auth and which ends at
 * end: [*from, *to) when there is a non-empty one.
 */
bool find_password(const char *auth, const char *end, const char **from, const char **to) {
    const char *colon = NULL;
    for (const char *p = auth; p < end && *p != '/' && *p != '?' && *p != '#'; p++)
        if (*p == ':') {
            colon = p;
            break;
        }
    if (!colon) return false;
    const char *at = NULL;
    for (const char *p = colon + 1; p < end; p++)
        if (*p == '@') at = p;
    if (!at || at == colon + 1) return false;
    *from = colon + 1;
    *to = at;
    return true;
}

/* Length of "scheme:" at p (a letter, then scheme bytes, then ':'), or 0. */
size_t scheme_at(const char *p) {
    if (!is_alpha((unsigned char)p[0])) return 0;
    size_t i = 1;
    while (is_scheme_char((unsigned char)p[i])) i++;
    return p[i] == ':' ? i + 1 : 0;
}

size_t slashes_at(const char *p) {
    size_t i = 0;
    while (p[i] == '/' || p[i] == '\\') i++;
    return i;
}

/*
 * Copies text from p to the sink, masking credential values and the
 * passwords of the URLs in it.
 */
void mask_from(const char *start, const char *p, Sink *s) {
    while (*p) {
        bool boundary = p == start || !is_name_char((unsigned char)p[-1]);
        if (boundary && is_alpha((unsigned char)*p) &&
            (p == start || !is_scheme_char((unsigned char)p[-1]))) {
            size_t sl = scheme_at(p), n = sl ? slashes_at(p + sl) : 0;
            if (n > 0) {
                const char *auth = p + sl + n, *end = auth;
                while (*end && !is_space_or_control((unsigned char)*end)) end++;
                const char *from, *to;
                if (find_password(auth, end, &from, &to)) {
                    put(s, p, (size_t)(from - p));
                    put(s, kMask, sizeof kMask - 1);
                    p = to;
                    continue;
                }
            }
        }
        if (boundary) {
            /* "Authorization: ..." and the like: the value runs to the line's end. */
            size_t header = secret_header_at(p);
            if (header > 0) {
                const char *end = p + header;
                while (*end && *end != '\r' && *end != '\n') end++;
                put(s, p, header);
                if (end > p + header) put(s, kMask, sizeof kMask - 1);
                p = end;
                continue;
            }
            size_t name = secret_name_at(p);
            if (name > 0) {
                const char *value = p + name + 1, *end = value;
                while (*end && !ends_value((unsigned char)*end)) end++;
                put(s, p, name + 1);
                if (end > value) put(s, kMask, sizeof kMask - 1);
                p = end;
                continue;
            }
        }
        put(s, p, 1);
        p++;
    }
}

}  // namespace

size_t mask_url(const char *url, char *out, size_t cap) {
    Sink s = {out, cap, 0};
    /* Lenient parsers take "scheme:user:pw@host" and "user:pw@host" for
     * URLs with credentials; without slashes after a scheme, the authority
     * is searched from the start. */
    size_t sl = scheme_at(url), n = sl ? slashes_at(url + sl) : 0;
    const char *auth = n > 0 ? url + sl + n : url;
    const char *end = url + strlen(url);
    const char *from, *to, *rest = url;
    if (find_password(auth, end, &from, &to)) {
        put(&s, url, (size_t)(from - url));
        put(&s, kMask, sizeof kMask - 1);
        rest = to;
    }
    mask_from(url, rest, &s);
    return finish(&s);
}

size_t mask_text(const char *text, char *out, size_t cap) {
    Sink s = {out, cap, 0};
    mask_from(text, text, &s);
    return finish(&s);
}
