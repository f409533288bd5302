/*
 * Plays the write side of a log service: checks each arriving request's address, headers,
 * signature and body, decides an answer, and keeps what was accepted as records that tests can
 * read or wait for. The server's thread enters through the answer handler, which runs the
 * stateless checker first and then consults the seqid table, the scripted answers and the test's
 * own handler. An accepted request is committed either before its reply is sent or, by default,
 * once the reply has been written, found again by its request id. One mutex guards records,
 * totals, script and pending requests, and a condition variable wakes waiting tests after a
 * commit.
 */
#include "test/support/FakeZaqService.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

#include "test/support/IsolatedNetwork.h"

namespace ferrow::test {

namespace {

// The answer's texts are the service's; the checker spells them itself rather than
// borrowing the product's constants, so a wrong constant there cannot hide.
constexpr char kInvalidMethod[] = "InvalidMethod";
constexpr char kParameterInvalid[] = "ParameterInvalid";
constexpr char kProjectNotExist[] = "ProjectNotExist";
constexpr char kPostBodyInvalid[] = "PostBodyInvalid";
constexpr char kInvalidApiVersion[] = "InvalidAPIVersion";
constexpr char kInvalidContentType[] = "InvalidContentType";
constexpr char kInvalidRequestTime[] = "InvalidRequestTime";
constexpr char kUnauthorized[] = "Unauthorized";
constexpr char kSignatureNotMatch[] = "SignatureNotMatch";
constexpr char kInvalidSequenceId[] = "InvalidSequenceId";

// Compared with the whole request path, so a further segment or a trailing slash makes it an
// unknown resource.
const std::vector<std::string>& ApmPaths() {
    static const std::vector<std::string> sPaths = {
        "/apm/metric/torvin/v1/metric_log", "/apm/trace/torvin/v1/trace_log", "/apm/meta/torvin/v1/meta_log/AgentInfo"};
    return sPaths;
}

// Builds a fresh verdict, so a refused request carries status, code and message but nothing of
// what was parsed before the refusal.
ZaqVerdict Reject(int status, const char* code, std::string message) {
    ZaqVerdict verdict;
    verdict.status = status;
    verdict.errorCode = code;
    verdict.errorMessage = std::move(message);
    return verdict;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The size test comes first: without it the unsigned subtraction would wrap for a text shorter
// than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Two digits a byte, high half first: 0x3A becomes "3A".
std::string UpperHex(const unsigned char* data, size_t length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0x0f]);
    }
    return out;
}

// The upper case matters: the result is compared as text with Content-MD5 and is also a line of
// the signed string.
std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return UpperHex(digest, length);
}

// EVP_EncodeBlock adds a terminating NUL that its return value does not count, hence the extra
// byte. The 20 bytes of a SHA-1 need 4 * (22 / 3) + 1 = 29 bytes of room and leave 28 characters
// after the resize.
std::string Base64(const unsigned char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

// Encodes the raw digest bytes, not their hex form.
std::string HmacSha1Base64(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(),
         key.data(),
         static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()),
         message.size(),
         digest,
         &length);
    return Base64(digest, length);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// '+' becomes a space and "%41" becomes 4 * 16 + 1 = 65, an 'A'. On false, `out` may hold the part
// decoded so far.
bool UrlDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it
            // before text[2] is read as a digit.
            if (i + 2 >= text.size()) {
                return false;
            }
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return true;
}

// Decodes values but leaves names as sent. An entry without '=' fails the whole query, which
// includes the empty one in "a=1&&b=2", while a single trailing '&' passes. Of a repeated name the
// last value stays.
bool ParseQuery(const std::string& query, std::map<std::string, std::string>& parameters) {
    size_t pos = 0;
    while (pos < query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string entry = query.substr(pos, end - pos);
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        std::string value;
        if (!UrlDecode(entry.substr(equals + 1), value)) {
            return false;
        }
        parameters[entry.substr(0, equals)] = value;
        pos = end + 1;
    }
    return true;
}

// Takes decimal digits only, without sign or spaces. Twenty characters are enough for the largest
// 64-bit value; leading zeros count towards them. On failure `value` may already be changed.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
        // Detects wrap-around: for 18446744073709551616 the last step wraps to 0, and 0 / 10 is
        // not the 1844674407370955161 gathered before.
        if (next / 10 != value) {
            return false;
        }
        value = next;
    }
    return true;
}

