// The keys of a stack's s3:// transport: copied from the options, completed
// from the AWS_* variables and the credentials file only when the options
// ask, and wiped when the stack is freed.
#include "stack_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vstack {
namespace {

void wipe(char *s) {
    if (s == nullptr) return;
    volatile char *p = s;
    while (*p) *p++ = 0;
}

// The fields of vorn_curl_sigv4 that are strings, in one order.
const char **field(vorn_curl_sigv4 *k, int i) {
    const char **all[] = {&k->access_key_id, &k->secret_key, &k->session_token,
                          &k->region,        &k->service,    &k->endpoint};
    return all[i];
}
constexpr int kFields = 6;

const char *env(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && v[0] ? v : nullptr;
}

// What one profile of a credentials file says (malloc'ed, NULL = absent).
struct FileKeys {
    char *id = nullptr, *secret = nullptr, *token = nullptr;
    ~FileKeys() {
        char *all[] = {id, secret, token};
        for (char *p : all) {
            wipe(p);
            free(p);
        }
    }
};

// s without its blanks at both ends, in place.
char *trim(char *s) {
    while (*s == ' ' || *s == '\t') ++s;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

// Reads profile's keys from the INI file at path: "[profile]" sections of
// "name = value" lines, '#' and ';' starting comments. False when the file
// cannot be read or memory runs out.
bool read_credentials_file(const char *path, const char *profile, FileKeys *out) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) return false;
    char line[4096];
    bool in_profile = false, ok = true;
    while (ok && fgets(line, sizeof line, f) != nullptr) {
        char *l = trim(line);
        if (l[0] == '#' || l[0] == ';' || l[0] == '\0') continue;
        if (l[0] == '[') {
            char *end = strchr(l, ']');
            if (end != nullptr) *end = '\0';
            in_profile = strcmp(trim(l + 1), profile) == 0;
            continue;
        }
        char *eq = strchr(l, '=');
        if (!in_profile || eq == nullptr) continue;
        *eq = '\0';
        const char *name = trim(l);
        const char *value = trim(eq + 1);
        char **slot = strcmp(name, "aws_access_key_id") == 0       ? &out->id
                      : strcmp(name, "aws_secret_access_key") == 0 ? &out->secret
                      : strcmp(name, "aws_session_token") == 0     ? &out->token
                                                                   : nullptr;
        if (slot != nullptr && value[0]) {
            wipe(*slot);
            free(*slot);
            ok = (*slot = strdup(value)) != nullptr;
        }
    }
    wipe(line);
    fclose(f);
    return ok;
}

// The credentials file's path, as the AWS tools find it.
bool credentials_path(char *out, size_t cap) {
    const char *given = env("AWS_SHARED_CREDENTIALS_FILE");
    const char *home = env("HOME");
    int n = given != nullptr  ? snprintf(out, cap, "%s", given)
            : home != nullptr ? snprintf(out, cap, "%s/.aws/credentials", home)
                              : -1;
    return n > 0 && size_t(n) < cap;
}

}  // namespace

bool copy_s3_keys(vorn_stack *s) {
    // Each record's strings into copies of the stack's own; network.sigv4
    // then points at the stack's copy of the caller's record.
    if (s->opts.network.sigv4 != nullptr) {
        s->http_keys = *s->opts.network.sigv4;
        s->opts.network.sigv4 = &s->http_keys;
    }
    vorn_curl_sigv4 *records[] = {&s->opts.s3, &s->http_keys};
    bool ok = true;
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < kFields; ++i) {
            const char **f = field(records[r], i);
            char *&copy = s->key_strings[r][i];
            copy = nullptr;
            if (*f != nullptr) ok = (copy = strdup(*f)) != nullptr && ok;
            *f = copy;
        }
    }
    return ok;
}

void free_s3_keys(vorn_stack *s) {
    for (auto &record : s->key_strings) {
        for (char *&p : record) {
            wipe(p);
            free(p);
            p = nullptr;
        }
    }
}

int build_s3(vorn_stack *s, Transport *t, char *err, size_t errlen) {
    vorn_curl_sigv4 k = s->opts.s3;
    FileKeys file;
    if (s->opts.s3_from_environment) {
        const char *from_env[kFields] = {
            env("AWS_ACCESS_KEY_ID"),
            env("AWS_SECRET_ACCESS_KEY"),
            env("AWS_SESSION_TOKEN"),
            env("AWS_REGION") ? env("AWS_REGION") : env("AWS_DEFAULT_REGION"),
            nullptr,
            env("AWS_ENDPOINT_URL_S3") ? env("AWS_ENDPOINT_URL_S3") : env("AWS_ENDPOINT_URL")};
        for (int i = 0; i < kFields; ++i)
            if (*field(&k, i) == nullptr) *field(&k, i) = from_env[i];
        char path[4096];
        const char *profile = env("AWS_PROFILE") ? env("AWS_PROFILE") : "default";
        if (k.access_key_id == nullptr && k.secret_key == nullptr &&
            credentials_path(path, sizeof path) && read_credentials_file(path, profile, &file)) {
            k.access_key_id = file.id;
            k.secret_key = file.secret;
            if (k.session_token == nullptr) k.session_token = file.token;
        }
    }
    if (k.access_key_id == nullptr || k.secret_key == nullptr) {
        set_error(err, errlen,
                  "s3:// URLs need an access key id and a secret key: give them in the options%s",
                  s->opts.s3_from_environment
                      ? ", in AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or in the credentials "
                        "file"
                      : ", or let the stack read the environment's (s3_from_environment)");
        return VORN_E_INVALID_ARG;
    }
    // libvorn_curl copies the keys: the file's copies go when this returns.
    vorn_curl_options net = s->opts.network;
    net.sigv4 = &k;
    return build_network(s, &net, t, err, errlen);
}

}  // namespace vstack
