#include "common/http/HttpRequest.h"

#include <curl/curl.h>
#include <gflags/gflags.h>

#include <utility>

DEFINE_int32(default_http_request_timeout_sec, 15, "");
DEFINE_int32(default_http_request_max_try_cnt, 3, "");

namespace ferrow {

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
    : mMethod(method),
      mUseHttps(useHttps),
      mPath(path),
      mQueryString(query),
      mHeader(header),
      mBody(body),
      mHost(host),
      mPort(port),
      mTimeout(timeout),
      mMaxTryCnt(maxTryCnt),
      mFollowRedirects(followRedirects),
      mTls(std::move(tls)),
      mSocket(std::move(socket)) {
}

AsynHttpRequest::AsynHttpRequest(const std::string& method,
                                 bool useHttps,
                                 const std::string& host,
                                 int32_t port,
                                 const std::string& path,
                                 const std::string& query,
                                 const std::map<std::string, std::string>& header,
                                 const std::string& body,
                                 HttpResponse&& response,
                                 uint32_t timeout,
                                 uint32_t maxTryCnt,
                                 bool followRedirects,
                                 std::optional<CurlTLS> tls,
                                 std::optional<CurlSocket> socket)
    : HttpRequest(method,
                  useHttps,
                  host,
                  port,
                  path,
                  query,
                  header,
                  body,
                  timeout,
                  maxTryCnt,
                  followRedirects,
                  std::move(tls),
                  std::move(socket)),
      mResponse(std::move(response)) {
}

HttpRequest::~HttpRequest() {
    curl_slist_free_all(mConnectTo);
}

AsynHttpRequest::~AsynHttpRequest() {
    if (mHeaderList != nullptr) {
        curl_slist_free_all(mHeaderList);
    }
}

} // namespace ferrow