// "Mon, 14 Dec 2026 14:00:00 GMT" with English names, as the service parses it.
bool IsHttpDate(const std::string& text) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char day[4] = {0};
    char month[4] = {0};
    int dayOfMonth = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    // %n is not counted among the 7 conversions, and sscanf also returns 7 when the closing "GMT"
    // does not match. `consumed` then stays 0, so comparing it with 29 is what proves that the
    // text matched to its end.
    if (text.size() != 29
        || sscanf(text.c_str(),
                  "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n",
                  day,
                  &dayOfMonth,
                  month,
                  &year,
                  &hour,
                  &minute,
                  &second,
                  &consumed)
            != 7
        || consumed != 29) {
        return false;
    }
    bool knownDay = false;
    for (const char* name : kDays) {
        knownDay = knownDay || strcmp(name, day) == 0;
    }
    bool knownMonth = false;
    for (const char* name : kMonths) {
        knownMonth = knownMonth || strcmp(name, month) == 0;
    }
    // Ranges are checked field by field: the weekday is not compared with the date, and a 31
    // passes in each month. Second 60 is let through for a leap second.
    return knownDay && knownMonth && dayOfMonth >= 1 && dayOfMonth <= 31 && hour < 24 && minute < 60 && second < 61;
}

// The codec names of "x-log-compresstype" and of a package's compress_type.
enum class Codec { None, Lz4, Zstd };

// Far above any batch; a claimed raw size beyond it is refused before anything is
// allocated for it.
constexpr size_t kMaxRawSize = 512 << 20;

// Succeeds only when the body unpacks to exactly `rawSize` bytes, so a wrong size header is found
// even if the data itself is intact. `error` is set on these failures and left alone on success.
bool Decompress(Codec codec, const std::string& body, size_t rawSize, std::string& out, std::string& error) {
    // The limit, 536870912, also fits an int, which the LZ4 call below needs for its output size.
    if (rawSize > kMaxRawSize) {
        error = "raw size " + std::to_string(rawSize) + " is beyond " + std::to_string(kMaxRawSize);
        return false;
    }
    switch (codec) {
        case Codec::None:
            if (body.size() != rawSize) {
                error = "raw size " + std::to_string(rawSize) + " is not the body's " + std::to_string(body.size());
                return false;
            }
            out = body;
            return true;
        case Codec::Lz4: {
            out.resize(rawSize);
            const int n = LZ4_decompress_safe(
                body.data(), out.data(), static_cast<int>(body.size()), static_cast<int>(rawSize));
            // A negative result means malformed data or more output than the buffer holds; a
            // smaller one means that the claimed size was too large.
            if (n < 0 || static_cast<size_t>(n) != rawSize) {
                error = "lz4 body does not decompress to its raw size " + std::to_string(rawSize);
                return false;
            }
            return true;
        }
        case Codec::Zstd: {
            out.resize(rawSize);
            const size_t n = ZSTD_decompress(out.data(), rawSize, body.data(), body.size());
            // The frame header must state the size as well. A frame written without its content
            // size is refused here even though it decompresses to the right length.
            if (ZSTD_isError(n) || n != rawSize
                || ZSTD_getFrameContentSize(body.data(), body.size()) != static_cast<unsigned long long>(rawSize)) {
                error = "zstd body does not decompress to its raw size " + std::to_string(rawSize);
                return false;
            }
            return true;
        }
    }
    return false;
}

// A missing header means no compression, but a header that is present must name a known codec. On
// false `codec` keeps its earlier value.
bool CodecByName(const std::optional<std::string>& name, Codec& codec) {
    if (!name) {
        codec = Codec::None;
    } else if (*name == "lz4") {
        codec = Codec::Lz4;
    } else if (*name == "zstd") {
        codec = Codec::Zstd;
    } else {
        return false;
    }
    return true;
}

// Low byte first whatever the host's byte order: 0x0102 is written as 02 01 and six zero bytes.
void AppendLe64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// One record of Options::bodiesFile.
void WriteBody(std::FILE* file, const ZaqRequest& request) {
    // The result of CodecByName can be ignored, because a request reaches this point only after
    // the checker accepted its compress type.
    Codec codec = Codec::None;
    CodecByName(request.compressType.empty() ? std::nullopt : std::optional<std::string>(request.compressType), codec);
    // A record is a 17-byte head followed by the body as it arrived: one codec byte (0 none, 1
    // lz4, 2 zstd), the raw size and the body size. A reader needs the second size to find the
    // next record.
    std::string head(1, static_cast<char>(codec == Codec::Lz4 ? 1 : codec == Codec::Zstd ? 2 : 0));
    AppendLe64(head, request.rawBody.size());
    AppendLe64(head, request.body.size());
    std::fwrite(head.data(), 1, head.size(), file);
    std::fwrite(request.body.data(), 1, request.body.size(), file);
}

