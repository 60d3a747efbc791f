/*
 * The texts of an object store's refusals: S3's XML error document names a
 * Code, and the text says what it means and what to do next. Pure.
 */
#include "curl_internal.h"

#include <stdio.h>
#include <string.h>

namespace {

/* What to do about each code: the text, and when `after` is not NULL the
 * access key id as shown, then `after`. */
struct advice {
    const char *code;
    const char *text;
    const char *after;
};
constexpr advice kAdvice[] = {
    {"SignatureDoesNotMatch",
     "the signature does not match: the secret key (or the region) is not the one of access "
     "key id ",
     "; check the secret key and the region"},
    {"InvalidAccessKeyId", "the store knows no access key id ", "; check the access key id"},
    {"AccessDenied", "access key id ",
     " may not read this object; check the bucket, the key and its permissions"},
    {"ExpiredToken", "the session token has expired; get fresh temporary credentials", nullptr},
    {"TokenRefreshRequired", "the session token has expired; get fresh temporary credentials",
     nullptr},
    {"InvalidToken", "the session token is not valid; check the session token", nullptr},
    {"RequestTimeTooSkewed",
     "this machine's clock is off from the store's by more than 15 minutes; set the clock right",
     nullptr},
    {"RequestExpired",
     "the request's time is too far from the store's: this machine's clock is off; set the "
     "clock right",
     nullptr},
    {"AuthorizationHeaderMalformed",
     "the store refused the signature's scope; check the region and the service", nullptr},
    {"SlowDown", "the store asks for fewer requests; try again later", nullptr},
};

/* The text between <tag> and </tag> in body, cut to cap - 1; false when
 * there is none. */
bool element(const char *body, size_t n, const char *tag, char *out, size_t cap) {
    char open[32], close[32];
    snprintf(open, sizeof open, "<%s>", tag);
    snprintf(close, sizeof close, "</%s>", tag);
    const char *a = static_cast<const char *>(memmem(body, n, open, strlen(open)));
    if (!a) return false;
    a += strlen(open);
    const char *b =
        static_cast<const char *>(memmem(a, n - size_t(a - body), close, strlen(close)));
    if (!b || b == a) return false;
    size_t len = size_t(b - a);
    if (len >= cap) len = cap - 1;
    memcpy(out, a, len);
    out[len] = '\0';
    return true;
}

/* Whether a code is a plain name, as every S3 code is. */
bool plain_name(const char *s) {
    for (; *s; ++s)
        if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9')))
            return false;
    return true;
}

}  // namespace

void vcurl_hide_keys(const char *text, const char *const *keys, size_t nkeys, char *out,
                     size_t cap) {
    if (cap == 0) return;
    size_t n = 0;
    for (const char *p = text; *p;) {
        size_t hit = 0;
        for (size_t i = 0; i < nkeys && !hit; ++i) {
            const size_t len = keys[i] ? strlen(keys[i]) : 0;
            if (len > 0 && strncmp(p, keys[i], len) == 0) hit = len;
        }
        const char *put = hit ? "xxxxx" : p;
        const size_t put_len = hit ? 5 : 1;
        for (size_t i = 0; i < put_len && n + 1 < cap; ++i) out[n++] = put[i];
        p += hit ? hit : 1;
    }
    out[n] = '\0';
}

bool vcurl_s3_refusal_text(int status, const char *body, size_t n, const char *key_id, char *out,
                           size_t cap) {
    char code[64], message[256];
    if (!element(body, n, "Code", code, sizeof code) || !plain_name(code)) return false;
    char shown[16];
    vcurl_sigv4_key_shown(key_id, shown, sizeof shown);
    for (const advice &a : kAdvice) {
        if (strcmp(a.code, code) != 0) continue;
        snprintf(out, cap, "%s (HTTP %d): %s%s%s", code, status, a.text, a.after ? shown : "",
                 a.after ? a.after : "");
        return true;
    }
    if (element(body, n, "Message", message, sizeof message))
        snprintf(out, cap, "%s (HTTP %d): %s", code, status, message);
    else
        snprintf(out, cap, "%s (HTTP %d)", code, status);
    return true;
}
