// The vorn tool with curl's signing options against the test store: -u and
// --s3-endpoint for s3:// names, --aws-sigv4 for http:// URLs of the store,
// a session token as -H 'x-amz-security-token: ...'; refusals end with the
// store's named error and their exit status; misused options are usage
// errors; and no run, verbose and with the report, prints a secret.
#include "test_store.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vs3;

// Adds nothing to ToolProcess; it gives these tests a suite name of their own.
class S3Tool : public vt::ToolProcess {};

// Runs every row twice, quietly and then with -v and --report, so the status, the message and the
// absence of secrets must hold for both kinds of output.
TEST_F(S3Tool, EachWayOfGivingKeysAndEachRefusal) {
    const std::string ep = store().endpoint();
    const std::string right = std::string(kKeyId) + ":" + kSecret;
    const std::string temp = std::string(kTempId) + ":" + kTempSecret;
    const std::string token = std::string("x-amz-security-token: ") + kToken;
    struct Row {
        const char *what;
        // The command has to come first and the URL last, because the loop inserts options at
        // fixed distances from both ends.
        std::vector<std::string> args;  // before -o FILE
        // The rows use 0 for a complete read, 1 for a request the store refuses, 2 for a usage
        // error and 44 for a missing object.
        int status;
        const char *says;  // on standard error; nullptr: the object, byte for byte
    } rows[] = {
        {"s3:// with -u",
         {"cat", "-u", right, "--s3-endpoint", ep, "s3://bkt/dir/obj.bin"},
         0,
         nullptr},
        {"block mode, no layer",
         {"cat", "--strategy", "block", "--no-cache-layer", "-u", right, "--s3-endpoint", ep,
          "s3://bkt/dir/obj.bin"},
         0,
         nullptr},
        {"http:// with --aws-sigv4 and a query",
         {"cat", "--aws-sigv4", "aws:amz:us-east-1:s3", "-u", right,
          ep + "/bkt/dir/obj.bin?versionId=2&a=1"},
         0,
         nullptr},
        {"session token as a header line",
         {"cat", "-u", temp, "-H", token, "--s3-endpoint", ep, "s3://bkt/dir/obj.bin"},
         0,
         nullptr},
        {"wrong secret",
         {"cat", "-u", std::string(kKeyId) + ":" + kWrongSecret, "--s3-endpoint", ep,
          "s3://bkt/dir/obj.bin"},
         1,
         "SignatureDoesNotMatch (HTTP 403)"},
        {"expired token",
         {"cat", "-u", std::string(kOldId) + ":" + kOldSecret, "-H",
          std::string("x-amz-security-token: ") + kOldToken, "--s3-endpoint", ep,
          "s3://bkt/dir/obj.bin"},
         1,
         "ExpiredToken (HTTP 400): the session token has expired"},
        {"clock an hour off",
         {"cat", "-u", right, "--s3-endpoint", skewed_store().endpoint(), "s3://bkt/dir/obj.bin"},
         1,
         "RequestTimeTooSkewed"},
        {"missing key",
         {"cat", "-u", right, "--s3-endpoint", ep, "s3://bkt/no/such.bin"},
         44,
         "not_found"},
        {"s3:// without keys",
         {"cat", "--s3-endpoint", ep, "s3://bkt/dir/obj.bin"},
         2,
         "s3:// URLs need -u KEY:SECRET"},
        {"-u without a colon",
         {"cat", "-u", kSecret, "s3://bkt/dir/obj.bin"},
         2,
         "-u: expected KEY:SECRET"},
        {"--aws-sigv4 of another provider",
         {"cat", "--aws-sigv4", "osc:ec2:eu:s3", "-u", right, ep + "/bkt/dir/obj.bin"},
         2,
         "is not aws:amz:REGION:SERVICE"},
        {"--aws-sigv4 without -u",
         {"cat", "--aws-sigv4", "aws:amz", ep + "/bkt/dir/obj.bin"},
         2,
         "--aws-sigv4 needs -u KEY:SECRET"},
        {"-u on http:// without --aws-sigv4",
         {"cat", "-u", right, ep + "/bkt/dir/obj.bin"},
         2,
         "-u/--user gives the keys of --aws-sigv4"},
        {"--s3-endpoint on http://",
         {"cat", "--aws-sigv4", "aws:amz", "-u", right, "--s3-endpoint", ep,
          ep + "/bkt/dir/obj.bin"},
         2,
         "--s3-endpoint applies to s3:// URLs only"},
        {"signing options on mem:", {"cat", "-u", right, "mem:x"}, 2, "--user applies to"},
    };
    for (const Row &r : rows) {
        for (bool chatty : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (chatty ? " (-v --report)" : ""));
            // A copy, so that the second run starts from the row's own arguments and not from
            // those already extended.
            std::vector<std::string> args = r.args;
            // Goes in right after the command: "cat -u K URL" becomes "cat -v --report -u K URL".
            if (chatty) args.insert(args.begin() + 1, {"-v", "--report"});
            // Goes in just before the URL, turning the same example into "cat -v --report -u K -o
            // FILE URL".
            args.insert(args.end() - 1, {"-o", path("out")});
            const vt::Outcome o = run(args);
            EXPECT_EQ(o.status, r.status) << o.err;
            // A row without a message must have written the whole object, so the output file is
            // compared with it and standard error is left unchecked, which lets the chatty run
            // print there.
            if (r.says)
                EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
            else
                EXPECT_TRUE(vt::slurp(path("out")) ==
                            std::string(object().begin(), object().end()));
            // Both streams are joined and searched, since verbose lines and the report must be as
            // free of keys as the errors are.
            expect_no_secret(o.out + o.err);
        }
    }
}

}  // namespace