// Copied outside the lock: a copy of large groups takes seconds under a sanitizer, and
// every answer of the serving thread waits for the lock.
std::vector<ZaqRecord> CopyRecords(const std::vector<std::shared_ptr<const ZaqRecord>>& shared) {
    // The shared pointers keep the records alive while they are copied, even if another thread
    // takes them out of the service meanwhile.
    std::vector<ZaqRecord> records;
    records.reserve(shared.size());
    for (const auto& record : shared) {
        records.push_back(*record);
    }
    return records;
}

} // namespace

// `keys` maps an access key id to its secret: the id comes from the Authorization header, the
// secret signs the canonical string for comparison.
ZaqRequestChecker::ZaqRequestChecker(std::string endpoint, std::map<std::string, std::string> keys)
    : mEndpoint(std::move(endpoint)), mKeys(std::move(keys)) {}

// Lets a signer's output be checked without a server. The query is joined as it stands, so it must
// already be encoded.
RecordedRequest ZaqRequestChecker::AsArrived(const std::string& method,
                                             const std::string& path,
                                             const std::string& query,
                                             const std::map<std::string, std::string>& header,
                                             const std::string& body) {
    RecordedRequest request;
    request.method = method;
    request.target = query.empty() ? path : path + "?" + query;
    request.headers.assign(header.begin(), header.end());
    request.body = body;
    return request;
}

