/*
 * AWS Signature Version 4 for the transport's requests: the keys a context
 * keeps, the signer, and the names of objects in a store (s3://). The rules
 * are in vorn_curl.h; everything here but the copies is a pure function of
 * its arguments, the time of signing included. Not installed.
 *
 * How a request is signed:
 *   canonical request  METHOD \n PATH \n QUERY \n HEADERS \n \n NAMES \n PAYLOAD-HASH
 *                      PATH as sent for s3 (encoded once more for other
 *                      services); QUERY's pairs decoded, encoded the
 *                      canonical way and sorted; HEADERS "name:value"
 *                      lines sorted by name, the values trimmed
 *   string to sign     AWS4-HMAC-SHA256 \n DATE-TIME \n SCOPE \n hex(sha256(canonical))
 *   signing key        HMAC chain "AWS4" + secret, DATE, REGION, SERVICE, "aws4_request"
 *   Authorization      AWS4-HMAC-SHA256 Credential=KEY-ID/SCOPE, SignedHeaders=NAMES,
 *                      Signature=hex(hmac(signing key, string to sign))
 */
#ifndef VORN_CURL_SIGV4_H
#define VORN_CURL_SIGV4_H

#include "vorn_curl.h"

#include <curl/curl.h>
#include <stddef.h>
#include <time.h>

#define VCURL_SIGV4_REGION        "us-east-1"
#define VCURL_SIGV4_SERVICE       "s3"
#define VCURL_SIGV4_EMPTY_PAYLOAD "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
#define VCURL_SIGV4_NO_KEYS_TEXT  "signed requests need an access key id and a secret key"

/* The context's own copies of the settings (malloc'd; NULL = not given). */
struct vcurl_sigv4_keys {
    char *access_key_id;
    char *secret_key;
    char *session_token;
    char *region;
    char *service;
    char *endpoint;
    int32_t path_style;
};

/* A malloc'd copy of s; NULL when s is NULL or memory runs out. The one
 * string copy of the transport, its context's settings included. */
char *vcurl_copy_text(const char *s);
/* Copies in (strings included, the defaults filled in) into a new record;
 * NULL when memory runs out. */
vcurl_sigv4_keys *vcurl_sigv4_copy(const vorn_curl_sigv4 *in);
/* Wipes the secrets and frees; NULL does nothing. */
void vcurl_sigv4_free(vcurl_sigv4_keys *k);
/* Whether the keys can sign: a key id and a secret, both non-empty. */
int vcurl_sigv4_usable(const vcurl_sigv4_keys *k);

/* What signing one request gives; every text malloc'd. */
struct vcurl_sigv4_signed {
    char *canonical;     /* the canonical request */
    char *to_sign;       /* the string to sign */
    char *authorization; /* the Authorization value */
    char *amz_date;      /* YYYYMMDDTHHMMSSZ */
    char *host;          /* the Host value signed (and sent) */
    char *token;         /* the session token signed, or NULL */
};
/* Signs method (GET, HEAD) to url at `when`, with the x-amz-* ones of the
 * caller's lines; returns 0, or -1 when url does not parse or memory runs
 * out (out then holds nothing). */
int vcurl_sigv4_sign(const vcurl_sigv4_keys *k, const char *method, const char *url,
                     const struct curl_slist *lines, time_t when, vcurl_sigv4_signed *out);
void vcurl_sigv4_signed_free(vcurl_sigv4_signed *s);

/* The header lines a signed request adds to lines, as a new list (its
 * copies of lines first): Host, x-amz-date, x-amz-content-sha256,
 * x-amz-security-token when the keys hold one the caller does not send,
 * Authorization. Returns 0, or -1 (nothing made) as vcurl_sigv4_sign.
 * Free the list with its values wiped (they hold credentials). */
int vcurl_sigv4_lines(const vcurl_sigv4_keys *k, const char *method, const char *url,
                      const struct curl_slist *lines, time_t when, struct curl_slist **out);

/* The URL an s3://BUCKET/KEY name stands for with these keys (malloc'd), a
 * plain copy of any other URL; NULL when memory runs out or an s3:// name
 * has no bucket. */
char *vcurl_s3_url(const vcurl_sigv4_keys *k, const char *url);

/* The access key id as shown in texts: its first four characters and
 * "xxxxx" (only "xxxxx" when shorter than eight). */
void vcurl_sigv4_key_shown(const char *id, char *out, size_t cap);

#endif /* VORN_CURL_SIGV4_H */
