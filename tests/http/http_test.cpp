/*
 * Runs http::send and http::stream against a local test server and checks what the caller gets
 * back. A transfer that fails, times out or is cancelled comes back as an error, while a 404, a
 * body over the limit or a stream stopped by its handlers still counts as a result. Requests start
 * from post(), and the tests then change the fields they are about.
 */
#include <gtest/gtest.h>

#include <thread>

#include "http/client.hpp"
#include "support/support.hpp"

using namespace dovrel;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

namespace {
// The method is left at its default, which the tests expect to be POST; the stream test sets GET
// itself.
http::Request post(const std::string& url, std::string body = "{}") {
  http::Request r;
  r.url = url;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}
}  // namespace

TEST(Http, PostsTheBodyAndReadsStatusAndReason) {
  HttpServer server([](const HttpRequest& req) {
    HttpReply r;
    r.status = 404;
    r.body = "echo:" + req.body;
    return r;
  });
  auto resp = http::send(Context(), post(server.url() + "/x/y", R"({"a":1})"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->statusText, "Not Found");
  EXPECT_EQ(resp->body, R"(echo:{"a":1})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].target, "/x/y");
  EXPECT_EQ(server.requests()[0].headers.at("content-type"), "application/json");
}

TEST(Http, BodyLimitKeepsTheFirstBytesAndFlagsTheRest) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(100, 'x');
    return r;
  });
  auto req = post(server.url());
  // A body of exactly maxBody bytes is not over the limit. With 100 bytes and a limit of 99, the
  // call still succeeds, keeps 99 bytes and sets overLimit.
  req.maxBody = 100;
  auto exact = http::send(Context(), req);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->overLimit);
  req.maxBody = 99;
  auto over = http::send(Context(), req);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->overLimit);
  EXPECT_EQ(over->body.size(), 99u);
}

TEST(Http, TimeOutAndCancellationInterruptAWaitingRequest) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  auto req = post(server.url());
  req.timeout = std::chrono::milliseconds(300);
  auto timedOut = http::send(Context(), req);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(Context::ErrDeadline())) << timedOut.error().text();

  req.timeout = std::chrono::seconds(60);
  CancelSource cancel;
  std::thread canceller([&] {
    // The pause gives send() time to reach the server and wait there, so that the cancel has a
    // running transfer to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = http::send(cancel.context(), req);
  // Joined before any ASSERT can leave the test with the thread still joinable, which would end
  // the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Context::ErrCanceled())) << cancelled.error().text();
  // Far below the request's own minute: the cancel woke the waiting transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  CancelSource already;
  already.cancel();
  auto atOnce = http::send(already.context(), req);
  ASSERT_FALSE(atOnce);
  EXPECT_TRUE(atOnce.error().is(Context::ErrCanceled()));
}

TEST(Http, StreamReportsStatusFirstAndCanRefuseOrStop) {
  HttpServer server([](const HttpRequest& req) {
    HttpReply r;
    if (req.target == "/missing") {
      r.status = 404;
      r.body = "yok";
    } else {
      r.body = std::string(50000, 'z');
    }
    return r;
  });
  std::string got;
  long seenStatus = 0;
  http::StreamHandlers h;
  // Returning false refuses the body: for the 404 the sink gets nothing, so "yok" never lands in
  // got, yet stream() reports no error.
  h.onStatus = [&](long status, const std::string&) {
    seenStatus = status;
    return status == 200;
  };
  h.sink = [&](std::string_view chunk) {
    got.append(chunk);
    // The chunk is added before the check, so got ends at 1000 bytes or more, depending on chunk
    // size. Staying below 50000 shows that the transfer stopped early.
    return got.size() < 1000;
  };
  auto req = post(server.url() + "/missing");
  req.method = "GET";
  auto refused = http::stream(Context(), req, h);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(seenStatus, 404);
  EXPECT_TRUE(got.empty());

  req.url = server.url() + "/file";
  auto stopped = http::stream(Context(), req, h);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_GE(got.size(), 1000u);
  EXPECT_LT(got.size(), 50000u);
}

TEST(Http, TransferFailuresAreTurkishAndTheSameEveryTime) {
  int port;
  {
    // The server is gone at the end of this block, so connecting to its former port is refused.
    HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // The expected text is the method, the URL and a fixed reason, so it can be compared whole.
  struct Case {
    std::string url, text;
  } cases[] = {
      {refused, "POST " + refused + ": sunucuya bağlanılamadı"},
      {"ftp://127.0.0.1/x", "POST ftp://127.0.0.1/x: adresin şeması desteklenmiyor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Twice: the text carries nothing that changes from one try to the next.
    for (int i = 0; i < 2; ++i) {
      auto resp = http::send(Context(), post(c.url));
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), c.text);
    }
  }
}
