// Following the registry's pages: which Link headers lead where.
#include "internal/pkg/report/http.hpp"

#include <gtest/gtest.h>

namespace kv::report {
namespace {

// The result is the text between the angle brackets exactly as sent, relative or absolute;
// deciding whether it may be followed is left to ResolveSameOrigin. The rel name and value match
// in either case and with or without quotes, the "next" entry is found behind a "prev" one, and a
// missing closing bracket gives "".
TEST(ParseNextLinkTest, Table) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {R"( </v2/_catalog?last=repo-099&n=100>; rel="next")", "/v2/_catalog?last=repo-099&n=100"},
      {R"(</v2/a/tags/list?n=2&last=b>; rel="prev", </v2/a/tags/list?n=2&last=d>; rel="next")",
       "/v2/a/tags/list?n=2&last=d"},
      {R"(<http://127.0.0.1:5000/v2/_catalog?last=x>; REL="Next")", "http://127.0.0.1:5000/v2/_catalog?last=x"},
      {R"(</v2/_catalog?last=x>; rel=next)", "/v2/_catalog?last=x"},
      {R"(</v2/_catalog?last=x>; rel="prev")", ""},
      {"", ""},
      {"</v2/_catalog?last=x; rel=\"next\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNextLink(c.header), c.want) << c.header;
}

// An empty result means the link is refused. Port 50000 is there because the base is a plain text
// prefix of that URL, and "//host/path" because it starts with a slash like a local path yet names
// another host.
TEST(ResolveSameOriginTest, OnlyTheSameRegistryIsFollowed) {
  const std::string base = "http://127.0.0.1:5000";
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"/v2/_catalog?last=a&n=100", "http://127.0.0.1:5000/v2/_catalog?last=a&n=100"},
      {"http://127.0.0.1:5000/v2/_catalog?last=a", "http://127.0.0.1:5000/v2/_catalog?last=a"},
      {"http://127.0.0.1:50000/v2/_catalog", ""},
      {"http://evil.example/v2/_catalog", ""},
      {"//evil.example/v2/_catalog", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveSameOrigin(base, c.link), c.want) << c.link;
}

}  // namespace
}  // namespace kv::report
