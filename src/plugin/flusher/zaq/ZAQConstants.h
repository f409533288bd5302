// The words of the log service's write API: resource paths, header names and values,
// the service's error codes and the members of its error bodies. Shared by the request
// signing, the request builders and the answer parser.
#pragma once

#include <string>

namespace ferrow {

// Resource paths.
inline const std::string LOGSTORES = "/logstores";
// Pieces start with a slash and end without one, so code that joins them adds the slash before a
// name itself: "/logstores" + "/" + "app" + "/track" gives "/logstores/app/track". A trailing
// slash added here would double the separator.
inline const std::string SHARDS_LB = "/shards/lb";
inline const std::string SHARDS_ROUTE = "/shards/route";
inline const std::string TRACK = "/track";
inline const std::string METRICSTORES = "/prometheus";
// Tail of a metric store path, spelled as in the Prometheus remote-write endpoint.
inline const std::string METRICSTORES_WRITE = "/api/v1/write";
// Unlike the pieces above, the three APM values are whole paths, fit to be passed as the `subpath`
// of an APM write, which becomes the request path unchanged.
inline const std::string APM_METRICS_PATH = "/apm/metric/torvin/v1/metric_log";
inline const std::string APM_TRACES_PATH = "/apm/trace/torvin/v1/trace_log";
inline const std::string APM_AGENTINFOS_PATH = "/apm/meta/torvin/v1/meta_log/AgentInfo";

// Headers and their fixed values.
inline const std::string CONTENT_MD5 = "Content-MD5";
// The closing hyphen is part of the prefix: "x-log-mode" matches, "x-logger" does not. The header
// names below are spelled out in full rather than built from this value, so a change here must be
// repeated in them.
inline const std::string LOG_HEADER_PREFIX = "x-log-";
inline const std::string ZAQ_HEADER_PREFIX = "x-zaq-";
inline const std::string VUNT_HEADER_PREFIX = "x-vunt-";
// Header names are keys of a std::map<std::string, std::string>, which compares them byte for
// byte. HTTP ignores their case but the map does not: "X-Log-Mode" and "x-log-mode" would be two
// entries.
inline const std::string X_LOG_APIVERSION = "x-log-apiversion";
inline const std::string LOG_API_VERSION = "0.6.0";
inline const std::string X_LOG_SIGNATUREMETHOD = "x-log-signaturemethod";
// Only declares the algorithm to the service; editing this text does not change how a signature is
// computed, so both must change together.
inline const std::string HMAC_SHA1 = "hmac-sha1";
inline const std::string X_LOG_COMPRESSTYPE = "x-log-compresstype";
// The map holds strings, so the size_t raw size has to be written out as text.
inline const std::string X_LOG_BODYRAWSIZE = "x-log-bodyrawsize";
inline const std::string X_LOG_MODE = "x-log-mode";
inline const std::string LOG_MODE_BATCH_GROUP = "batch_group";
// Goes with authType 0 (kAuthTypeSaltedKey). ZAQClientManager::GetAccessKey is documented to hand
// out type 1, which does not call for it.
inline const std::string X_LOG_KEYPROVIDER = "x-log-keyprovider";
inline const std::string MD5_SHA1_SALT_KEYPROVIDER = "md5-sha1-salt";
inline const std::string X_LOG_REQUEST_ID = "x-log-requestid";
inline const std::string X_LOG_TIME = "x-log-time";
// The trailing space separates the scheme from what follows: "LOG " + "abc" gives "LOG abc", and
// without it "LOGabc".
inline const std::string LOG_HEADSIGNATURE_PREFIX = "LOG ";

// Query parameters of logstore writes.
inline const std::string LOG_SHARD_KEY = "key";
// The id is an optional, so 0 is a real sequence id and only std::nullopt means none.
inline const std::string LOG_SEQ_ID = "seqid";

// Members of an error body.
inline const std::string LOG_ERROR_CODE = "errorCode";
inline const std::string LOG_ERROR_MESSAGE = "errorMessage";

// Error codes of the service, and those the client sets itself. The spellings are the
// service's own.
inline const std::string LOGE_REQUEST_ERROR = "RequestError";
inline const std::string LOGE_INVALID_HOST = "InvalidHost";
inline const std::string LOGE_UNKNOWN_ERROR = "UnknownError";
inline const std::string LOGE_NOT_IMPLEMENTED = "NotImplemented";
inline const std::string LOGE_SERVER_BUSY = "ServerBusy";
inline const std::string LOGE_INTERNAL_SERVER_ERROR = "InternalServerError";
inline const std::string LOGE_RESPONSE_SIG_ERROR = "ResponseSignatureError";
inline const std::string LOGE_PARAMETER_INVALID = "ParameterInvalid";
inline const std::string LOGE_MISSING_PARAMETER = "MissingParameter";
inline const std::string LOGE_INVALID_METHOD = "InvalidMethod";
inline const std::string LOGE_BAD_RESPONSE = "BadResponse";
inline const std::string LOGE_UNAUTHORIZED = "Unauthorized";
// Word order differs from the other quota codes: a search for "QuotaExceed" finds
// "WriteQuotaExceed" but misses "ExceedQuota".
inline const std::string LOGE_QUOTA_EXCEED = "ExceedQuota";
inline const std::string LOGE_REQUEST_TIMEOUT = "RequestTimeout";
inline const std::string LOGE_CLIENT_OPERATION_TIMEOUT = "ClientOpertaionTimeout";
inline const std::string LOGE_CLIENT_NETWORK_ERROR = "ClientNetworkError";
inline const std::string LOGE_USER_NOT_EXIST = "UserNotExist";
inline const std::string LOGE_CATEGORY_NOT_EXIST = "CategoryNotExist";
inline const std::string LOGE_TOPIC_NOT_EXIST = "TopicNotExist";
inline const std::string LOGE_POST_BODY_INVALID = "PostBodyInvalid";
inline const std::string LOGE_INVALID_CONTENTTYPE = "InvalidContentType";
inline const std::string LOGE_INVALID_CONTENLENGTH = "InvalidContentLength";
inline const std::string LOGE_INVALID_APIVERSION = "InvalidAPIVersion";
inline const std::string LOGE_PROJECT_NOT_EXIST = "ProjectNotExist";
inline const std::string LOGE_MACHINEGROUP_NOT_EXIST = "MachineGroupNotExist";
inline const std::string LOGE_MACHINEGROUP_ALREADY_EXIST = "MachineGroupAlreadyExist";
inline const std::string LOGE_CONFIG_NOT_EXIST = "ConfigNotExist";
inline const std::string LOGE_CONFIG_ALREADY_EXIST = "ConfigAlreadyExist";
inline const std::string LOGE_LOGSTORE_NOT_EXIST = "LogStoreNotExist";
inline const std::string LOGE_INVALID_ACCESSKEYID = "InvalidAccessKeyId";
inline const std::string LOGE_SIGNATURE_NOT_MATCH = "SignatureNotMatch";
inline const std::string LOGE_PROJECT_FORBIDDEN = "ProjectForbidden";
inline const std::string LOGE_WRITE_QUOTA_EXCEED = "WriteQuotaExceed";
inline const std::string LOGE_READ_QUOTA_EXCEED = "ReadQuotaExceed";
// Shares its first eleven letters with "RequestTimeout", so a prefix test on "RequestTime" would
// mix up the two.
inline const std::string LOGE_REQUEST_TIME_EXPIRED = "RequestTimeExpired";
inline const std::string LOGE_INVALID_REQUEST_TIME = "InvalidRequestTime";
inline const std::string LOGE_POST_BODY_TOO_LARGE = "PostBodyTooLarge";
inline const std::string LOGE_INVALID_TIME_RANGE = "InvalidTimeRange";
inline const std::string LOGE_INVALID_REVERSE = "InvalidReverse";
inline const std::string LOGE_LOGSTORE_WITHOUT_SHARD = "LogStoreWithoutShard";
// Contains "WriteQuotaExceed" as a substring; compare whole codes, or a shard's limit is taken for
// the wider one.
inline const std::string LOGE_SHARD_WRITE_QUOTA_EXCEED = "ShardWriteQuotaExceed";
inline const std::string LOGE_SHARD_READ_QUOTA_EXCEED = "ShardReadQuotaExceed";
// Concerns the "seqid" parameter, which the synchronous senders never supply.
inline const std::string LOGE_INVALID_SEQUENCE_ID = "InvalidSequenceId";
// The value says "Invalid" where the constant says NOT_SUPPORTED; search logs for the value. The
// same holds for the next one.
inline const std::string LOGE_NOT_SUPPORTED_ACCEPT_CONTENT_TYPE = "InvalidAcceptContentType";
inline const std::string LOGE_NOT_SUPPORTED_ACCEPT_ENCODING = "InvalidAcceptEncoding";
inline const std::string LOGE_SHARD_NOT_EXIST = "ShardNotExist";
inline const std::string LOGE_INVALID_CURSOR = "InvalidCursor";

} // namespace ferrow
