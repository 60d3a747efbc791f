// Transport selection: which vorn_backend serves a URL. mem: URLs get the
// simulated transport; http:// and https:// URLs get the libcurl transport
// when the tool is built with it (VORN_TOOL_HAVE_CURL), under the cache
// layer unless --no-cache-layer, and are refused with a clear line
// otherwise.
#pragma once

#include "options.h"
#include "vorn.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// The transport behind one handle, freed by release_transport after every
// handle on it is closed.
struct Transport {
    vorn_backend backend{};  // what handles use: the layer when there is one
    vorn_backend inner{};    // the transport under the layer
    bool fake = false;
    bool curl = false;
    bool layer = false;
};

// Which transport a URL names by its beginning: mem:, or http:// and
// https:// (in any case), or neither.
enum class UrlKind { kMem, kNetwork, kOther };
UrlKind url_kind(const std::string &url);

// Fills *t for url. The parser has already refused the options of the other
// transport and bad --fake-flags. On failure returns kExitUsage (bad URL
// scheme, unreadable --fake-file or --ca-file) or kExitFailed (out of
// memory), with one line in *err that shows neither the URL nor a proxy or
// header value.
int select_transport(const std::string &url, const Options &opt, Transport *t, std::string *err);

// As select_transport, without the cache layer (replay --compare makes its
// own for each run).
int select_bare_transport(const std::string &url, const Options &opt, Transport *t,
                          std::string *err);

void release_transport(Transport *t);

// A fresh cache layer over inner with the --cache-budget of opt; the
// all-zero record when it cannot be made (out of memory).
vorn_backend make_cache_layer(const vorn_backend &inner, const Options &opt);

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

// The generated payload of --fake-size: byte i is a fixed function of i that
// does not repeat with any short period, so a misplaced range shows.
std::vector<unsigned char> generated_payload(size_t n);

}  // namespace tool
