/*
 * Feeds hand-built query bytes to DnsReply and address strings to SplitHostPort; no socket is
 * opened.
 */
#include "testing/stubcore/dns_server.h"

#include <gtest/gtest.h>

namespace nimbrel::stubcore {
namespace {

// Builds a query with a 12-byte header and one question. A label is written as its length and its
// text, so "a.invalid" becomes 1, a, 7, invalid. The type is TXT, the class IN.
std::string Query(const std::string& name, uint8_t flags = 0x01) {
  // The lengths are given because the literals contain zero bytes, at which a plain C string would
  // end.
  std::string q = std::string("\xAB\xCD", 2) + static_cast<char>(flags) + std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00", 9);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  return q + std::string("\x00\x00\x10\x00\x01", 5);
}

TEST(DnsReply, AnswersProbeNamesAndRefusesTheRest) {
  const std::set<std::string> names = {"nimbrel-ready-x.invalid"};
  struct {
    std::string query, mode;
    int rcode, answers;
  } cases[] = {{Query("nimbrel-ready-x.invalid"), "", 0, 0},
               {Query("NIMBREL-Ready-X.invalid"), "", 0, 0},
               {Query("other.invalid"), "", 3, 0},
               {Query("nimbrel-ready-x.invalid"), "nxdomain", 3, 0},
               {Query("nimbrel-ready-x.invalid"), "answer", 0, 1}};
  for (const auto& c : cases) {
    auto r = DnsReply(c.query, names, c.mode);
    ASSERT_TRUE(r) << c.mode;
    EXPECT_EQ(r->substr(0, 2), "\xAB\xCD");
    EXPECT_EQ(static_cast<unsigned char>((*r)[2]), 0x81);  // response, recursion desired kept
    EXPECT_EQ((*r)[3] & 0x0f, c.rcode) << c.mode;
    EXPECT_EQ((*r)[7], c.answers) << c.mode;
    // Query puts nothing after the question, so the whole rest of the query must return, with its
    // upper and lower case as sent.
    EXPECT_EQ(r->substr(12, c.query.size() - 12), c.query.substr(12));  // the question comes back
  }
}

// The cuts leave 11 bytes, one short of a header, and a question without its full class.
TEST(DnsReply, IgnoresWhatIsNotAQuery) {
  const std::set<std::string> names;
  std::string q = Query("a.invalid");
  EXPECT_FALSE(DnsReply(q.substr(0, 11), names, ""));
  EXPECT_FALSE(DnsReply(q.substr(0, q.size() - 2), names, ""));
  EXPECT_FALSE(DnsReply(Query("a.invalid", 0x81), names, ""));  // a response
  std::string two = q;
  // The low byte of the question count.
  two[5] = 2;
  EXPECT_FALSE(DnsReply(two, names, ""));
  // A compression pointer in place of the name; read as a label length, 0xC0 is 192 and over the
  // limit.
  std::string pointer = q.substr(0, 12) + "\xC0\x0C" + std::string("\x00\x10\x00\x01", 4);
  EXPECT_FALSE(DnsReply(pointer, names, ""));
}

TEST(SplitHostPort, Forms) {
  EXPECT_EQ(*SplitHostPort("0.0.0.0:1053"), std::make_pair(std::string("0.0.0.0"), 1053));
  EXPECT_EQ(*SplitHostPort(":1053"), std::make_pair(std::string("0.0.0.0"), 1053));
  EXPECT_EQ(*SplitHostPort("[::1]:0"), std::make_pair(std::string("::1"), 0));
  EXPECT_FALSE(SplitHostPort("127.0.0.1").ok());
  EXPECT_FALSE(SplitHostPort("127.0.0.1:70000").ok());
}

}  // namespace
}  // namespace nimbrel::stubcore
