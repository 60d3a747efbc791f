// vorn.hpp: a header-only C++17 layer over vorn.h.
//
//   vorn::stream       a move-only owner of a vorn_handle (closed by its destructor)
//   vorn::result<T>    a value, or a std::error_code and the failing call's
//                      message; no call throws
//   vorn::transport    a transport written as a class, adapted to a vorn_backend
//   vorn::fake_transport  owns a simulated transport
//
// Nothing here adds to libvorn.so: everything is inline over the C functions.
#ifndef VORN_HPP
#define VORN_HPP

#include "vorn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

// The library's error codes as an error condition enum.
enum class errc {
    ok = VORN_OK,
    transport = VORN_E_TRANSPORT,
    timeout = VORN_E_TIMEOUT,
    http = VORN_E_HTTP,
    not_found = VORN_E_NOT_FOUND,
    no_ranges = VORN_E_NO_RANGES,
    range_not_satisfiable = VORN_E_RANGE_NOT_SATISFIABLE,
    length_unknown = VORN_E_LENGTH_UNKNOWN,
    truncated = VORN_E_TRUNCATED,
    seek_range = VORN_E_SEEK_RANGE,
    no_io = VORN_E_NO_IO,
    invalid_arg = VORN_E_INVALID_ARG,
    oom = VORN_E_OOM,
    dns = VORN_E_DNS,
    refused = VORN_E_REFUSED,
};

namespace detail {

class vorn_category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "vorn"; }
    std::string message(int ev) const override { return vorn_strerror(ev); }
};

}  // namespace detail

// The category of vorn's codes: name() "vorn", message() the code's name as
// vorn_strerror gives it.
inline const std::error_category &category() noexcept {
    static const detail::vorn_category_impl cat;
    return cat;
}

inline std::error_code make_error_code(errc e) noexcept {
    return std::error_code(static_cast<int>(e), category());
}
inline std::error_condition make_error_condition(errc e) noexcept {
    return std::error_condition(static_cast<int>(e), category());
}

}  // namespace vorn

namespace std {
template <>
struct is_error_condition_enum<vorn::errc> : true_type {};
}  // namespace std

namespace vorn {

// A value or an error; never throws. Accessing the value of an error result
// is a programming error (checked by assert-like abort in value()).
//
// error() is a std::error_code in vorn::category(), which lives as long as
// the program: it may be kept, copied and compared after the stream that
// produced it is gone. It compares equal to the vorn::errc conditions, and
// its message() is the code's name. The failing call's own words, the name
// and what the handle recorded ("not_found: HTTP 404"), are copied into the
// result at the failure and read with message().
template <class T>
class result {
public:
    result(T value) : ok_(true), value_(std::move(value)) {}  // NOLINT: implicit by design
    result(std::error_code ec, std::string message = {})      // NOLINT
        : ok_(false), value_(), ec_(ec), msg_(std::move(message)) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const std::error_code &error() const noexcept { return ec_; }
    // The failing call's message; the code's name when none was recorded,
    // "" on success.
    std::string message() const { return !msg_.empty() || ok_ ? msg_ : ec_.message(); }

