// Private declarations of the GDAL plugin: the process's one transport stack
// and its settings from GDAL's options, the cache of stat answers, the open
// file, and how failures reach GDAL.
#pragma once

#include "vorn_stack.h"

#include <cpl_vsi.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vgdal {

// The prefix the plugin serves, and its name in messages.
constexpr const char *kPrefix = "/vsivorn/";
constexpr const char *kName = "/vsivorn";

// The settings read from GDAL's options when the stack is first needed.
struct Config {
    vorn_stack_options stack;          // its strings are set by stack_options
    std::vector<std::string> headers;  // GDAL_HTTP_HEADERS, one line each
    int64_t stat_ttl_ms;               // VSIVORN_STAT_TTL (seconds)
    int parallel;                      // reads of one read_multi_range at once
    int64_t split_size;                // pieces of at least this many bytes
    std::string trace_path;            // VSIVORN_TRACE; empty = none
    // Backing storage of the strings stack points at.
    std::string ca_file, proxy, user_agent, fake_file;
    // The AWS_* options for s3:// URLs (never shown in any text).
    std::string s3_key_id, s3_secret, s3_token, s3_region, s3_endpoint;
};

// Fills *out from GDAL's configuration options. Returns false with one line
// in *err for a value that cannot be used.
bool read_config(Config *out, std::string *err);
// c's stack options, their strings pointing into c.
vorn_stack_options stack_options(const Config &c);

// The process's stack, built with the options read at the first call; NULL
// after reporting why (through CPLError) when it cannot be built.
vorn_stack *the_stack();
// The settings the stack was built with (call the_stack() first).
const Config &the_config();
// A handle on url from the stack, with GDAL_HTTP_HEADERS's lines; vorn's
// code, with one line in err on failure.
int open_handle(const std::string &url, vorn_handle **h, char *err, size_t errlen);
// Brings one range of url into the stack's cache layer with a request of its
// own (nothing without a layer over url's transport).
void prefetch(const std::string &url, const vorn_cache_range *range);

// What a stat of a URL found, kept for the time to live.
struct StatAnswer {
    enum Kind { kFound, kNotFound, kFailed } kind;
    int64_t length;    // kFound
    int vorn_code;     // kNotFound, kFailed
    std::string text;  // kFailed: vorn's message
};

// The answer for url: from the cache while fresh, else from one read of the
// first block (which then serves the first read of a file opened on url).
// A server that ignores Range is a failure: its files cannot be read.
// Found and not-found answers are kept for VSIVORN_STAT_TTL, failures for a
// second at most.
StatAnswer stat_url(const std::string &url);

// The open file GDAL reads.
struct File {
    vorn_handle *h;
    std::string url;
    int64_t length;
    int64_t pos;
    bool eof;
};

// The answer for a name the stack does not serve.
StatAnswer not_served();

// Opens url for reading, after its stat answer says it can be read in parts.
// NULL (errno set) otherwise, with a CPLError for every failure but a
// resource that does not exist.
File *open_file(const std::string &url, const char *access);
size_t read_file(File *f, void *buf, size_t size, size_t count);
int seek_file(File *f, vsi_l_offset offset, int whence);
int close_file(File *f);

// Reads n ranges into their buffers, large spans in parallel pieces, each
// on a handle of its own. 0 on success, -1 after a CPLError.
int read_ranges(File *f, int n, void **bufs, const vsi_l_offset *offsets, const size_t *sizes);

// Reads exactly len bytes at offset on h (fewer only at the resource's end);
// false with vorn's message in *err on a failure or a body cut short.
bool read_exact(vorn_handle *h, int64_t offset, void *buf, size_t len, size_t *got,
                std::string *err);

// A failure of a read, to GDAL's error handler with vorn's text.
void report(int cpl_code, const std::string &text);
// A failed open or stat, as the file system's last error (errno set).
void open_failure(const StatAnswer &a);

// The calls made on files, to the trace file when one is asked for.
void trace_read(const std::string &url, int64_t offset, size_t len);

}  // namespace vgdal