// The first failed check decides the answer, so the order matters: method, project, resource,
// common headers, signature, then codec and body. It changes no member, which lets the service
// call it without holding its lock.
ZaqVerdict ZaqRequestChecker::Check(const RecordedRequest& arrived) const {
    if (arrived.method != "POST") {
        return Reject(405, kInvalidMethod, "method " + arrived.method + " is not allowed");
    }
    ZaqRequest request;
    const std::optional<std::string> host = arrived.Header("Host");
    const std::string suffix = "." + mEndpoint;
    // With the endpoint "logs.test", the host "demo.logs.test" names the project "demo". The size
    // comparison refuses ".logs.test", whose project would be empty.
    if (!host || !EndsWith(*host, suffix) || host->size() == suffix.size()) {
        return Reject(404, kProjectNotExist, "host " + host.value_or("") + " names no project of " + mEndpoint);
    }
    request.project = host->substr(0, host->size() - suffix.size());

    const size_t question = arrived.target.find('?');
    request.path = arrived.target.substr(0, question);
    std::map<std::string, std::string> parameters;
    if (question != std::string::npos && !ParseQuery(arrived.target.substr(question + 1), parameters)) {
        return Reject(400, kParameterInvalid, "malformed query " + arrived.target);
    }

    // The resource forms of the write API.
    const std::string& path = request.path;
    // Keeps a logstore name to one non-empty path segment.
    auto segment = [](const std::string& text) { return !text.empty() && text.find('/') == std::string::npos; };
    if (StartsWith(path, "/logstores/")) {
        const std::string rest = path.substr(strlen("/logstores/"));
        // For "/logstores/app/shards/lb" the rest is "app/shards/lb", which gives the logstore
        // "app" and the tail "/shards/lb".
        const size_t slash = rest.find('/');
        request.logstore = rest.substr(0, slash);
        const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
        if (!segment(request.logstore) || (tail != "/shards/lb" && tail != "/shards/route" && tail != "/track")) {
            return Reject(404, kParameterInvalid, "unknown resource " + path);
        }
        request.api = tail == "/track" ? "track" : "logstore";
        const bool route = tail == "/shards/route";
        // Load-balanced and track writes take no parameters at all; a route write takes these two
        // and no others.
        for (const auto& [key, value] : parameters) {
            if (!route || (key != "key" && key != "seqid")) {
                return Reject(400, kParameterInvalid, "unexpected parameter " + key + " on " + path);
            }
        }
        if (route) {
            auto key = parameters.find("key");
            if (key == parameters.end() || key->second.empty()) {
                return Reject(400, kParameterInvalid, "a route write names no shard key");
            }
            request.shardKey = key->second;
            // The seqid is optional. Without one the request takes no part in duplicate detection.
            if (auto seq = parameters.find("seqid"); seq != parameters.end()) {
                uint64_t value = 0;
                if (!ParseUnsigned(seq->second, value)) {
                    return Reject(400, kParameterInvalid, "seqid " + seq->second + " is not a number");
                }
                request.seqId = value;
            }
        }
    } else if (StartsWith(path, "/prometheus/") && EndsWith(path, "/api/v1/write")) {
        // "/prometheus/demo/cpu/api/v1/write" leaves "demo/cpu": the project, which must agree
        // with the one from the host, and the metric store.
        const std::string middle
            = path.substr(strlen("/prometheus/"), path.size() - strlen("/prometheus/") - strlen("/api/v1/write"));
        const size_t slash = middle.find('/');
        const std::string project = middle.substr(0, slash);
        request.logstore = slash == std::string::npos ? "" : middle.substr(slash + 1);
        if (project != request.project || !segment(request.logstore) || !parameters.empty()) {
            return Reject(404, kParameterInvalid, "unknown resource " + path + " for project " + request.project);
        }
        request.api = "metricstore";
    } else {
        bool apm = false;
        for (const std::string& apmPath : ApmPaths()) {
            apm = apm || path == apmPath;
        }
        if (!apm || !parameters.empty()) {
            return Reject(404, kParameterInvalid, "unknown resource " + arrived.target);
        }
        request.api = "apm";
    }

    // Comparing optionals treats a missing header like a wrong value, so no separate test for
    // presence is needed.
    if (arrived.Header("x-log-apiversion") != std::optional<std::string>("0.6.0")) {
        return Reject(400, kInvalidApiVersion, "x-log-apiversion must be 0.6.0");
    }
    const std::optional<std::string> date = arrived.Header("Date");
    if (!date || !IsHttpDate(*date)) {
        return Reject(400, kInvalidRequestTime, "Date " + date.value_or("(none)") + " is not an HTTP date");
    }
    // Parsed for every API, but compared with the body only after authentication, when the codec
    // is known.
    uint64_t rawSize = 0;
    const std::optional<std::string> rawSizeText = arrived.Header("x-log-bodyrawsize");
    if (!rawSizeText || !ParseUnsigned(*rawSizeText, rawSize)) {
        return Reject(400, kPostBodyInvalid, "x-log-bodyrawsize is missing or not a number");
    }

    // A track write is accepted unsigned: its signature, Content-Type and Content-MD5 are not
    // looked at, while its codec and raw size still are.
    if (request.api != "track") {
        // Authentication comes first, as with the service: the canonical string as
        // the signer must have built it from what arrived.
        const std::optional<std::string> authorization = arrived.Header("Authorization");
        if (!authorization || !StartsWith(*authorization, "LOG ") || authorization->find(':') == std::string::npos) {
            return Reject(401, kUnauthorized, "no LOG authorization");
        }
        // The form is "LOG id:signature". The prefix holds no colon, so the colon is at index 4 or
        // later and the length cannot wrap: "LOG ab:xyz" has it at 6, and the id is 6 - 4 = 2
        // characters.
        const size_t colon = authorization->find(':');
        const std::string keyId = authorization->substr(4, colon - 4);
        auto key = mKeys.find(keyId);
        if (key == mKeys.end()) {
            return Reject(401, kUnauthorized, "unknown access key id " + keyId);
        }
        // The map puts the names in byte order, as the signed string needs them, and emplace keeps
        // the first of a repeated header. Names are matched as spelled, so "content-type" does not
        // fill the Content-Type line.
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : arrived.headers) {
            headers.emplace(name, value);
        }
        std::string canonical = "POST\n";
        // An empty body leaves this line empty rather than holding the MD5 of nothing.
        canonical += arrived.body.empty() ? "" : Md5Hex(arrived.body);
        canonical += "\n";
        canonical += headers.count("Content-Type") != 0 ? headers["Content-Type"] : "";
        canonical += "\n" + *date + "\n";
        // A second map, because renaming changes the order: "x-zaq-foo" is signed as "x-log-foo"
        // and must be sorted under that name. If both were sent, the x-log- one is met first and
        // wins.
        std::map<std::string, std::string> signedHeaders;
        for (const auto& [name, value] : headers) {
            if (StartsWith(name, "x-zaq-")) {
                signedHeaders.emplace("x-log-" + name.substr(6), value);
            } else if (StartsWith(name, "x-log-") || StartsWith(name, "x-vunt-")) {
                signedHeaders.emplace(name, value);
            }
        }
        for (const auto& [name, value] : signedHeaders) {
            canonical += name + ":" + value + "\n";
        }
        canonical += request.path;
        char separator = '?';
        // The signed query is the decoded one, sorted by name: "seqid=3&key=a%2Fb" is signed as
        // "?key=a/b&seqid=3".
        for (const auto& [name, value] : parameters) {
            canonical += separator + name + "=" + value;
            separator = '&';
        }
        if (HmacSha1Base64(key->second, canonical) != authorization->substr(colon + 1)) {
            return Reject(401, kSignatureNotMatch, "signature does not match the canonical string");
        }
        // Checked after the signature, so a request with several faults is reported as a signature
        // mismatch first.
        if (arrived.Header("x-log-signaturemethod") != std::optional<std::string>("hmac-sha1")) {
            return Reject(400, kParameterInvalid, "x-log-signaturemethod must be hmac-sha1");
        }
        if (arrived.Header("Content-Type") != std::optional<std::string>("application/x-protobuf")) {
            return Reject(400, kInvalidContentType, "Content-Type must be application/x-protobuf");
        }
        // Unlike the line in the canonical string, this header is required for an empty body too.
        if (arrived.Header("Content-MD5") != std::optional<std::string>(Md5Hex(arrived.body))) {
            return Reject(400, kPostBodyInvalid, "Content-MD5 does not match the body");
        }
    }

    Codec codec = Codec::None;
    const std::optional<std::string> compressType = arrived.Header("x-log-compresstype");
    if (!CodecByName(compressType, codec)) {
        return Reject(400, kPostBodyInvalid, "unknown x-log-compresstype");
    }
    request.compressType = compressType.value_or("");
    std::string error;
    const std::optional<std::string> mode = arrived.Header("x-log-mode");
    // Package lists are accepted for logstore and APM writes only.
    if (mode && (*mode != "batch_group" || request.api == "metricstore" || request.api == "track")) {
        return Reject(400, kParameterInvalid, "x-log-mode " + *mode + " is not allowed here");
    }
    if (mode) {
        // A package list travels as it is; each package names its own codec.
        if (rawSize != arrived.body.size()) {
            return Reject(400, kPostBodyInvalid, "x-log-bodyrawsize of a package list is not the body's size");
        }
        zaq_logs::ZaqLogPackageList list;
        // Parsing alone does not ask for a package, so an empty list has to be refused separately.
        if (!list.ParseFromString(arrived.body) || list.packages_size() == 0) {
            return Reject(400, kPostBodyInvalid, "body is no package list");
        }
        for (const auto& package : list.packages()) {
            const Codec packageCodec = package.compress_type() == zaq_logs::ZAQ_CMP_LZ4 ? Codec::Lz4
                : package.compress_type() == zaq_logs::ZAQ_CMP_ZSTD                     ? Codec::Zstd
                                                                                        : Codec::None;
            // Must come before the cast to size_t below, which would turn a negative size into a
            // huge one. Deflate is refused here because the mapping above would otherwise treat it
            // as uncompressed.
            if (package.compress_type() == zaq_logs::ZAQ_CMP_DEFLATE || package.uncompress_size() < 0) {
                return Reject(400, kPostBodyInvalid, "package of an unsupported codec or size");
            }
            std::string raw;
            if (!Decompress(packageCodec, package.data(), static_cast<size_t>(package.uncompress_size()), raw, error)) {
                return Reject(400, kPostBodyInvalid, "package: " + error);
            }
            zaq_logs::LogGroup group;
            if (!group.ParseFromString(raw)) {
                return Reject(400, kPostBodyInvalid, "package holds no log group");
            }
            // One bad package refuses the whole list, since the groups gathered so far are dropped
            // with the request.
            request.groups.push_back(std::move(group));
        }
        // For a list the raw body is the list itself, so the raw byte total counts its packages in
        // compressed form.
        request.rawBody = arrived.body;
    } else {
        if (!Decompress(codec, arrived.body, rawSize, request.rawBody, error)) {
            return Reject(400, kPostBodyInvalid, error);
        }
        // A track body stays raw text for the record; no log group is expected in it.
        if (request.api != "track") {
            zaq_logs::LogGroup group;
            if (!group.ParseFromString(request.rawBody)) {
                return Reject(400, kPostBodyInvalid, "body holds no log group");
            }
            request.groups.push_back(std::move(group));
        }
    }
    ZaqVerdict verdict;
    verdict.request = std::move(request);
    return verdict;
}