    T &value() & {
        if (!ok_) std::abort();
        return value_;
    }
    const T &value() const & {
        if (!ok_) std::abort();
        return value_;
    }
    T &&value() && {
        if (!ok_) std::abort();
        return std::move(value_);
    }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T value_or(T other) const { return ok_ ? value_ : other; }

private:
    bool ok_;
    T value_;
    std::error_code ec_;
    std::string msg_;
};

template <>
class result<void> {
public:
    result() = default;
    result(std::error_code ec, std::string message = {})  // NOLINT
        : ec_(ec), msg_(std::move(message)) {}
    bool has_value() const noexcept { return !ec_; }
    explicit operator bool() const noexcept { return !ec_; }
    const std::error_code &error() const noexcept { return ec_; }
    std::string message() const { return !msg_.empty() || !ec_ ? msg_ : ec_.message(); }

private:
    std::error_code ec_;
    std::string msg_;
};

// A read-only view of bytes or a writable buffer: pointer and length, built
// from anything with data() and size() (std::vector, std::array,
// std::string, std::span) or from a pointer and a length.
class buffer {
public:
    buffer(void *data, size_t size) noexcept : data_(data), size_(size) {}
    template <class C, class = decltype(std::declval<C &>().data()),
              class = decltype(std::declval<C &>().size()),
              class = std::enable_if_t<
                  !std::is_const_v<std::remove_pointer_t<decltype(std::declval<C &>().data())>>>>
    buffer(C &c) noexcept  // NOLINT: implicit by design
        : data_(c.data()), size_(c.size() * sizeof(*c.data())) {}
    void *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    void *data_;
    size_t size_;
};

// A handle on one remote resource. Move-only; the destructor closes it.
class stream {
public:
    stream() noexcept = default;
    // Takes ownership of an open handle (NULL gives an empty stream).
    explicit stream(vorn_handle *h) noexcept : h_(h) {}

    // Opens url through a copy of backend. The header strings must outlive
    // the stream; the vector of pointers is copied by the library.
    static result<stream> open(const vorn_backend &backend, const std::string &url,
                               const std::vector<const char *> &headers = {}) {
        vorn_handle *h = vorn_open_with_headers(&backend, url.c_str(),
                                                headers.empty() ? nullptr : headers.data(),
                                                static_cast<int>(headers.size()));
        if (!h) return std::error_code(make_error_code(errc::invalid_arg));
        return stream(h);
    }

    stream(stream &&o) noexcept : h_(std::move(o.h_)) {}
    stream &operator=(stream &&o) noexcept {
        h_ = std::move(o.h_);
        return *this;
    }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    ~stream() = default;

    explicit operator bool() const noexcept { return h_ != nullptr; }
    vorn_handle *get() const noexcept { return h_.get(); }

    // Reads up to buf.size() bytes at the position; fewer is not an error.
    result<size_t> read(buffer buf) {
        size_t n = 0;
        int rc = vorn_read(get(), buf.data(), buf.size(), &n);
        if (rc != VORN_OK) return fail<size_t>(rc);
        return n;
    }
    result<size_t> read_at(int64_t offset, buffer buf) {
        size_t n = 0;
        int rc = vorn_read_at(get(), offset, buf.data(), buf.size(), &n);
        if (rc != VORN_OK) return fail<size_t>(rc);
        return n;
    }
    // whence: SEEK_SET, SEEK_CUR, SEEK_END (0, 1, 2).
    result<void> seek(int64_t offset, int whence = 0) {
        return check(vorn_seek(get(), offset, whence));
    }
    int64_t position() const noexcept { return vorn_position(get()); }
    result<int64_t> length() {
        int64_t len = -1;
        int rc = vorn_length(get(), &len);
        if (rc != VORN_OK) return fail<int64_t>(rc);
        return len;
    }
    bool eof() const noexcept { return vorn_eof(get()) != 0; }

    result<void> set_cache_size(size_t bytes) { return check(vorn_set_cache_size(get(), bytes)); }
    result<void> set_seek_threshold(int64_t bytes) {
        return check(vorn_set_seek_threshold(get(), bytes));
    }
    result<void> set_large_read_bypass(size_t bytes) {
        return check(vorn_set_large_read_bypass(get(), bytes));
    }
    result<void> set_strategy(int strategy) { return check(vorn_set_strategy(get(), strategy)); }
    result<void> set_timeout_ms(int ms) { return check(vorn_set_timeout_ms(get(), ms)); }
    result<void> set_max_retries(int n) { return check(vorn_set_max_retries(get(), n)); }
    result<void> set_require_accept_ranges(bool on) {
        return check(vorn_set_require_accept_ranges(get(), on ? 1 : 0));
    }

