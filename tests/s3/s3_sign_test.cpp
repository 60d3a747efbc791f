// The request signer and the object-store helpers, pure functions compiled
// in from the transport's sources: signatures compared with botocore's for
// a table of requests, s3:// names, the key id as shown, and the texts of a
// store's refusals.
#include <gtest/gtest.h>

#include "curl_internal.h"
#include "s3_fixture.h"
#include "sigv4.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef VORN_SIGV4_VECTORS_PY
#error "VORN_SIGV4_VECTORS_PY must name tests/s3/sigv4_vectors.py"
#endif

namespace {

struct SignCase {
    const char *what;
    const char *method, *url;
    const char *token, *region, *service;
    long long when;
    std::vector<std::string> lines;
};

// A JSON string literal of s (the cases hold no control bytes).
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The value of "name" in one JSON line botocore's side wrote, unescaped.
std::string json_string(const std::string &line, const std::string &name) {
    size_t at = line.find("\"" + name + "\": \"");
    if (at == std::string::npos) return "<missing>";
    std::string out;
    for (size_t i = at + name.size() + 5; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        char e = line[++i];
        out += e == 'n' ? '\n' : e;
    }
    return out;
}

const char kKeyId[] = "AKIDEXAMPLE00000001";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

TEST(Sigv4Sign, MatchesBotocoreForEachRequestShape) {
    const std::vector<SignCase> cases = {
        {"plain GET",
         "GET",
         "http://127.0.0.1:9000/bucket/key.bin",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"HEAD",
         "HEAD",
         "http://127.0.0.1:9000/bucket/key.bin",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"default port left out of Host",
         "GET",
         "http://example.com:80/b/k",
         nullptr,
         "eu-central-1",
         "s3",
         1700000000,
         {}},
        {"https, host in capitals",
         "GET",
         "https://Bucket.S3.Example.COM/k",
         nullptr,
         "eu-west-3",
         "s3",
         1735689599,
         {}},
        {"IPv6 host with port",
         "GET",
         "http://[::1]:9000/b/k",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"encoded path taken as sent",
         "GET",
         "http://127.0.0.1:9000/b/dir/a%20b/%E2%82%AC.txt",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"query sorted",
         "GET",
         "http://127.0.0.1:9000/b/k?versionId=3&acl=&partNumber=2",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"repeated names sorted by value",
         "GET",
         "http://127.0.0.1:9000/b/k?b=2&a=9&a=1",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"encoded query values",
         "GET",
         "http://127.0.0.1:9000/b/k?prefix=a%2Fb&x=%20y~",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"session token",
         "GET",
         "http://127.0.0.1:9000/b/k",
         "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJGMEQCIFtoken==",
         "us-east-1",
         "s3",
         1700000000,
         {}},
        {"caller's x-amz-* lines signed, others not",
         "GET",
         "http://127.0.0.1:9000/b/k",
         nullptr,
         "us-east-1",
         "s3",
         1700000000,
         {"x-amz-request-payer: requester", "X-Amz-Meta-Note:   two   spaces  ", "Accept: */*",
          "x-amz-removed:"}},
        {"another service encodes the path again",
         "GET",
         "https://service.example.com/a%20b/c~d",
         nullptr,
         "us-west-2",
         "execute-api",
         1700000000,
         {}},
    };

    std::string in_path = "/tmp/vorn_sigv4_cases.XXXXXX";
    int fd = mkstemp(in_path.data());
    ASSERT_GE(fd, 0);
    FILE *in = fdopen(fd, "w");
    for (const SignCase &c : cases) {
        std::string lines = "[";
        for (const std::string &l : c.lines) lines += (lines.size() > 1 ? "," : "") + quoted(l);
        fprintf(in,
                "{\"method\": %s, \"url\": %s, \"key_id\": %s, \"secret\": %s, \"token\": %s, "
                "\"region\": %s, \"service\": %s, \"when\": %lld, \"lines\": %s]}\n",
                quoted(c.method).c_str(), quoted(c.url).c_str(), quoted(kKeyId).c_str(),
                quoted(kSecret).c_str(), c.token ? quoted(c.token).c_str() : "null",
                quoted(c.region).c_str(), quoted(c.service).c_str(), c.when, lines.c_str());
    }
    fclose(in);
    const std::string python = vs3::find_python();
    ASSERT_FALSE(python.empty());
    const std::string cmd = python + " " VORN_SIGV4_VECTORS_PY " < " + in_path;
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> answers;
    char buf[8192];
    while (fgets(buf, sizeof buf, out)) answers.push_back(buf);
    ASSERT_EQ(pclose(out), 0) << "botocore's side failed";
    remove(in_path.c_str());
    ASSERT_EQ(answers.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const SignCase &c = cases[i];
        SCOPED_TRACE(c.what);
        vorn_curl_sigv4 in_keys{};
        in_keys.access_key_id = kKeyId;
        in_keys.secret_key = kSecret;
        in_keys.session_token = c.token;
        in_keys.region = c.region;
        in_keys.service = c.service;
        vcurl_sigv4_keys *k = vcurl_sigv4_copy(&in_keys);
        ASSERT_NE(k, nullptr);
        struct curl_slist *lines = nullptr;
        for (const std::string &l : c.lines) lines = curl_slist_append(lines, l.c_str());
        vcurl_sigv4_signed s;
        ASSERT_EQ(vcurl_sigv4_sign(k, c.method, c.url, lines, time_t(c.when), &s), 0);
        EXPECT_EQ(s.canonical, json_string(answers[i], "canonical"));
        EXPECT_EQ(s.to_sign, json_string(answers[i], "to_sign"));
        EXPECT_EQ(s.authorization, json_string(answers[i], "authorization"));
        vcurl_sigv4_signed_free(&s);
        curl_slist_free_all(lines);
        vcurl_sigv4_free(k);
    }
}

TEST(Sigv4Sign, LinesCarryTheSignatureAndKeepTheCallersFirst) {
    vorn_curl_sigv4 in_keys{};
    in_keys.access_key_id = kKeyId;
    in_keys.secret_key = kSecret;
    in_keys.session_token = "tok";
    vcurl_sigv4_keys *k = vcurl_sigv4_copy(&in_keys);
    ASSERT_NE(k, nullptr);
    struct curl_slist *caller = curl_slist_append(nullptr, "Accept: */*");
    struct curl_slist *out = nullptr;
    ASSERT_EQ(vcurl_sigv4_lines(k, "GET", "http://127.0.0.1:1/b/k", caller, 1700000000, &out), 0);
    std::vector<std::string> got;
    for (struct curl_slist *l = out; l; l = l->next) got.push_back(l->data);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "Accept: */*");
    EXPECT_EQ(got[1], "Host: 127.0.0.1:1");
    EXPECT_EQ(got[2], "x-amz-date: 20231114T221320Z");
    EXPECT_EQ(got[3], "x-amz-content-sha256: " VCURL_SIGV4_EMPTY_PAYLOAD);
    EXPECT_EQ(got[4], "x-amz-security-token: tok");
    EXPECT_EQ(got[5].rfind("Authorization: AWS4-HMAC-SHA256 Credential=" + std::string(kKeyId) +
                               "/20231114/us-east-1/s3/aws4_request, SignedHeaders=host;"
                               "x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature=",
                           0),
              0u)
        << got[5];
    curl_slist_free_all(out);

