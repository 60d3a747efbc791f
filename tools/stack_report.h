// What reached the server, beside the core's report: the handle's report
// counts what the core asked of the transport it was given, which with the
// cache layer in is the layer, not the network. These lines show the layer's
// counts (what it asked of the transport under it) and the network
// transport's (requests, body bytes and connections on the wire), each
// labelled, one JSON object a line:
//
//   layer: {"inner_requests":10,"inner_bytes":58720256,"hits":3,...}
//   wire: {"requests":10,"bytes":58720256,"connections":1,...}
#pragma once

#include "transport.h"
#include "vorn_stack.h"

#include <cstdio>

namespace tool {

// Prints the "layer:" and "wire:" lines of c that apply; nothing for the
// simulated transport without a layer.
void print_stack_counts(FILE *to, const vorn_stack_counts &c);

}  // namespace tool
