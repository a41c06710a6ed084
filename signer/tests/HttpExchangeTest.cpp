// The request heads the signing service takes and the ones it refuses as not well-formed. What the service
// answers to each is tested through the running program (signer-requests.sh).
#include <gtest/gtest.h>

#include "signer/HttpExchange.h"

namespace Orv::Middleware::Signer {
namespace {

TEST(RequestHeadTest, WellFormedHeadsAndTheirFields) {
    const auto head = ParseRequestHead(
        "POST /signHash?x=1 HTTP/1.1\r\nHost: localhost\r\norigin:  https://a.example \t\r\n"
        "Content-Length: 5\r\nOrigin: https://b.example\r\nX-Empty:");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->target, "/signHash?x=1");
    EXPECT_TRUE(head->http11);
    // Field names compare without case; values lose their surrounding white space; every value is kept.
    const auto origins = head->Values("Origin");
    ASSERT_EQ(origins.size(), 2u);
    EXPECT_EQ(origins[0], "https://a.example");
    EXPECT_EQ(origins[1], "https://b.example");
    EXPECT_EQ(head->Values("x-empty").size(), 1u);
    EXPECT_TRUE(head->Values("Connection").empty());

    const auto old = ParseRequestHead("OPTIONS / HTTP/1.0");
    ASSERT_TRUE(old.has_value());
    EXPECT_FALSE(old->http11);
}

TEST(RequestHeadTest, MalformedHeadsAreRefused) {
    for (const char* text : {
             "",
             "POST /signHash",
             "POST  /signHash HTTP/1.1",                               // two spaces
             "POST signHash HTTP/1.1",                                 // not an origin-form target
             "POST /signHash HTTP/2.0",                                // another version
             "POST /signHash HTTP/1.1 extra",                          // more than three parts
             "POST /sign\nHash HTTP/1.1",                              // a line feed in the target
             "POST /sign\rHash HTTP/1.1",                              // a carriage return in the target
             "POST /sign\x01Hash HTTP/1.1",                            // a control character in the target
             "PO(ST /signHash HTTP/1.1",                               // a method that is no token
             "POST /signHash HTTP/1.1\r\nOrigin : https://a.example",  // space before the colon
             "POST /signHash HTTP/1.1\r\nHost: a\r\n folded: value",   // a folded line
             "POST /signHash HTTP/1.1\r\nNo colon here",
             "POST /signHash HTTP/1.1\r\n: no name",
         }) {
        EXPECT_FALSE(ParseRequestHead(text).has_value()) << text;
    }
}

TEST(AnswerTest, HeaderBlockWithTheCorsHeadersOnceAndTheBody) {
    Answer answer;
    answer.status = 413;
    answer.body = "{}";
    answer.allowedOrigin = "https://a.example";
    answer.close = true;
    EXPECT_EQ(FormatAnswer(answer),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 2\r\nConnection: close\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
              "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, CONNECT\r\n"
              "Access-Control-Allow-Headers: X-Requested-With, Content-Type\r\n"
              "Access-Control-Allow-Credentials: true\r\n\r\n{}");
    Answer head;
    head.json = false;
    head.withoutBody = true;
    head.body = "ignored";
    const std::string text = FormatAnswer(head);
    EXPECT_EQ(text.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(text.find("\r\nContent-Type:"), std::string::npos);
    // No allowed origin: the other CORS headers close the block all the same.
    EXPECT_EQ(text.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_NE(text.find("\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, CONNECT\r\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 42), "Access-Control-Allow-Credentials: true\r\n\r\n");
}

}  // namespace
}  // namespace Orv::Middleware::Signer