    int last_error() const noexcept { return vorn_last_error(get()); }
    std::string_view last_error_msg() const noexcept { return vorn_last_error_msg(get()); }
    int warning_count() const noexcept { return vorn_warning_count(get()); }
    std::string_view warning(int i) const noexcept {
        const char *w = vorn_warning(get(), i);
        return w ? std::string_view(w) : std::string_view();
    }
    int supports_ranges() const noexcept { return vorn_supports_ranges(get()); }
    int server_accept_ranges() const noexcept { return vorn_server_accept_ranges(get()); }
    int last_http_code() const noexcept { return vorn_last_http_code(get()); }
    std::string_view last_content_range() const noexcept {
        const char *r = vorn_last_content_range(get());
        return r ? std::string_view(r) : std::string_view();
    }

    struct stats {
        uint64_t requests, bytes_fetched, bytes_delivered, bytes_discarded, cache_hits,
            cache_misses, reopens;
    };
    stats statistics() const noexcept {
        vorn_handle *h = get();
        return {vorn_stat_requests(h),        vorn_stat_bytes_fetched(h),
                vorn_stat_bytes_delivered(h), vorn_stat_bytes_discarded(h),
                vorn_stat_cache_hits(h),      vorn_stat_cache_misses(h),
                vorn_stat_reopens(h)};
    }
    void reset_statistics() noexcept { vorn_stat_reset(get()); }
    // The one-line JSON report; valid until the next report() or destruction.
    std::string_view report() noexcept { return vorn_result_json(get()); }

private:
    struct closer {
        void operator()(vorn_handle *h) const noexcept { vorn_close(h); }
    };

    // A failure of a call on this stream: the code in the library's own
    // category, and the message the handle recorded for it (argument errors
    // are not recorded, so an older record of another code is not taken).
    std::error_code code(int rc) const noexcept { return make_error_code(static_cast<errc>(rc)); }
    std::string message(int rc) const {
        std::string m = vorn_strerror(rc);
        if (h_ && vorn_last_error(get()) == rc) {
            const char *rec = vorn_last_error_msg(get());
            if (m != rec) {
                m += ": ";
                m += rec;
            }
        }
        return m;
    }
    template <class T = void>
    result<T> fail(int rc) const {
        return result<T>(code(rc), message(rc));
    }
    result<void> check(int rc) const {
        if (rc == VORN_OK) return {};
        return fail(rc);
    }

    std::unique_ptr<vorn_handle, closer> h_;
};

// A transport written as a class. make_backend() builds a vorn_backend whose
// slots forward to this instance; the instance must outlive every handle
// opened on that record. A response is an object of the subclass's own,
// created by open() and destroyed by close(). Exceptions thrown by the
// virtuals never cross into the library: open() and read() report them as
// failures, and the queries as an unknown value.
class transport {
public:
    struct response {
        virtual ~response() = default;
    };

    virtual ~transport() = default;

    // Returns 0 and a response, or nonzero (optionally with a response that
    // describes the failure through xport() and err_msg()).
    virtual int open(const vorn_request &req, response **out) = 0;
    // As the read slot: 0 with a count (0 = end of body), nonzero on failure.
    virtual int read(response &r, void *buf, size_t cap, size_t &out_n) = 0;
    virtual void close(response *r) { delete r; }
    virtual int http_status(response &r) = 0;
    virtual int64_t content_length(response &r) = 0;
    virtual int64_t entity_length(response &r) = 0;
    virtual int accept_ranges(response &) { return 0; }
    virtual int64_t range_start(response &) { return -1; }
    virtual int64_t range_end(response &) { return -1; }
    virtual int xport(response &) { return 0; }
    virtual const char *err_msg(response &) { return nullptr; }
    virtual int64_t bytes_from_wire(response &) { return 0; }