    // A token among the caller's lines is signed as theirs, not sent twice.
    caller = curl_slist_append(caller, "x-amz-security-token: theirs");
    ASSERT_EQ(vcurl_sigv4_lines(k, "GET", "http://127.0.0.1:1/b/k", caller, 1700000000, &out), 0);
    int tokens = 0;
    for (struct curl_slist *l = out; l; l = l->next)
        tokens += strncasecmp(l->data, "x-amz-security-token:", 21) == 0;
    EXPECT_EQ(tokens, 1);
    curl_slist_free_all(out);
    curl_slist_free_all(caller);

    EXPECT_EQ(vcurl_sigv4_lines(k, "GET", "not a url", nullptr, 1700000000, &out), -1);
    EXPECT_EQ(out, nullptr);
    vcurl_sigv4_free(k);
}

TEST(Sigv4Keys, UsableOnlyWithKeyIdAndSecret) {
    struct Row {
        const char *id, *secret;
        int usable;
    } rows[] = {
        {"AKID", "s", 1}, {"AKID", nullptr, 0}, {nullptr, "s", 0}, {"", "s", 0}, {"AKID", "", 0}};
    for (const Row &r : rows) {
        vorn_curl_sigv4 in{};
        in.access_key_id = r.id;
        in.secret_key = r.secret;
        vcurl_sigv4_keys *k = vcurl_sigv4_copy(&in);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(vcurl_sigv4_usable(k), r.usable) << (r.id ? r.id : "(null)");
        EXPECT_STREQ(k->region, "us-east-1");
        EXPECT_STREQ(k->service, "s3");
        vcurl_sigv4_free(k);
    }
}

