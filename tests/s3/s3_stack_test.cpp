// s3:// URLs through libvorn_stack against the test store: keys from the
// options, from the environment and the credentials file only when asked,
// the layer on and off, and http:// URLs on the same stack never signed.
#include <gtest/gtest.h>

#include "test_store.h"
#include "vorn_stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace vs3;

// Every variable that a row of the environment test sets, apart from HOME, has to be listed here,
// or its value would carry over into the next row.
const char *const kAwsVariables[] = {
    "AWS_ACCESS_KEY_ID",   "AWS_SECRET_ACCESS_KEY",       "AWS_SESSION_TOKEN",
    "AWS_REGION",          "AWS_DEFAULT_REGION",          "AWS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_S3", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE"};

// Clears the AWS_* variables for a test and puts HOME somewhere empty, so
// the machine's own never count; restores nothing (the test process's
// environment is its own).
void clear_aws_environment() {
    // A caller that wants its own HOME must set it after this call, since the value is overwritten
    // here.
    for (const char *v : kAwsVariables) unsetenv(v);
    setenv("HOME", "/nonexistent", 1);
}

// Reads url whole through a stack made from o; the error line, or "".
std::string read_through(const vorn_stack_options &o, const std::string &url,
                         std::vector<unsigned char> *got) {
    // Starts as an empty string, so returning or copying it is well defined even if a failing call
    // leaves it untouched.
    char err[256] = "";
    vorn_stack *s = vorn_stack_new(&o, err, sizeof err);
    if (s == nullptr) return err;
    vorn_handle *h = nullptr;
    std::string out;
    if (vorn_stack_open(s, url.c_str(), nullptr, 0, &h, err, sizeof err) != VORN_OK) {
        out = err;
    } else {
        unsigned char buf[65536];
        for (;;) {
            size_t n = 0;
            if (vorn_read(h, buf, sizeof buf, &n) != VORN_OK) {
                // Copied into a std::string before vorn_close, because the text is obtained from
                // the handle that is about to go.
                out = vorn_last_error_msg(h);
                break;
            }
            // A successful read of zero bytes is the end of the object, which leaves out empty and
            // so reports success.
            if (n == 0) break;
            // Appends only the n bytes just read; after a later error, got still holds what came
            // before it.
            got->insert(got->end(), buf, buf + n);
        }
        vorn_close(h);
    }
    // Freed last, after the handle that was opened from it has been closed.
    vorn_stack_free(s);
    return out;
}

// The returned options hold a bare pointer into a static string, which keeps the endpoint text
// alive after the return. Each call assigns that string again, so use the options from one call
// before making the next.
vorn_stack_options path_style_options() {
    vorn_stack_options o{};
    static std::string endpoint;
    endpoint = store().endpoint();
    o.s3.endpoint = endpoint.c_str();
    o.s3.path_style = 1;
    return o;
}

TEST(S3Stack, KeysFromTheOptionsReadWithAndWithoutTheLayer) {
    clear_aws_environment();
    // Two layer settings times two strategies give four runs, each with a fresh stack, so the
    // counts checked at the end belong to one combination.
    for (int32_t layer : {VORN_STACK_LAYER_AUTO, VORN_STACK_LAYER_OFF}) {
        for (int32_t strategy : {VORN_STACK_STRATEGY_BLOCK, VORN_STACK_STRATEGY_STREAM}) {
            SCOPED_TRACE(std::to_string(layer) + "/" + std::to_string(strategy));
            vorn_stack_options o = path_style_options();
            o.layer = layer;
            o.strategy = strategy;
            // The stack copies the strings: the caller's buffers may go.
            std::string id = kKeyId, secret = kSecret;
            o.s3.access_key_id = id.c_str();
            o.s3.secret_key = secret.c_str();
            char err[256];
            vorn_stack *s = vorn_stack_new(&o, err, sizeof err);
            ASSERT_NE(s, nullptr) << err;
            // Overwrites the characters in place, as the length stays the same. A stack that had
            // kept the pointers would now sign with dashes and be refused by the store.
            id.assign(id.size(), '-');
            secret.assign(secret.size(), '-');
            vorn_handle *h = nullptr;
            ASSERT_EQ(vorn_stack_open(s, "s3://bkt/dir/obj.bin", nullptr, 0, &h, err, sizeof err),
                      VORN_OK)
                << err;
            std::vector<unsigned char> got(object().size());
            size_t n = 0;
            // One call has to fill a buffer of the object's full size; a short read would fail the
            // comparison of n below.
            ASSERT_EQ(vorn_read(h, got.data(), got.size(), &n), VORN_OK) << vorn_last_error_msg(h);
            EXPECT_EQ(n, got.size());
            EXPECT_TRUE(got == object());
            vorn_close(h);
            // Taken after the handle is closed but before the stack is freed, while the counters
            // still exist.
            vorn_stack_counts c;
            ASSERT_EQ(vorn_stack_stats(s, &c), VORN_OK);
            EXPECT_EQ(c.has_wire, 1);
            EXPECT_GT(c.wire.requests, 0u);
            // Automatic layering is expected to put the layer in for this object, and switching it
            // off must leave it out of the counts as well.
            EXPECT_EQ(c.has_layer, layer == VORN_STACK_LAYER_AUTO ? 1 : 0);
            vorn_stack_free(s);
        }
    }
}

// Each row builds its environment from nothing, reads the same object and expects either all its
// bytes or a given piece of the error. The stack must look at the environment only when
// s3_from_environment is set.
TEST(S3Stack, EnvironmentAndCredentialsFileOnlyWhenAsked) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_tmpl[] = "/tmp/vorn_s3_home.XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string file = std::string(dir_tmpl) + "/credentials";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The spacing differs on purpose of coverage: blanks around the equals sign, none, and one
    // trailing blank after the secret, which must not become part of it. The default profile holds
    // a key the store does not know, so a read that picks the wrong profile shows up as
    // InvalidAccessKeyId.
    fprintf(f,
            "# test keys\n[default]\naws_access_key_id = AKIDNOTKNOWN000001\n"
            "aws_secret_access_key = nope\n\n[reader]\naws_access_key_id=%s\n"
            "aws_secret_access_key = %s \naws_session_token = %s\n",
            kTempId, kTempSecret, kToken);
    fclose(f);

    struct Row {
        const char *what;
        std::vector<std::pair<const char *, std::string>> env;
        bool ask;
        // Matched as a substring of the error, so a row may give only the telling part.
        const char *error;  // nullptr: reads
    } rows[] = {
        {"variables ignored unless asked",
         {{"AWS_ACCESS_KEY_ID", kKeyId}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
         false,
         "s3:// URLs need an access key id and a secret key: give them in the options, or let "
         "the stack read the environment's (s3_from_environment)"},
        {"variables",
         {{"AWS_ACCESS_KEY_ID", kKeyId}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
         true,
         nullptr},
        {"variables with a token",
         {{"AWS_ACCESS_KEY_ID", kTempId},
          {"AWS_SECRET_ACCESS_KEY", kTempSecret},
          {"AWS_SESSION_TOKEN", kToken}},
         true,
         nullptr},
        {"the file's profile",
         {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "reader"}},
         true,
         nullptr},
        {"the file's default profile",
         {{"AWS_SHARED_CREDENTIALS_FILE", file}},
         true,
         "InvalidAccessKeyId (HTTP 403)"},
        {"the file under HOME",
         {{"HOME", dir_tmpl}, {"AWS_PROFILE", "reader"}},
         true,
         "need an access key id"},  // HOME/.aws/credentials does not exist
        {"nothing anywhere",
         {},
         true,
         "s3:// URLs need an access key id and a secret key: give them in the options, in "
         "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or in the credentials file"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        clear_aws_environment();
        // Runs after the clearing, so that a row's own HOME replaces the empty one.
        for (const auto &e : r.env) setenv(e.first, e.second.c_str(), 1);
        vorn_stack_options o = path_style_options();
        o.s3_from_environment = r.ask ? 1 : 0;
        std::vector<unsigned char> got;
        // Covers making the stack, opening and reading, so a row need not say at which of these
        // steps its error appears.
        const std::string err = read_through(o, "s3://bkt/dir/obj.bin", &got);
        if (r.error) {
            EXPECT_NE(err.find(r.error), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(got == object());
        }
        // Checked for the rows that succeed too, where err is empty.
        expect_no_secret(err);
    }
    clear_aws_environment();
    // The file goes first, since rmdir removes only an empty directory.
    remove(file.c_str());
    rmdir(dir_tmpl);
}

TEST(S3Stack, HttpUrlsOnTheSameStackAreNotSigned) {
    clear_aws_environment();
    vorn_stack_options o = path_style_options();
    o.s3.access_key_id = kKeyId;
    o.s3.secret_key = kSecret;
    // Without the layer, no cached bytes stand between these opens and the store's log.
    o.layer = VORN_STACK_LAYER_OFF;
    char err[256];
    vorn_stack *s = vorn_stack_new(&o, err, sizeof err);
    ASSERT_NE(s, nullptr) << err;
    // The store is shared between tests, so only log entries from this index on belong to this
    // one.
    const size_t from = store().seen().size();
    for (const std::string &url :
         {std::string("s3://bkt/dir/obj.bin"), store().plain_endpoint() + "/bkt/dir/obj.bin"}) {
        vorn_handle *h = nullptr;
        ASSERT_EQ(vorn_stack_open(s, url.c_str(), nullptr, 0, &h, err, sizeof err), VORN_OK) << err;
        int64_t len = -1;
        // Asking for the length is enough to make a request; the body is not needed here.
        EXPECT_EQ(vorn_length(h, &len), VORN_OK) << vorn_last_error_msg(h);
        EXPECT_EQ(len, int64_t(object().size()));
        vorn_close(h);
    }
    vorn_stack_free(s);
    std::vector<Seen> seen = store().seen();
    int plain = 0, signed_ok = 0;
    for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].listener == "plain") {
            ++plain;
            EXPECT_TRUE(seen[i].credentials.empty());
        } else {
            // Adds one for each request below 400, so a refused signature does not count as a
            // signed success.
            signed_ok += seen[i].status < 400;
        }
    }
    // Without these two counts the loop would also pass on an empty log, having checked nothing.
    EXPECT_GT(plain, 0);
    EXPECT_GT(signed_ok, 0);
}

}  // namespace
