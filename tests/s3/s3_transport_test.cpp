// Signed requests through libvorn_curl against the test store
// (s3_server.py), which checks every signature with botocore's signer: the
// right keys read byte for byte in both strategies, in both addressing
// styles and through the cache layer; each wrong key, token or clock gives
// its named error; retries, resumes and hops within the origin are signed,
// a hop to another origin is not; no secret shows in any text.
#include <gtest/gtest.h>

#include "test_store.h"
#include "vorn.h"
#include "vorn_cache.h"
#include "vorn_curl.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace vs3;

// With nothing set this is the store's permanent key pair in path style. The test tables fill it
// by position, so a new field belongs at the end: one put in the middle would shift values such as
// the region or the store.
struct Keys {
    const char *id = kKeyId, *secret = kSecret, *token = nullptr, *region = nullptr;
    bool virtual_host = false;
    const vs3::S3Store *at = nullptr;  // nullptr: store()
};

// A transport signing with k; free with vorn_backend_curl_free.
vorn_backend signing_backend(const Keys &k, std::string *endpoint) {
    // Picks the store first, because the endpoint has to belong to the same store that will check
    // the signature.
    const vs3::S3Store *s = k.at ? k.at : &store();
    *endpoint = k.virtual_host ? s->virtual_endpoint() : s->endpoint();
    vorn_curl_sigv4 sig{};
    sig.access_key_id = k.id;
    sig.secret_key = k.secret;
    sig.session_token = k.token;
    sig.region = k.region;
    // Points into the caller's string, which is why that string is filled above and must not
    // change before the backend is made.
    sig.endpoint = endpoint->c_str();
    sig.path_style = k.virtual_host ? 0 : 1;
    vorn_curl_options o{};
    o.sigv4 = &sig;
    // One millisecond keeps the tests that provoke a retry quick.
    o.retry_delay_ms = 1;
    return vorn_backend_curl(&o);  // copies what sig points to
}

// Reads h to its end in pieces of `piece` bytes; false on an error.
bool read_all(vorn_handle *h, size_t piece, std::vector<unsigned char> *out) {
    std::vector<unsigned char> buf(piece);
    for (;;) {
        size_t n = 0;
        // On an error out keeps the pieces read so far, and the caller can still ask the handle
        // for its message.
        if (vorn_read(h, buf.data(), buf.size(), &n) != VORN_OK) return false;
        if (n == 0) return true;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
    }
}

// How many requests the store refused since `from` in its log.
int refused_since(const vs3::S3Store &s, size_t from) {
    // Works on a snapshot; requests logged after this call are not counted.
    std::vector<vs3::Seen> seen = s.seen();
    int n = 0;
    // Every status from 400 up counts, so a 503 for a busy store is included along with signature
    // refusals.
    for (size_t i = from; i < seen.size(); ++i) n += seen[i].status >= 400;
    return n;
}