TEST(S3Names, MapToTheEndpointInEitherStyle) {
    struct Row {
        const char *endpoint, *region;
        int path_style;
        const char *url, *want;  // want nullptr: refused
    } rows[] = {
        {"http://127.0.0.1:9000", nullptr, 1, "s3://bkt/dir/obj.bin",
         "http://127.0.0.1:9000/bkt/dir/obj.bin"},
        {"http://127.0.0.1:9000/", nullptr, 1, "s3://bkt/a", "http://127.0.0.1:9000/bkt/a"},
        {"http://localhost:9000", nullptr, 0, "s3://bkt/dir/obj.bin",
         "http://bkt.localhost:9000/dir/obj.bin"},
        {"https://store.example/prefix", nullptr, 0, "s3://bkt/k",
         "https://bkt.store.example/prefix/k"},
        {nullptr, "eu-west-1", 0, "s3://bkt/k", "https://bkt.s3.eu-west-1.amazonaws.com/k"},
        {nullptr, nullptr, 1, "s3://bkt/k", "https://s3.us-east-1.amazonaws.com/bkt/k"},
        {"http://h", nullptr, 1, "s3://bkt/a b/50%/\xe2\x82\xac",
         "http://h/bkt/a%20b/50%25/%E2%82%AC"},
        {"http://h", nullptr, 1, "S3://bkt", "http://h/bkt/"},
        {"http://h", nullptr, 1, "s3:///k", nullptr},
        {"http://h", nullptr, 1, "s3://", nullptr},
        {"http://h", nullptr, 1, "http://other/x?y=1", "http://other/x?y=1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        vorn_curl_sigv4 in{};
        in.access_key_id = "AKID";
        in.secret_key = "s";
        in.endpoint = r.endpoint;
        in.region = r.region;
        in.path_style = r.path_style;
        vcurl_sigv4_keys *k = vcurl_sigv4_copy(&in);
        ASSERT_NE(k, nullptr);
        char *got = vcurl_s3_url(k, r.url);
        if (r.want)
            EXPECT_STREQ(got, r.want);
        else
            EXPECT_EQ(got, nullptr);
        free(got);
        vcurl_sigv4_free(k);
    }
}

TEST(Sigv4Keys, KeyIdShownMasked) {
    struct Row {
        const char *id, *shown;
    } rows[] = {{"AKIAIOSFODNN7EXAMPLE", "AKIAxxxxx"},
                {"ASIA1234", "ASIAxxxxx"},
                {"SHORT", "xxxxx"},
                {"", "xxxxx"},
                {nullptr, "xxxxx"}};
    for (const Row &r : rows) {
        char out[32];
        vcurl_sigv4_key_shown(r.id, out, sizeof out);
        EXPECT_STREQ(out, r.shown);
    }
}

TEST(S3Texts, KeysQuotedAnywhereAreHidden) {
    const char *const keys[] = {"SECRET/k+", "TOKEN==", nullptr, ""};
    struct Row {
        const char *in, *shown;
        size_t cap;
    } rows[] = {
        {"failed with SECRET/k+ and TOKEN== twice: SECRET/k+",
         "failed with xxxxx and xxxxx twice: xxxxx", 256},
        {"SECRET/k+SECRET/k+", "xxxxxxxxxx", 256},
        {"SECRET/k (a prefix) stays", "SECRET/k (a prefix) stays", 256},
        {"", "", 256},
        {"SECRET/k+ cut", "xxx", 4},
    };
    for (const Row &r : rows) {
        char out[256];
        vcurl_hide_keys(r.in, keys, 4, out, r.cap);
        EXPECT_STREQ(out, r.shown) << r.in;
    }
}

TEST(S3Refusals, NameTheCodeAndTheNextStep) {
    const std::string doc_head = "<?xml version=\"1.0\"?><Error><Code>";
    struct Row {
        int status;
        std::string body;
        const char *want;  // nullptr: not named
    } rows[] = {
        {403,
         doc_head +
             "SignatureDoesNotMatch</Code><Message>m</Message><AWSAccessKeyId>"
             "AKIAIOSFODNN7EXAMPLE</AWSAccessKeyId><StringToSign>AWS4</StringToSign></Error>",
         "SignatureDoesNotMatch (HTTP 403): the signature does not match: the secret key (or the "
         "region) is not the one of access key id AKIAxxxxx; check the secret key and the "
         "region"},
        {403, doc_head + "InvalidAccessKeyId</Code></Error>",
         "InvalidAccessKeyId (HTTP 403): the store knows no access key id AKIAxxxxx; check the "
         "access key id"},
        {400, doc_head + "ExpiredToken</Code><Message>The provided token has expired.</Message>",
         "ExpiredToken (HTTP 400): the session token has expired; get fresh temporary "
         "credentials"},
        {403, doc_head + "RequestTimeTooSkewed</Code></Error>",
         "RequestTimeTooSkewed (HTTP 403): this machine's clock is off from the store's by more "
         "than 15 minutes; set the clock right"},
        {403, doc_head + "AccessDenied</Code></Error>",
         "AccessDenied (HTTP 403): access key id AKIAxxxxx may not read this object; check the "
         "bucket, the key and its permissions"},
        {409, doc_head + "OperationAborted</Code><Message>try later</Message></Error>",
         "OperationAborted (HTTP 409): try later"},
        {501, doc_head + "NotImplemented</Code></Error>", "NotImplemented (HTTP 501)"},
        {403, "<html>Forbidden</html>", nullptr},
        {403, doc_head + "</Code>", nullptr},
        {403, doc_head + "Bad Code<script></Code>", nullptr},
        {403, doc_head + "NoEnd", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.body);
        char out[CURL_ERROR_SIZE];
        const bool named = vcurl_s3_refusal_text(r.status, r.body.data(), r.body.size(),
                                                 "AKIAIOSFODNN7EXAMPLE", out, sizeof out);
        EXPECT_EQ(named, r.want != nullptr);
        if (named && r.want) {
            EXPECT_STREQ(out, r.want);
        }
    }
}

}  // namespace
