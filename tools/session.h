// What every command does around its own work: select the transport, open a
// handle with the chosen settings, report a failed call, close everything.
#pragma once

#include "exit_status.h"
#include "options.h"
#include "transport.h"
#include "vorn.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

class Session {
public:
    Session(const char *command, const Options &opt) : command_(command), opt_(opt) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Selects the transport for url and opens a configured handle on it.
    // Returns kExitOk, or the exit status after printing why not.
    int open(const std::string &url);

    // Opens a configured handle on url through a stack the caller built and
    // keeps.
    int open_on_stack(vorn_stack *stack, const std::string &url);

    // Opens a configured handle on a transport record the caller built (the
    // demo's, a range cap's); the caller keeps ownership of the transport.
    int open_on(const vorn_backend &backend, const std::string &url);

    vorn_handle *handle() const { return h_; }

    // Closes the handle now rather than at destruction.
    void close();

    // The transport open() selected (empty before it, and after open_on).
    const Transport &transport() const { return transport_; }

    // Prints "vorn: COMMAND: CALL failed: NAME (MESSAGE)" and the next step
    // to standard error, and returns the exit status for the failure's kind.
    int fail(const char *call, int code) const;

    // Prints "vorn: COMMAND: TEXT" to standard error and returns status.
    int complain(const std::string &text, int status) const;
    // The same with the next step of kind, returning its status.
    int complain(const std::string &text, const FailureKind &kind) const;

private:
    int configure();
    void collect_headers();

    const char *command_;
    const Options &opt_;
    Transport transport_;
    std::vector<const char *> header_ptrs_;
    vorn_handle *h_ = nullptr;
};

// "NAME (MESSAGE)" for a code a call on h returned. The message is the
// handle's record when the call recorded it, else just the name.
std::string describe_error(const vorn_handle *h, int code);

// The length as far as the handle knows it (from its report), without
// making a request; -1 when unknown.
int64_t known_length(vorn_handle *h);

}  // namespace tool