// Each row builds its own transport, reads the whole object in sequence, then a piece from the
// middle, and finally asks the store's log whether any request was refused on the way. A wrong
// signature hidden by a successful retry would therefore still fail the row.
TEST(S3Transport, RightKeysReadByteForByteInEveryWay) {
    struct Row {
        const char *what;
        int strategy;
        bool virtual_host, layer;
        const char *token_in;  // "options", "line" or nullptr (a permanent key)
    } rows[] = {
        {"stream, path style", VORN_STRATEGY_STREAM, false, false, nullptr},
        {"block, path style", VORN_STRATEGY_BLOCK, false, false, nullptr},
        {"stream, virtual host", VORN_STRATEGY_STREAM, true, false, nullptr},
        {"block, virtual host", VORN_STRATEGY_BLOCK, true, false, nullptr},
        {"stream through the layer", VORN_STRATEGY_STREAM, false, true, nullptr},
        {"block through the layer", VORN_STRATEGY_BLOCK, true, true, nullptr},
        {"session token in the options", VORN_STRATEGY_BLOCK, false, false, "options"},
        {"session token as a header line", VORN_STRATEGY_STREAM, false, false, "line"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The log is shared by all tests, so the count at the end starts from here.
        const size_t log_from = store().seen().size();
        Keys k;
        k.virtual_host = r.virtual_host;
        if (r.token_in) {
            k.id = kTempId;
            k.secret = kTempSecret;
            // In the "line" row the token stays out of the options, so the header line given at
            // open is the only place it can come from.
            if (std::string(r.token_in) == "options") k.token = kToken;
        }
        std::string endpoint;
        vorn_backend curl = signing_backend(k, &endpoint);
        ASSERT_NE(curl.ctx, nullptr);
        vorn_backend layer{};
        if (r.layer) {
            // The layer is built on top of curl, so curl has to stay alive for as long as the
            // layer does.
            layer = vorn_backend_cache(&curl, nullptr);
            ASSERT_NE(layer.ctx, nullptr);
        }
        // Kept in a named string because lines holds only a pointer to its characters.
        const std::string token_line = std::string("x-amz-security-token: ") + kToken;
        const char *lines[] = {token_line.c_str()};
        const bool line = r.token_in && std::string(r.token_in) == "line";
        vorn_handle *h = vorn_open_with_headers(r.layer ? &layer : &curl, "s3://bkt/dir/obj.bin",
                                                line ? lines : nullptr, line ? 1 : 0);
        ASSERT_NE(h, nullptr);
        // Chosen before the length is asked for, so that the first request already follows the
        // row's strategy.
        ASSERT_EQ(vorn_set_strategy(h, r.strategy), VORN_OK);
        int64_t len = -1;
        ASSERT_EQ(vorn_length(h, &len), VORN_OK) << vorn_last_error_msg(h);
        EXPECT_EQ(len, int64_t(object().size()));
        std::vector<unsigned char> got;
        // 7000 does not divide a power of two, so reads cross block edges: with full pieces the
        // tenth one covers bytes 63000 to 69999 and passes 65536.
        ASSERT_TRUE(read_all(h, 7000, &got)) << vorn_last_error_msg(h);
        EXPECT_TRUE(got == object());
        unsigned char at[100];
        size_t n = 0;
        // Jumps back after the end was reached and must return all 100 bytes, 123457 to 123556, so
        // the object has to be at least 123557 bytes long.
        ASSERT_EQ(vorn_read_at(h, 123457, at, sizeof at, &n), VORN_OK) << vorn_last_error_msg(h);
        ASSERT_EQ(n, sizeof at);
        EXPECT_EQ(0, memcmp(at, object().data() + 123457, sizeof at));
        expect_no_secret(vorn_result_json(h));
        vorn_close(h);
        // Taken down in the reverse of the order of building: the handle, then the layer, then the
        // transport below it.
        if (r.layer) vorn_backend_cache_free(&layer);
        vorn_backend_curl_free(&curl);
        EXPECT_EQ(refused_since(store(), log_from), 0);
    }
}

// Signature Version 4 signs the query sorted by name, with an equals sign even where there is no
// value. The URL's versionId=7, acl, a=2 is thus signed as a=2, acl=, versionId=7; signing it in
// the URL's order would give a signature the store rejects.
TEST(S3Transport, SignedQueryIsSortedForTheStore) {
    std::string endpoint;
    vorn_backend curl = signing_backend(Keys(), &endpoint);
    const std::string url = endpoint + "/bkt/dir/obj.bin?versionId=7&acl&a=2";
    vorn_handle *h = vorn_open(&curl, url.c_str());
    ASSERT_NE(h, nullptr);
    int64_t len = -1;
    EXPECT_EQ(vorn_length(h, &len), VORN_OK) << vorn_last_error_msg(h);
    EXPECT_EQ(len, int64_t(object().size()));
    vorn_close(h);
    vorn_backend_curl_free(&curl);
}

// Each row is tried with both strategies and must end in the expected error code, with a message
// that holds the store's own code where there is one. Message and JSON report are both searched
// for secrets.
TEST(S3Transport, RefusalsGiveNamedErrorsWithoutSecrets) {
    struct Row {
        const char *what;
        // Empty braces keep the good default pair, so the two rows for missing names get past the
        // signature check and reach the 404.
        Keys keys;
        const char *name;
        int code;
        // Matched as a substring, so the message may carry more text around it.
        const char *says;  // the code and the next step
    } rows[] = {
        {"wrong secret",
         {kKeyId, kWrongSecret},
         "s3://bkt/dir/obj.bin",
         VORN_E_TRANSPORT,
         "SignatureDoesNotMatch (HTTP 403): the signature does not match"},
        {"unknown key id",
         {"AKIDUNKNOWN0000001", kSecret},
         "s3://bkt/dir/obj.bin",
         VORN_E_TRANSPORT,
         "InvalidAccessKeyId (HTTP 403): the store knows no access key id "
         "AKIDxxxxx; check the access key id"},
        {"expired token",
         {kOldId, kOldSecret, kOldToken},
         "s3://bkt/dir/obj.bin",
         VORN_E_TRANSPORT,
         "ExpiredToken (HTTP 400): the session token has expired"},
        {"temporary key without its token",
         {kTempId, kTempSecret},
         "s3://bkt/dir/obj.bin",
         VORN_E_TRANSPORT,
         "InvalidToken (HTTP 400)"},
        {"wrong region",
         {kKeyId, kSecret, nullptr, "eu-north-1"},
         "s3://bkt/dir/obj.bin",
         VORN_E_TRANSPORT,
         "AuthorizationHeaderMalformed (HTTP 400): the store refused the "
         "signature's scope; check the region"},
        {"clock an hour off",
         {kKeyId, kSecret, nullptr, nullptr, false, &skewed_store()},
         "s3://bkt/dir/obj.bin",
         VORN_E_TRANSPORT,
         "RequestTimeTooSkewed (HTTP 403): this machine's clock is off from the store's by more "
         "than 15 minutes; set the clock right"},
        {"missing key", {}, "s3://bkt/no/such.bin", VORN_E_NOT_FOUND, "HTTP 404"},
        {"missing bucket", {}, "s3://nobkt/dir/obj.bin", VORN_E_NOT_FOUND, "HTTP 404"},
    };
    for (const Row &r : rows) {
        for (int strategy : {VORN_STRATEGY_STREAM, VORN_STRATEGY_BLOCK}) {
            // The label takes any nonzero strategy for stream, so it is right only while the block
            // constant is zero.
            SCOPED_TRACE(std::string(r.what) + (strategy ? " (stream)" : " (block)"));
            std::string endpoint;
            vorn_backend curl = signing_backend(r.keys, &endpoint);
            ASSERT_NE(curl.ctx, nullptr);
            vorn_handle *h = vorn_open(&curl, r.name);
            // Opening must give a handle even though the keys are bad; the refusal is reported by
            // the first read.
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
            unsigned char buf[512];
            size_t n = 0;
            EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), r.code);
            // Copied now, because the handle that supplies the text is closed below.
            const std::string msg = vorn_last_error_msg(h);
            EXPECT_NE(msg.find(r.says), std::string::npos) << msg;
            expect_no_secret(msg);
            expect_no_secret(vorn_result_json(h));
            vorn_close(h);
            vorn_backend_curl_free(&curl);
        }
    }
}

