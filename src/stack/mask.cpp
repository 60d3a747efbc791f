// vorn_stack_mask_text: the core's masking of URLs and credential pairs,
// for clients that show URLs in texts of their own.
#include "stack_internal.h"
#include "url_mask.h"

extern "C" VORN_STACK_API size_t vorn_stack_mask_text(const char *text, char *out, size_t outlen) {
    if (out == nullptr) outlen = 0;
    return mask_text(text != nullptr ? text : "", out, outlen);
}