// The reply turns code and message into a JSON body, provided the status is not 200.
ZaqAnswer ZaqAnswer::Error(int status, std::string code, std::string message) {
    ZaqAnswer answer;
    answer.status = status;
    answer.errorCode = std::move(code);
    answer.errorMessage = std::move(message);
    return answer;
}

// A set body marks the answer as a foreign page. It is sent as HTML and does not count as a
// success, even with status 200.
ZaqAnswer ZaqAnswer::Html(int status, std::string page) {
    ZaqAnswer answer;
    answer.status = status;
    answer.body = std::move(page);
    return answer;
}

FakeZaqService::FakeZaqService() : FakeZaqService(Options()) {}

FakeZaqService::FakeZaqService(Options options)
    : mOptions(std::move(options)), mChecker(mOptions.endpoint, mOptions.keys) {
    std::random_device random;
    // Two draws fill both halves of the seed, so the ids of two services in one test run are told
    // apart.
    mRequestIdSeed = (static_cast<uint64_t>(random()) << 32) ^ random();
    std::optional<TlsFiles> tls;
    if (mOptions.tls) {
        // The wildcard covers the project that clients put in front of the endpoint as one label.
        tls = mOptions.certificate ? *mOptions.certificate : IsolatedNetworkCa().Issue("*." + mOptions.endpoint);
    }
    if (!mOptions.bodiesFile.empty()) {
        // Opened before the server exists, so that a failure throws while no thread is serving
        // yet.
        mBodies = std::fopen(mOptions.bodiesFile.c_str(), "wb");
        if (mBodies == nullptr) {
            throw std::runtime_error("cannot write " + mOptions.bodiesFile);
        }
    }
    mBacklog = ServiceBacklog(mOptions.capacityLinesPerSecond);
    // Created after the options, the bodies file and the backlog, all of which the handler reads
    // on the server's thread.
    mServer = std::make_unique<LoopbackHttpServer>(tls, mOptions.port);
    mServer->KeepRequests(mOptions.keepRecords && mOptions.keepRequests);
    mServer->SetHandler([this](const RecordedRequest& request) { return Answer(request); });
    mServer->SetReplyWrittenCallback([this](const RecordedRequest&, const HttpReply& reply) { OnReplyWritten(reply); });
}