// Several ranges in one request are signed like any other request: the
// right keys are not refused (the store answers any list of ranges with the
// whole object), a wrong secret fails the open with the store's code.
TEST(S3Transport, SeveralRangesInOneRequestAreSigned) {
    const vorn_range ranges[] = {{10, 20}, {1000, 5}};
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right keys" : "wrong secret");
        Keys k;
        if (!right) k.secret = kWrongSecret;
        std::string endpoint;
        vorn_backend curl = signing_backend(k, &endpoint);
        ASSERT_NE(curl.ctx, nullptr);
        vorn_request req{};
        req.url = "s3://bkt/dir/obj.bin";
        vorn_response *resp = nullptr;
        // Goes straight to the transport without a vorn_handle, so the response is examined and
        // closed through the backend's own function pointers. The 2 is the number of entries in
        // ranges.
        const int rc = vorn_curl_open_ranges(curl.ctx, &req, ranges, 2, &resp);
        // Needed in the failing case too: the error text is read from the response, which is then
        // closed on both paths.
        ASSERT_NE(resp, nullptr);
        if (right) {
            EXPECT_EQ(rc, 0) << curl.err_msg(resp);
            // 200 and the full length, not 206 and a partial one, because this store answers a
            // list of ranges with the whole object.
            EXPECT_EQ(curl.http_status(resp), 200);
            EXPECT_EQ(curl.content_length(resp), int64_t(object().size()));
        } else {
            EXPECT_NE(rc, 0);
            // err_msg may give null, and building a std::string from null is undefined, so null
            // becomes an empty text and the search below simply fails.
            const std::string msg = curl.err_msg(resp) ? curl.err_msg(resp) : "";
            EXPECT_NE(msg.find("SignatureDoesNotMatch"), std::string::npos) << msg;
            expect_no_secret(msg);
        }
        curl.close(resp);
        vorn_backend_curl_free(&curl);
    }
}

// Making the backend and opening the name both succeed with incomplete keys; the error comes when
// the length is asked for, before anything is sent.
TEST(S3Transport, WithoutKeysNoRequestIsMade) {
    const size_t log_from = store().seen().size();
    // A key id without a secret and a secret without a key id must fail with the same message.
    for (Keys k : {Keys{kKeyId, nullptr}, Keys{nullptr, kSecret}, Keys{"", ""}}) {
        std::string endpoint;
        vorn_backend curl = signing_backend(k, &endpoint);
        ASSERT_NE(curl.ctx, nullptr);
        vorn_handle *h = vorn_open(&curl, "s3://bkt/dir/obj.bin");
        ASSERT_NE(h, nullptr);
        int64_t len = -1;
        EXPECT_EQ(vorn_length(h, &len), VORN_E_TRANSPORT);
        EXPECT_STREQ(vorn_last_error_msg(h),
                     "signed requests need an access key id and a secret key");
        vorn_close(h);
        vorn_backend_curl_free(&curl);
    }
    // Checked once after the loop: the log has not grown at all, so none of the runs sent even an
    // unsigned request.
    EXPECT_EQ(store().seen().size(), log_from);
}

