/*
 * Pins the default values of the HTTP flags and shows when a request reads them. A request built
 * without a timeout or try count takes both from the flags during construction, and later flag
 * changes do not reach it. Explicit arguments win over the flags.
 */
#include "common/http/HttpRequest.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "common/http/DnsCache.h"
#include "test/support/FlagTable.h"

namespace ferrow {

// Requests take their TLS settings by value and move them in: a copy would duplicate
// three paths per request.
static_assert(std::is_nothrow_move_constructible_v<CurlTLS>);

TEST(HttpRequestTest, FlagsOfTheHttpStack) {
    test::ExpectFlags({
        {"default_http_request_timeout_sec", "int32", "15", ""},
        {"default_http_request_max_try_cnt", "int32", "3", ""},
        {"dns_cache_ttl_sec", "int32", "600", ""},
    });
}

TEST(HttpRequestTest, DefaultsComeFromTheFlagsAtConstruction) {
    HttpRequest before("GET", false, "h", 80, "/p", "", {{"A", "1"}}, "");
    EXPECT_EQ(15U, before.mTimeout);
    EXPECT_EQ(3U, before.mMaxTryCnt);
    EXPECT_FALSE(before.mFollowRedirects);
    EXPECT_FALSE(before.mTls.has_value());
    EXPECT_FALSE(before.mSocket.has_value());
    EXPECT_TRUE(before.mUploadFilePath.empty());
    EXPECT_EQ(1U, before.mTryCnt);
    EXPECT_EQ(std::chrono::system_clock::time_point(), before.mLastSendTime);

    // Puts the flags back when the test ends, so the changed values do not leak into other tests.
    gflags::FlagSaver saver;
    FLAGS_default_http_request_timeout_sec = 7;
    FLAGS_default_http_request_max_try_cnt = 5;
    HttpRequest after("GET", false, "h", 80, "/p", "", {}, "");
    EXPECT_EQ(7U, after.mTimeout);
    EXPECT_EQ(5U, after.mMaxTryCnt);
    // The earlier request keeps 15 while the flag is now 7.
    EXPECT_EQ(15U, before.mTimeout);

    // The flags still say 7 and 5 here, so 2 and 1 can only come from the arguments.
    HttpRequest given("PUT", true, "h", 443, "/p", "a=1", {}, "b", 2, 1, true, CurlTLS{"ca", "", "", true},
                      CurlSocket{0x10});
    EXPECT_EQ(2U, given.mTimeout);
    EXPECT_EQ(1U, given.mMaxTryCnt);
    EXPECT_TRUE(given.mFollowRedirects);
    EXPECT_EQ("ca", given.mTls->mCaFile);
    EXPECT_EQ(0x10U, given.mSocket->mTos.value());
}

} // namespace ferrow