    vorn_backend make_backend() noexcept {
        vorn_backend b{};
        b.ctx = this;
        b.open = &s_open;
        b.read = &s_read;
        b.close = &s_close;
        b.http_status = &s_http_status;
        b.content_length = &s_content_length;
        b.entity_length = &s_entity_length;
        b.accept_ranges = &s_accept_ranges;
        b.range_start = &s_range_start;
        b.range_end = &s_range_end;
        b.xport = &s_xport;
        b.err_msg = &s_err_msg;
        b.bytes_from_wire = &s_bytes_from_wire;
        return b;
    }

private:
    // Each response handed to the core carries its owner, so the slots that
    // receive only the response can reach the instance.
    struct boxed {
        transport *owner;
        response *r;
    };
    static boxed *B(vorn_response *r) noexcept { return reinterpret_cast<boxed *>(r); }

    template <class F, class R>
    static R guarded(F &&f, R on_throw) noexcept {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
        try {
            return f();
        } catch (...) {
            return on_throw;
        }
#else
        (void)on_throw;
        return f();
#endif
    }

    static int s_open(void *ctx, const vorn_request *req, vorn_response **out) noexcept {
        auto *self = static_cast<transport *>(ctx);
        response *r = nullptr;
        int rc = guarded([&] { return self->open(*req, &r); }, -1);
        if (!r) return rc != 0 ? rc : -1;  // success needs a response
        auto *b = new (std::nothrow) boxed{self, r};
        if (!b) {
            guarded(
                [&] {
                    self->close(r);
                    return 0;
                },
                0);
            return -1;
        }
        *out = reinterpret_cast<vorn_response *>(b);
        return rc;
    }
    static int s_read(vorn_response *r, void *buf, size_t cap, size_t *out_n) noexcept {
        boxed *b = B(r);
        return guarded([&] { return b->owner->read(*b->r, buf, cap, *out_n); }, -1);
    }
    static void s_close(vorn_response *r) noexcept {
        boxed *b = B(r);
        guarded(
            [&] {
                b->owner->close(b->r);
                return 0;
            },
            0);
        delete b;
    }
    static int s_http_status(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->http_status(*B(r)->r); }, 0);
    }
    static int64_t s_content_length(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->content_length(*B(r)->r); }, int64_t{-1});
    }
    static int64_t s_entity_length(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->entity_length(*B(r)->r); }, int64_t{-1});
    }
    static int s_accept_ranges(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->accept_ranges(*B(r)->r); }, 0);
    }
    static int64_t s_range_start(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->range_start(*B(r)->r); }, int64_t{-1});
    }
    static int64_t s_range_end(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->range_end(*B(r)->r); }, int64_t{-1});
    }
    static int s_xport(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->xport(*B(r)->r); }, 0);
    }
    static const char *s_err_msg(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->err_msg(*B(r)->r); },
                       static_cast<const char *>(nullptr));
    }
    static int64_t s_bytes_from_wire(vorn_response *r) noexcept {
        return guarded([&] { return B(r)->owner->bytes_from_wire(*B(r)->r); }, int64_t{0});
    }
};

// Owns a simulated transport; frees it on destruction. Close every stream
// opened on it first.
class fake_transport {
public:
    fake_transport(const void *data, size_t size, int flags = 0) noexcept
        : b_(vorn_backend_fake_mode(data, size, flags)) {}
    fake_transport(const fake_transport &) = delete;
    fake_transport &operator=(const fake_transport &) = delete;
    ~fake_transport() { vorn_backend_fake_free(&b_); }

    explicit operator bool() const noexcept { return b_.open != nullptr; }
    const vorn_backend &backend() const noexcept { return b_; }
    result<stream> open(const std::string &url,
                        const std::vector<const char *> &headers = {}) const {
        return stream::open(b_, url, headers);
    }

private:
    vorn_backend b_;
};

}  // namespace vorn

#endif  // VORN_HPP