FakeZaqService::~FakeZaqService() {
    // Stopping comes first because the serving thread may still write to the bodies file; closing
    // it then flushes the last records.
    mServer->Stop();
    if (mBodies != nullptr) {
        std::fclose(mBodies);
    }
}

// Returns when the service would be done with the lines, queued behind earlier work. At 1000 lines
// a second, 500 lines at time 0 finish at 0.5 s, and 500 more at 0.1 s finish at 1.0 s. After an
// idle spell work starts at `now`. It has no lock of its own; the caller holds the service's.
ServiceBacklog::Clock::time_point ServiceBacklog::Take(uint64_t lines, Clock::time_point now) {
    if (!Limited()) {
        return now;
    }
    const auto work = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(lines) / mLinesPerSecond));
    mBusyUntil = std::max(mBusyUntil, now) + work;
    return mBusyUntil;
}

// Each scripted answer serves one request that passed the checker and is no duplicate; refused
// ones leave the script untouched.
void FakeZaqService::Enqueue(ZaqAnswer answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScript.push_back(std::move(answer));
}

// Asked once the script is used up. Returning nullopt accepts the request, and the handler runs
// without the lock, so it may call this service.
void FakeZaqService::SetHandler(std::function<std::optional<ZaqAnswer>(const ZaqRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

std::vector<ZaqRecord> FakeZaqService::Records() const {
    return RecordsFrom(0);
}

std::vector<ZaqRecord> FakeZaqService::RecordsFrom(size_t first) const {
    std::vector<std::shared_ptr<const ZaqRecord>> shared;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // `first` counts from the very first record, including those already taken. With 5 taken
        // and 3 held, 6 gives index 1 and two records, while 2 is raised to 5 and gives all three.
        const size_t kept = std::max(first, mTakenRecords) - mTakenRecords;
        if (kept < mRecords.size()) {
            shared.assign(mRecords.begin() + static_cast<std::ptrdiff_t>(kept), mRecords.end());
        }
    }
    return CopyRecords(shared);
}

std::vector<ZaqRecord> FakeZaqService::TakeRecords() {
    std::vector<std::shared_ptr<const ZaqRecord>> shared;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        shared.swap(mRecords);
        // Keeps the overall count growing, so RecordCount, RecordsFrom and WaitForRecords do not
        // jump back after a take.
        mTakenRecords += shared.size();
    }
    return CopyRecords(shared);
}

size_t FakeZaqService::RecordCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTakenRecords + mRecords.size();
}

// `count` is a total since the start, not a number of new records. When records are not kept the
// total stays 0, so waiting for one or more ends with the timeout.
bool FakeZaqService::WaitForRecords(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] { return mTakenRecords + mRecords.size() >= count; });
}

