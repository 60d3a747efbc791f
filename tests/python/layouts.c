/* Prints the sizes and field offsets of the records the Python package
 * mirrors with ctypes, as JSON, for test_layouts.py to compare with its
 * structures: a field moved, resized or added in C shows there. */
#include "vorn_stack.h"

#include <stddef.h>
#include <stdio.h>

/* Prints one JSON object on standard output that maps each record's name to its size and to the
   byte offsets of its listed fields. RECORD opens an entry and runs a chain of FIELD calls inside
   it, while main supplies the records in turn and closes the outer brace. Two counters place the
   commas: nrec lives in main and separates records, and first starts again at 0 in each record to
   separate its fields. The numbers come from sizeof and offsetof, so they describe the ABI this
   program is compiled for. */
#define FIELD(type, name) printf("%s\"%s\": %zu", first++ ? ", " : "", #name, offsetof(type, name))
/* The fields argument is one parenthesised comma expression. The parentheses keep its commas from
   splitting the macro arguments, and the comma operator runs the printf calls from left to right.
   FIELD can see first only because it expands inside this block, so it cannot be used outside
   RECORD. */
#define RECORD(type, fields)                                                         \
    do {                                                                             \
        int first = 0;                                                               \
        printf("%s\"%s\": {\"size\": %zu, \"fields\": {", nrec++ ? ", " : "", #type, \
               sizeof(type));                                                        \
        fields;                                                                      \
        printf("}}");                                                                \
    } while (0)

int main(void) {
    int nrec = 0;
    printf("{");
    /* FIELD names the type again because offsetof needs it. It must match the RECORD type: a field
       name that also exists in another record would compile and print that record's offset. A
       field renamed or removed in the header stops the build here, while a new one has its name
       and offset printed only once it is listed. */
    RECORD(vorn_curl_options,
           (FIELD(vorn_curl_options, connect_timeout_ms), FIELD(vorn_curl_options, stall_timeout_s),
            FIELD(vorn_curl_options, total_timeout_ms), FIELD(vorn_curl_options, no_redirects),
            FIELD(vorn_curl_options, max_redirects), FIELD(vorn_curl_options, insecure),
            FIELD(vorn_curl_options, ca_file), FIELD(vorn_curl_options, proxy),
            FIELD(vorn_curl_options, user_agent), FIELD(vorn_curl_options, max_retries),
            FIELD(vorn_curl_options, retry_delay_ms), FIELD(vorn_curl_options, retry_max_delay_ms),
            FIELD(vorn_curl_options, no_resume), FIELD(vorn_curl_options, no_change_detection),
            FIELD(vorn_curl_options, no_head_fallback), FIELD(vorn_curl_options, http_version),
            FIELD(vorn_curl_options, low_speed_limit),
            FIELD(vorn_curl_options, max_host_connections), FIELD(vorn_curl_options, sigv4)));
    RECORD(vorn_cache_options,
           (FIELD(vorn_cache_options, budget), FIELD(vorn_cache_options, block_size),
            FIELD(vorn_cache_options, max_readahead), FIELD(vorn_cache_options, parallel),
            FIELD(vorn_cache_options, prefetch_gap), FIELD(vorn_cache_options, call_timeout_ms),
            FIELD(vorn_cache_options, validator), FIELD(vorn_cache_options, open_ranges)));
    RECORD(vorn_cache_counts,
           (FIELD(vorn_cache_counts, hits), FIELD(vorn_cache_counts, misses),
            FIELD(vorn_cache_counts, inner_requests), FIELD(vorn_cache_counts, inner_bytes),
            FIELD(vorn_cache_counts, bytes_served), FIELD(vorn_cache_counts, evictions),
            FIELD(vorn_cache_counts, prefetched_bytes), FIELD(vorn_cache_counts, probe_hits),
            FIELD(vorn_cache_counts, dropped), FIELD(vorn_cache_counts, passed),
            FIELD(vorn_cache_counts, waits), FIELD(vorn_cache_counts, windows),
            FIELD(vorn_cache_counts, window_drops)));
    /* The entry has the form "vorn_cache_range": {"size": S, "fields": {"offset": A, "length":
       B}}, with a comma in front because nrec is already above 0. */
    RECORD(vorn_cache_range, (FIELD(vorn_cache_range, offset), FIELD(vorn_cache_range, length)));
    RECORD(vorn_curl_counts, (FIELD(vorn_curl_counts, requests), FIELD(vorn_curl_counts, retries),
                              FIELD(vorn_curl_counts, resumes), FIELD(vorn_curl_counts, fallbacks),
                              FIELD(vorn_curl_counts, changes), FIELD(vorn_curl_counts, wire_bytes),
                              FIELD(vorn_curl_counts, connections)));
    RECORD(vorn_stack_options,
           (FIELD(vorn_stack_options, network), FIELD(vorn_stack_options, layer),
            FIELD(vorn_stack_options, cache), FIELD(vorn_stack_options, strategy),
            FIELD(vorn_stack_options, block_cache_size), FIELD(vorn_stack_options, seek_threshold),
            FIELD(vorn_stack_options, fake_file), FIELD(vorn_stack_options, fake_data),
            FIELD(vorn_stack_options, fake_size), FIELD(vorn_stack_options, fake_flags),
            FIELD(vorn_stack_options, s3), FIELD(vorn_stack_options, s3_from_environment)));
    RECORD(vorn_curl_sigv4,
           (FIELD(vorn_curl_sigv4, access_key_id), FIELD(vorn_curl_sigv4, secret_key),
            FIELD(vorn_curl_sigv4, session_token), FIELD(vorn_curl_sigv4, region),
            FIELD(vorn_curl_sigv4, service), FIELD(vorn_curl_sigv4, endpoint),
            FIELD(vorn_curl_sigv4, path_style)));
    /* Only the offsets of layer and wire are printed; nothing descends into them. */
    RECORD(vorn_stack_counts,
           (FIELD(vorn_stack_counts, has_layer), FIELD(vorn_stack_counts, has_wire),
            FIELD(vorn_stack_counts, layer), FIELD(vorn_stack_counts, wire)));
    printf("}\n");
    return 0;
}
