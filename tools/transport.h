// Transport selection: the transport stack (libvorn_stack) that serves a
// URL. mem: URLs get the simulated transport; http:// and https:// URLs get
// the libcurl transport when the stack is built with it, under the cache
// layer unless --no-cache-layer; any other URL is refused with a clear line.
#pragma once

#include "options.h"
#include "vorn.h"
#include "vorn_stack.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// The stack behind a command's handles, freed by release_transport after
// every handle on it is closed.
struct Transport {
    vorn_stack *stack = nullptr;
    vorn_backend backend{};  // the record handles on the URL use: the layer when there is one
};

// Which transport a URL names by its beginning: mem:, or http:// and
// https:// (in any case), or neither.
enum class UrlKind { kMem, kNetwork, kOther };
UrlKind url_kind(const std::string &url);

// Builds the stack for url and fills *t. The parser has already refused the
// options of the other transport and bad --fake-flags. On failure returns
// kExitUsage (bad URL scheme, unreadable --fake-file or --ca-file) or
// kExitFailed (out of memory, a transport that could not be set up), with
// one line in *err that shows neither the URL's secrets nor a proxy or
// header value.
int select_transport(const std::string &url, const Options &opt, Transport *t, std::string *err);

// As select_transport, with the cache layer never used (layered false) or
// over every transport, the simulated one too (layered true): replay
// --compare runs each setting on a fresh stack of each kind.
int select_compare_transport(const std::string &url, const Options &opt, bool layered, Transport *t,
                             std::string *err);

void release_transport(Transport *t);

// The counts of t's cache layer and network transport so far (has_* 0 for
// those t has not got).
vorn_stack_counts stack_counts(const Transport &t);

// What a network transport sent and received so far: requests on the wire
// (retries, resumes and redirects included), body bytes that arrived, and
// connections opened. False, with *out zeroed, for the simulated transport.
struct WireCounts {
    uint64_t requests = 0, bytes = 0, connections = 0;
};
bool wire_counts(const Transport &t, WireCounts *out);

// Parses a --fake-flags list: comma-separated names (the VORN_FAKE_ names in
// lower case, without the prefix) or numbers (decimal or 0x hex).
bool parse_fake_flags(const std::string &list, int *flags, std::string *err);

// The generated payload of --fake-size into *out: byte i is a fixed function
// of i that does not repeat with any short period, so a misplaced range
// shows. Taken from the stack, which serves the same bytes for mem: URLs
// without --fake-file. False with *err set when they could not be read.
bool generated_payload(size_t n, std::vector<unsigned char> *out, std::string *err);

}  // namespace tool
