// Masking of URL secrets: userinfo passwords and credential query values,
// in whole URLs and in texts that quote URLs, and the caller-buffer rules.
#include "shared/url_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string masked_url(const std::string &url) {
    std::vector<char> out(url.size() * 2 + 64, '#');
    size_t n = mask_url(url.c_str(), out.data(), out.size());
    EXPECT_LT(n, out.size());
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

std::string masked_text(const std::string &text) {
    std::vector<char> out(text.size() * 2 + 64, '#');
    size_t n = mask_text(text.c_str(), out.data(), out.size());
    EXPECT_LT(n, out.size());
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

struct Row {
    const char *name;
    std::string in, shown;
};

TEST(UrlMask, WholeUrls) {
    const Row rows[] = {
        {"password", "http://user:secret@example.com/file.bin",
         "http://user:xxxxx@example.com/file.bin"},
        {"password and port", "https://user:pw@example.com:8443/a/b?q=1#f",
         "https://user:xxxxx@example.com:8443/a/b?q=1#f"},
        {"password, no path", "http://user:secret@example.com", "http://user:xxxxx@example.com"},
        {"one-byte password", "http://u:p@h/", "http://u:xxxxx@h/"},
        {"long password", "http://u:" + std::string(300, 's') + "@h/x", "http://u:xxxxx@h/x"},
        {"colon in password", "http://u:a:b@h/", "http://u:xxxxx@h/"},
        {"'@' in password", "http://u:p@ss@h/", "http://u:xxxxx@h/"},
        {"'#' in password", "http://u:p#ss@h/f", "http://u:xxxxx@h/f"},
        {"'?' in password", "http://u:p?ss@h/f", "http://u:xxxxx@h/f"},
        {"'/' in password", "http://u:p/ss@h/f", "http://u:xxxxx@h/f"},
        {"'/' and '@' in password", "http://u:p@s/s@h/f", "http://u:xxxxx@h/f"},
        {"percent-encoded password", "http://u:p%40ss@h/", "http://u:xxxxx@h/"},
        {"empty user name", "ftp://:pw@h/f", "ftp://:xxxxx@h/f"},
        {"three slashes", "http:///user:pw@host/f", "http:///user:xxxxx@host/f"},
        {"one slash", "http:/user:pw@host/f", "http:/user:xxxxx@host/f"},
        {"backslashes", "http:\\\\user:pw@host/f", "http:\\\\user:xxxxx@host/f"},
        {"no slashes after the scheme", "mem:user:pw@host", "mem:xxxxx@host"},
        {"no scheme", "user:pw@example.com/f", "user:xxxxx@example.com/f"},
        {"'@' in user name", "http://us@er:pw@h/", "http://us@er:xxxxx@h/"},
        {"port, then '@' later (masked when in doubt)", "http://h:8080/a@b", "http://h:xxxxx@b"},
        {"empty password", "http://user:@example.com/f", "http://user:@example.com/f"},
        {"user only", "http://user@example.com/f", "http://user@example.com/f"},
        {"no userinfo", "https://example.com/file.bin", "https://example.com/file.bin"},
        {"port, no userinfo", "http://example.com:8080/f", "http://example.com:8080/f"},
        {"'@' in path", "http://example.com/a:b@c/d", "http://example.com/a:b@c/d"},
        {"'@' in query", "http://example.com/f?u=a:b@c", "http://example.com/f?u=a:b@c"},
        {"'@' in query right after host", "http://example.com?u=a:b@c",
         "http://example.com?u=a:b@c"},
        {"'@' in fragment", "http://example.com#a:b@c", "http://example.com#a:b@c"},
        {"simulated", "mem:1", "mem:1"},
        {"empty", "", ""},
        // Credential parameters.
        {"S3 presigned",
         "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256"
         "&X-Amz-Credential=AKIA%2F20240101&X-Amz-Date=20240101T000000Z"
         "&X-Amz-Security-Token=FwoG&X-Amz-Signature=abcdef0123",
         "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256"
         "&X-Amz-Credential=xxxxx&X-Amz-Date=20240101T000000Z"
         "&X-Amz-Security-Token=xxxxx&X-Amz-Signature=xxxxx"},
        {"GCS signed", "https://s.example/o?X-Goog-Credential=c&X-Goog-Signature=s&x=1",
         "https://s.example/o?X-Goog-Credential=xxxxx&X-Goog-Signature=xxxxx&x=1"},
        {"Azure SAS", "https://a.blob.example/c/b?sv=2020&sig=abc%2Bdef%3D&se=1",
         "https://a.blob.example/c/b?sv=2020&sig=xxxxx&se=1"},
        {"CloudFront", "https://d.example/f?Expires=1&Signature=s~x&Key-Pair-Id=K1&Policy=p",
         "https://d.example/f?Expires=1&Signature=xxxxx&Key-Pair-Id=xxxxx&Policy=xxxxx"},
        {"tokens and keys", "https://h/f?token=t&access_token=a&api_key=k",
         "https://h/f?token=xxxxx&access_token=xxxxx&api_key=xxxxx"},
        {"names without case", "https://h/f?X-AMZ-SIGNATURE=s&Sig=t&TOKEN=u",
         "https://h/f?X-AMZ-SIGNATURE=xxxxx&Sig=xxxxx&TOKEN=xxxxx"},
        {"percent-escaped name", "https://h/f?X%2DAmz%2DSignature=s",
         "https://h/f?X%2DAmz%2DSignature=xxxxx"},
        {"value up to the fragment", "https://h/f?sig=abc#frag", "https://h/f?sig=xxxxx#frag"},
        {"token in the fragment", "https://h/cb#access_token=abc&x=1",
         "https://h/cb#access_token=xxxxx&x=1"},
        {"empty value", "https://h/f?sig=&x=1", "https://h/f?sig=&x=1"},
        {"name as a suffix is another name", "https://h/f?mysig=abc&tokens=1&keys=2&codes=3",
         "https://h/f?mysig=abc&tokens=1&keys=2&codes=3"},
        {"session and sign-in names", "https://h/cb?auth=a&code=c&jwt=j&session=s&signature=g",
         "https://h/cb?auth=xxxxx&code=xxxxx&jwt=xxxxx&session=xxxxx&signature=xxxxx"},
        {"array signature", "https://h/f?sig[]=a&sig[]=b&sig%5B%5D=c",
         "https://h/f?sig[]=xxxxx&sig[]=xxxxx&sig%5B%5D=xxxxx"},
        {"credential endings",
         "https://h/f?upload_token=t&private_key=k&app_secret=s&x-ms-signature=g",
         "https://h/f?upload_token=xxxxx&private_key=xxxxx&app_secret=xxxxx&x-ms-signature=xxxxx"},
        {"endings without case", "https://h/f?Upload_TOKEN=t&X-Ms-Signature=g&APP_SECRET=s",
         "https://h/f?Upload_TOKEN=xxxxx&X-Ms-Signature=xxxxx&APP_SECRET=xxxxx"},
        {"escaped ending", "https://h/f?my%5Fkey=k", "https://h/f?my%5Fkey=xxxxx"},
        {"ending of a long name",
         "https://h/f?" + std::string(100, 'a') + "_token=t&" + std::string(100, 'a') + "=v",
         "https://h/f?" + std::string(100, 'a') + "_token=xxxxx&" + std::string(100, 'a') + "=v"},
        {"an ending is not the whole name", "https://h/f?_tokens=1&key_=2&signature2=3&asig=4",
         "https://h/f?_tokens=1&key_=2&signature2=3&asig=4"},
        {"a listed name inside a long one", "https://h/f?" + std::string(70, 'b') + "sig=1",
         "https://h/f?" + std::string(70, 'b') + "sig=1"},
        {"name without '='", "https://h/sig/token?x=1", "https://h/sig/token?x=1"},
        {"password and signature", "https://u:pw@h/f?sig=abc", "https://u:xxxxx@h/f?sig=xxxxx"},
        {"a URL in the query", "https://h/r?next=http://u:pw@g/x",
         "https://h/r?next=http://u:xxxxx@g/x"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(masked_url(r.in), r.shown);
    }
}

TEST(UrlMask, Texts) {
    const Row rows[] = {
        {"quoted proxy URL", "Unsupported proxy scheme for 'gopher://bob:SECRET@host'",
         "Unsupported proxy scheme for 'gopher://bob:xxxxx@host'"},
        {"two URLs", "from http://a:pw1@h1/x to https://b:pw2@h2/y",
         "from http://a:xxxxx@h1/x to https://b:xxxxx@h2/y"},
        {"URL ends at a space", "http://h:80/a and user@example.com",
         "http://h:80/a and user@example.com"},
        {"URL at a line end", "GET http://u:p@h/\nnext", "GET http://u:xxxxx@h/\nnext"},
        {"three slashes", "open 'http:///u:pw@h'", "open 'http:///u:xxxxx@h'"},
        {"signed URL", "HTTP 403 for https://h/f?X-Amz-Signature=abc&x=1",
         "HTTP 403 for https://h/f?X-Amz-Signature=xxxxx&x=1"},
        {"quoted signature value", "bad \"sig=abc\" given", "bad \"sig=xxxxx\" given"},
        {"pair outside a URL", "retry with token=abc123 later", "retry with token=xxxxx later"},
        {"no '/' after a colon is not a URL", "error: user:pw@host refused",
         "error: user:pw@host refused"},
        {"scheme inside a word", "xhttp://u:p@h", "xhttp://u:xxxxx@h"},
        {"plain text", "Connection refused", "Connection refused"},
        {"'=' in prose", "a=b, c = d", "a=b, c = d"},
        {"signed request's header lines",
         "> GET /b/k\r\n> Authorization: AWS4-HMAC-SHA256 Credential=AKIAX/20270103/us-east-1/s3/"
         "aws4_request, SignedHeaders=host, Signature=0f1e\r\n> x-amz-security-token:  FwoG+z==\r\n",
         "> GET /b/k\r\n> Authorization: xxxxx\r\n> x-amz-security-token:  xxxxx\r\n"},
        {"credential pair outside its header", "scope Credential=AKIAX/2027 refused",
         "scope Credential=xxxxx refused"},
        {"credentials file lines", "aws_secret_access_key=wJal\naws_session_token=IQoJ",
         "aws_secret_access_key=xxxxx\naws_session_token=xxxxx"},
        {"header name inside a word", "noauthorization: kept", "noauthorization: kept"},
        {"header with no value", "Authorization:\n", "Authorization:\n"},
        {"empty", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(masked_text(r.in), r.shown);
    }
}

// The result is cut to the buffer and NUL-terminated; the return value is
// the whole masked length; a cut never exposes a secret byte.
TEST(UrlMask, CallerBuffer) {
    const std::string url = "http://u:secret@h/f?sig=topsecret";
    const std::string whole = "http://u:xxxxx@h/f?sig=xxxxx";
    for (size_t cap = 0; cap <= whole.size() + 2; cap++) {
        SCOPED_TRACE(cap);
        std::vector<char> out(cap + 1, '#');
        for (int text = 0; text < 2; text++) {
            std::fill(out.begin(), out.end(), '#');
            size_t n = text ? mask_text(url.c_str(), out.data(), cap)
                            : mask_url(url.c_str(), out.data(), cap);
            EXPECT_EQ(n, whole.size());
            EXPECT_EQ(out[cap], '#');  // nothing past cap
            if (cap == 0) continue;
            size_t kept = std::min(cap - 1, whole.size());
            EXPECT_EQ(std::string(out.data()), whole.substr(0, kept));
        }
    }
    // A mask longer than what it hides makes the text grow.
    char out[64];
    EXPECT_EQ(mask_url("http://u:p@h/", out, sizeof out), 17u);
    EXPECT_STREQ(out, "http://u:xxxxx@h/");
}

}  // namespace