// The requests the store's log holds for path from `from` on.
std::vector<vs3::Seen> seen_for(const std::string &path, size_t from) {
    // Only all is filled from the log; out starts empty.
    std::vector<vs3::Seen> all = store().seen(), out;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].path == path) out.push_back(all[i]);
    return out;
}

// Each name makes the store misbehave once: a 503, a body that breaks off, or a redirect within
// the origin. The reader must still get the whole object, and the log then shows that the fault
// really happened and that the follow-up requests were accepted.
TEST(S3Transport, RetriesResumesAndSameOriginHopsAreSigned) {
    struct Row {
        const char *name, *path, *first_code;
        // The status under which the store logs the fault: 503 for the busy answer, 206 for the
        // broken body, 307 for the redirect.
        int first_status;
    } rows[] = {
        {"s3://bkt/busy.bin", "/bkt/busy.bin", "SlowDown", 503},
        {"s3://bkt/broken.bin", "/bkt/broken.bin", "broken", 206},
        {"s3://bkt/hop", "/bkt/hop", "", 307},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t log_from = store().seen().size();
        std::string endpoint;
        vorn_backend curl = signing_backend(Keys(), &endpoint);
        vorn_handle *h = vorn_open(&curl, r.name);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
        std::vector<unsigned char> got;
        // The fault must stay invisible here: a retry, a resume or a hop happens inside the reads,
        // without an error reaching the caller.
        ASSERT_TRUE(read_all(h, 65536, &got)) << vorn_last_error_msg(h);
        EXPECT_TRUE(got == object());
        vorn_close(h);
        vorn_backend_curl_free(&curl);

        // The first answer was the fault; every request after it was
        // signed and verified.
        std::vector<vs3::Seen> seen = seen_for(r.path, log_from);
        ASSERT_GE(seen.size(), 1u);
        bool met = false;
        // Looks through all requests for the path, so the test does not depend on where in the log
        // the fault stands.
        for (const vs3::Seen &s : seen) met = met || (s.status == r.first_status);
        EXPECT_TRUE(met);
        // The 503 itself counts as refused, so the busy row expects exactly 1, while 206 and 307
        // are below 400 and expect 0. A badly signed follow-up would raise either number.
        EXPECT_EQ(refused_since(store(), log_from), r.first_status >= 400 ? 1 : 0);
        if (std::string(r.path) == "/bkt/hop") {
            // The hop's own request went to the object's path, signed.
            std::vector<vs3::Seen> hopped = seen_for("/bkt/dir/obj.bin", log_from);
            // Without this, the loop below would pass on an empty list even if the hop had not
            // been followed.
            ASSERT_FALSE(hopped.empty());
            for (const vs3::Seen &s : hopped) EXPECT_LT(s.status, 400);
        }
    }
}

// The store redirects this name to its plain listener, which is another origin. The object must
// still arrive whole, but no request logged there may carry credentials.
TEST(S3Transport, HopToAnotherOriginCarriesNoCredential) {
    const size_t log_from = store().seen().size();
    std::string endpoint;
    Keys k;
    k.id = kTempId;
    k.secret = kTempSecret;
    // A temporary key is used so that the session token, and not just the signature, would show up
    // if it travelled along.
    k.token = kToken;
    vorn_backend curl = signing_backend(k, &endpoint);
    // Both strategies use the same transport in turn, so the second run also shows that the first
    // left nothing behind that breaks it.
    for (int strategy : {VORN_STRATEGY_STREAM, VORN_STRATEGY_BLOCK}) {
        vorn_handle *h = vorn_open(&curl, "s3://bkt/away");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
        std::vector<unsigned char> got;
        ASSERT_TRUE(read_all(h, 65536, &got)) << vorn_last_error_msg(h);
        EXPECT_TRUE(got == object());
        vorn_close(h);
    }
    vorn_backend_curl_free(&curl);
    // Read after both runs, so one pass over the log covers the requests of either strategy.
    std::vector<vs3::Seen> all = store().seen();
    int plain = 0;
    for (size_t i = log_from; i < all.size(); ++i) {
        // Requests to the first origin are signed and would fail the check below, so only the
        // plain listener's entries are looked at.
        if (all[i].listener != "plain") continue;
        ++plain;
        EXPECT_TRUE(all[i].credentials.empty()) << all[i].method << " " << all[i].path;
    }
    // Proves the redirect was followed to the other listener; with no such request the loop would
    // have checked nothing.
    EXPECT_GT(plain, 0);
}

}  // namespace
