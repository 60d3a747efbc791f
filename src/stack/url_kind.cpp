// Which transport a URL names, by its beginning alone.
#include "stack_internal.h"

#include <strings.h>
#include <string.h>

// Sorts a URL by prefix without validating the rest: "mem:" must match in lower case, the other
// schemes in either case, and NULL counts as OTHER.
VORN_STACK_API int vorn_stack_url_kind(const char *url) {
    if (url == nullptr) return VORN_STACK_URL_OTHER;
    if (strncmp(url, "mem:", 4) == 0) return VORN_STACK_URL_MEM;
    if (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0)
        return VORN_STACK_URL_HTTP;
    if (strncasecmp(url, "s3://", 5) == 0) return VORN_STACK_URL_S3;
    return VORN_STACK_URL_OTHER;
}
