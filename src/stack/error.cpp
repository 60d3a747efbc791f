// The stack's error lines, masked as the report masks URLs.
#include "stack_internal.h"
#include "url_mask.h"

#include <stdarg.h>
#include <stdio.h>

namespace vstack {

void set_error(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) return;
    char raw[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(raw, sizeof raw, fmt, ap);
    va_end(ap);
    mask_text(raw, err, errlen);
}

}  // namespace vstack