FakeZaqService::Totals FakeZaqService::GetTotals() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTotals;
}

// The caller must hold the lock. The counter makes ids unique within a service, which the map of
// pending requests relies on; the first id ends in 0000000000000001. The buffer holds 32 digits
// and the NUL.
std::string FakeZaqService::NextRequestId() {
    char text[33];
    snprintf(text,
             sizeof(text),
             "%016llX%016llX",
             static_cast<unsigned long long>(mRequestIdSeed),
             static_cast<unsigned long long>(++mRequestIdCount));
    return text;
}

HttpReply FakeZaqService::Reply(const ZaqAnswer& answer, const std::string& requestId) const {
    HttpReply reply(answer.status);
    // Without this header the written reply cannot be matched to its request, so Answer keeps no
    // pending entry for such an answer.
    if (answer.requestId) {
        reply.headers.emplace_back("x-log-requestid", requestId);
    }
    const time_t now = time(nullptr);
    reply.headers.emplace_back("x-log-time", std::to_string(now));
    struct tm utc {};
    gmtime_r(&now, &utc);
    // Spelled out here so that the process's locale cannot change the names.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[64];
    snprintf(date,
             sizeof(date),
             "%s, %02d %s %04d %02d:%02d:%02d GMT",
             kDays[utc.tm_wday],
             utc.tm_mday,
             kMonths[utc.tm_mon],
             utc.tm_year + 1900,
             utc.tm_hour,
             utc.tm_min,
             utc.tm_sec);
    reply.headers.emplace_back("Date", date);
    // A page goes before the JSON error, and a plain 200 is sent with an empty body.
    if (answer.body) {
        reply.headers.emplace_back("Content-Type", "text/html");
        reply.body = *answer.body;
    } else if (answer.status != 200) {
        reply.headers.emplace_back("Content-Type", "application/json");
        reply.body = "{\"errorCode\":\"" + answer.errorCode + "\",\"errorMessage\":\"" + answer.errorMessage + "\"}";
    }
    reply.delay = answer.delay;
    if (answer.fault == ZaqAnswer::Fault::Reset) {
        // Some body must be missing, or the reset would follow a complete answer.
        if (reply.body.empty()) {
            reply.body = "{}";
        }
        reply.resetAfterBodyBytes = 0;
    } else if (answer.fault == ZaqAnswer::Fault::Stall) {
        // No answer in practice: the day replaces both the answer's own delay and any wait for the
        // backlog.
        reply.delay = std::chrono::hours(24);
    }
    return reply;
}

// Takes the lock twice and releases it in between, so that a test's handler can block or read
// records without holding up other threads. What was decided under the first lock may be outdated
// under the second, which is why Commit checks the seqid again.
HttpReply FakeZaqService::Answer(const RecordedRequest& arrived) {
    ZaqVerdict verdict = mChecker.Check(arrived);
    // The arrived body is copied only when there is a file to write it to.
    if (mBodies != nullptr && verdict.Ok()) {
        verdict.request.body = arrived.body;
    }
    std::function<std::optional<ZaqAnswer>(const ZaqRequest&)> handler;
    std::optional<ZaqAnswer> answer;
    bool duplicate = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mTotals.requests;
        if (!verdict.Ok()) {
            ++mTotals.rejected;
            mTotals.badSignatures += verdict.errorCode == kSignatureNotMatch ? 1 : 0;
            return Reply(ZaqAnswer::Error(verdict.status, verdict.errorCode, verdict.errorMessage), NextRequestId());
        }
        const ZaqRequest& request = verdict.request;
        if (request.seqId) {
            // Sequences run per project, logstore and shard key. After 7 is committed the next
            // expected is 8: sending 7 again is a duplicate, while 9 passes, as gaps are allowed.
            auto next = mNextSeqId.find({request.project, request.logstore, request.shardKey});
            if (next != mNextSeqId.end() && *request.seqId < next->second) {
                ++mTotals.duplicates;
                duplicate = true;
                answer = ZaqAnswer::Error(400,
                                          kInvalidSequenceId,
                                          "seqid " + std::to_string(*request.seqId) + " is below the next expected "
                                              + std::to_string(next->second));
            }
        }
        // A duplicate uses up no scripted answer and does not reach the handler, so a script stays
        // aligned with the new requests.
        if (!duplicate) {
            if (!mScript.empty()) {
                answer = std::move(mScript.front());
                mScript.pop_front();
            } else {
                handler = mHandler;
            }
        }
    }
    if (!answer && handler) {
        answer = handler(verdict.request);
    }
    if (!answer) {
        answer = ZaqAnswer::Accept();
    }

    std::lock_guard<std::mutex> lock(mMutex);
    const std::string requestId = NextRequestId();
    const bool success = !duplicate && answer->status == 200 && !answer->body && answer->errorCode.empty();
    // A duplicate costs the service its time like an accepted write; scripted errors and pages are
    // answered without this wait.
    if ((mBacklog.Limited() || mOptions.answerLatency.count() > 0) && (success || duplicate)) {
        uint64_t lines = 0;
        for (const zaq_logs::LogGroup& group : verdict.request.groups) {
            lines += static_cast<uint64_t>(group.logs_size());
        }
        const auto now = ServiceBacklog::Clock::now();
        // Rounded up so that the answer does not leave before the work is done: 0.4 ms of work
        // becomes 1 ms.
        answer->delay += std::chrono::ceil<std::chrono::milliseconds>(mBacklog.Take(lines, now) - now)
            + mOptions.answerLatency;
        // Taken is kept, whatever becomes of the answer meanwhile.
        if (success && answer->requestId && answer->fault == ZaqAnswer::Fault::None) {
            answer->recordFirst = true;
        }
    }
    // Applies to failing or reset answers as well, which plays a service that kept the data
    // although the client never learns of it.
    if (answer->recordFirst && !duplicate) {
        Commit(verdict.request, requestId);
    } else if (success && answer->requestId && answer->fault == ZaqAnswer::Fault::None) {
        // Held back until the reply is written. Moving the request is fine because nothing below
        // reads it.
        mPending.emplace(requestId, std::move(verdict.request));
    }
    // Counts duplicates too, as their status is 400; requests the checker refused were counted
    // before the early return.
    if (answer->status != 200) {
        ++mTotals.rejected;
    }
    return Reply(*answer, requestId);
}

