/*
 * Hiding secrets in URLs and in texts that quote them, for reports and
 * error messages. Pure functions over C strings; no allocation, no other
 * dependency, so any library of the project can compile this file in.
 *
 * What is hidden, each replaced by "xxxxx":
 *  - the password of a URL's userinfo: from the first ':' after the scheme's
 *    slashes (and before any '/', '?' or '#') to the last '@' of the URL, so
 *    a password holding '@', '/', '?' or '#' is hidden whole. Any number of
 *    slashes may follow the scheme ("http:///user:pw@host" too). When in
 *    doubt the rule masks: a port followed later by an '@' is hidden with
 *    what follows it up to that '@';
 *  - the value of every name=value pair whose name is one of the credential
 *    parameters of signed URLs, sessions and API keys (X-Amz-Signature,
 *    sig, sig[], signature, token, api_key, auth, code, jwt, session,
 *    credential, ...) or ends in "_token", "_key", "_secret" or
 *    "-signature" (compared without case, percent-escapes decoded), in a
 *    query or anywhere in a text. The value runs to the next '&', '#',
 *    quote, angle bracket, space or control byte.
 *  - the value of a header line naming a credential (Authorization,
 *    Proxy-Authorization, X-Amz-Security-Token; without case), from after
 *    the colon and its blanks to the end of the line.
 * Empty passwords and values are left as they are.
 *
 * Both functions write the masked text into out (capacity cap, always
 * NUL-terminated when cap > 0, cut to cap - 1 bytes) and return the length
 * of the whole masked text, as snprintf does; a cut keeps a prefix of the
 * masked text, so it never shows more of a secret than the whole would.
 * The input and out must not overlap.
 */
#ifndef VORN_URL_MASK_H
#define VORN_URL_MASK_H

#include <stddef.h>

#if defined(__GNUC__)
#define URL_MASK_HIDDEN __attribute__((visibility("hidden")))
#else
#define URL_MASK_HIDDEN
#endif

/* url is one whole URL; the scheme may be missing ("user:pw@host/f" is
 * taken as a URL too, as lenient URL parsers take it). */
URL_MASK_HIDDEN size_t mask_url(const char *url, char *out, size_t cap);

/* text is arbitrary: every URL in it (a scheme, ':' and at least one '/',
 * up to the next space or control byte) and every credential pair is
 * masked, the rest copied as it is. */
URL_MASK_HIDDEN size_t mask_text(const char *text, char *out, size_t cap);

#endif
