/*
 * Fills requests from a spec and frees the libcurl lists that senders hang on them. The positional
 * constructor packs its arguments into a spec and delegates, so the members are set in one place.
 * On destruction the derived class frees the header list first, then the base frees the connection
 * list; libcurl reads both without copying them, so a request must outlive the transfer that uses
 * them.
 */
#include "common/http/HttpRequest.h"

#include <curl/curl.h>
#include <gflags/gflags.h>

#include <utility>

DEFINE_int32(default_http_request_timeout_sec, 15, "");
DEFINE_int32(default_http_request_max_try_cnt, 3, "");

namespace ferrow {

HttpRequest::HttpRequest(HttpRequestSpec spec)
    : mMethod(std::move(spec.method)),
      mUseHttps(spec.useHttps),
      mPath(std::move(spec.path)),
      mQueryString(std::move(spec.query)),
      mHeader(std::move(spec.header)),
      mBody(std::move(spec.body)),
      mHost(std::move(spec.host)),
      mPort(spec.port),
      mTimeout(spec.timeout),
      mMaxTryCnt(spec.maxTryCnt),
      mFollowRedirects(spec.followRedirects),
      mTls(std::move(spec.tls)),
      mSocket(std::move(spec.socket)) {
}

// Strings, headers and body are copied once, into the spec, and moved from there; `tls` and
// `socket` are moved all the way.
HttpRequest::HttpRequest(const std::string& method,
                         bool useHttps,
                         const std::string& host,
                         int32_t port,
                         const std::string& path,
                         const std::string& query,
                         const std::map<std::string, std::string>& header,
                         const std::string& body,
                         uint32_t timeout,
                         uint32_t maxTryCnt,
                         bool followRedirects,
                         std::optional<CurlTLS> tls,
                         std::optional<CurlSocket> socket)
    : HttpRequest(HttpRequestSpec{.method = method,
                                  .useHttps = useHttps,
                                  .host = host,
                                  .port = port,
                                  .path = path,
                                  .query = query,
                                  .header = header,
                                  .body = body,
                                  .timeout = timeout,
                                  .maxTryCnt = maxTryCnt,
                                  .followRedirects = followRedirects,
                                  .tls = std::move(tls),
                                  .socket = std::move(socket)}) {
}

// The body changes owner with the move: the caller's response is left without one.
AsynHttpRequest::AsynHttpRequest(HttpRequestSpec spec, HttpResponse&& response)
    : HttpRequest(std::move(spec)), mResponse(std::move(response)) {
}

HttpRequest::~HttpRequest() {
    // Null, the value when no connection list was built, is accepted and does nothing.
    curl_slist_free_all(mConnectTo);
}

AsynHttpRequest::~AsynHttpRequest() {
    if (mHeaderList != nullptr) {
        curl_slist_free_all(mHeaderList);
    }
}

} // namespace ferrow