void FakeZaqService::OnReplyWritten(const HttpReply& reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The id is read back from the reply's own headers. Replies to errors carry one as well but
    // have no pending entry, so they change nothing.
    for (const auto& [name, value] : reply.headers) {
        if (name != "x-log-requestid") {
            continue;
        }
        auto pending = mPending.find(value);
        if (pending != mPending.end()) {
            Commit(pending->second, value);
            // Erased after the commit, which still reads the request through a reference into this
            // entry.
            mPending.erase(pending);
        }
    }
}

// Both callers hold the lock, which guards all that is changed here.
void FakeZaqService::Commit(const ZaqRequest& request, const std::string& requestId) {
    if (request.seqId) {
        // A key seen for the first time starts at 0, so its first seqid passes whatever it is.
        uint64_t& next = mNextSeqId[{request.project, request.logstore, request.shardKey}];
        if (*request.seqId < next) {
            // Another request with this seqid was committed meanwhile.
            ++mTotals.duplicates;
            return;
        }
        next = *request.seqId + 1;
    }
    ++mTotals.recordedRequests;
    if (mBodies != nullptr) {
        WriteBody(mBodies, request);
    }
    // Adds one record for each group, or a single raw one when `group` is null. Totals and the
    // callback come before the early return, so they work even when records are not kept.
    auto record = [&](const zaq_logs::LogGroup* group) {
        if (group != nullptr) {
            ++mTotals.groups;
            mTotals.logs += static_cast<size_t>(group->logs_size());
            if (mOptions.onGroup) {
                // Runs under the lock: calling back into this service from here would deadlock.
                mOptions.onGroup(*group);
            }
        }
        if (!mOptions.keepRecords) {
            return;
        }
        ZaqRecord entry;
        entry.api = request.api;
        entry.project = request.project;
        entry.logstore = request.logstore;
        entry.shardKey = request.shardKey;
        entry.seqId = request.seqId;
        entry.requestId = requestId;
        if (group != nullptr) {
            entry.group = *group;
        } else {
            entry.rawBody = request.rawBody;
        }
        mRecords.push_back(std::make_shared<const ZaqRecord>(std::move(entry)));
    };
    // Added once per request, however many groups it holds.
    mTotals.rawBytes += request.rawBody.size();
    if (request.api == "track") {
        record(nullptr);
    }
    // A list of three packages becomes three records with the same request id. A track request has
    // no groups, so it gets just the raw record above.
    for (const zaq_logs::LogGroup& group : request.groups) {
        record(&group);
    }
    // Waiters need the lock that is still held, so they see all records of a request at once and
    // not a part of them.
    mCv.notify_all();
}

} // namespace ferrow::test
