// The tally of pg_dump's plain output: rows per table from its COPY blocks,
// the roles it gives objects to, the server version and the completion
// trailer, whatever the pieces the stream arrives in.
#include "internal/core/pg_dump_tally.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// What pg_dump 15.18 writes for `--create`, with the awkward parts: a
// quoted name holding a quote and a dot, a row holding an escaped line
// feed and a backslash-dot that is data, an empty table, the \restrict
// guard around the whole.
constexpr const char* kDump = R"(--
-- PostgreSQL database dump
--

\restrict 9XQvH2a

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
CREATE DATABASE app WITH TEMPLATE = template0 ENCODING = 'UTF8' LOCALE_PROVIDER = libc LOCALE = 'C.UTF-8';
ALTER DATABASE app OWNER TO app;
\connect -reuse-previous=on "dbname='app'"
CREATE TABLE public.orders (
    id integer NOT NULL
);
ALTER TABLE public.orders OWNER TO app;
CREATE TABLE "Sales"."odd ""q"".name" (
    v text
);
ALTER TABLE "Sales"."odd ""q"".name" OWNER TO "Report Role";
COPY "Sales"."odd ""q"".name" (v) FROM stdin;
a\nb
\\.
\N
\.


COPY public.empty (id) FROM stdin;
\.


COPY public.orders (id) FROM stdin;
1
2
3
\.


GRANT SELECT ON TABLE public.orders TO reader;
GRANT ALL ON SCHEMA public TO PUBLIC;
--
-- PostgreSQL database dump complete
--

\unrestrict 9XQvH2a

)";

TEST(PgDumpTallyTest, CountsCopyRowsRolesAndTheTrailerWhateverThePieces) {
  const std::string dump = kDump;
  for (const std::size_t piece : {dump.size(), std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE(piece);
    PgDumpTally tally;
    tally.begin("shop.eu");
    for (std::size_t at = 0; at < dump.size(); at += piece) tally.feed(std::string_view(dump).substr(at, piece));
    EXPECT_THAT(tally.rows(), ElementsAre(Pair("shop.eu.\"Sales\".\"odd \"\"q\"\".name\"", 3), Pair("shop.eu.public.empty", 0),
                                          Pair("shop.eu.public.orders", 3)));
    EXPECT_THAT(tally.roles(), ElementsAre("Report Role", "app", "reader"));
    EXPECT_EQ(tally.serverVersion(), "15.18 (Debian 15.18-0+deb12u1)");
    EXPECT_TRUE(tally.completed());
    EXPECT_EQ(tally.bytes(), dump.size());
  }
}

// Only a dump that reached pg_dump's own end counts: cut anywhere before,
// or followed by anything but the comment and \unrestrict that close it,
// it is not whole.
TEST(PgDumpTallyTest, ADumpIsWholeOnlyAfterItsTrailer) {
  const std::string dump = kDump;
  const std::size_t trailer = dump.find("-- PostgreSQL database dump complete");
  const struct {
    const char* label;
    std::string text;
    bool whole;
  } cases[] = {
      {"whole", dump, true},
      {"without the closing lines", dump.substr(0, dump.find("--\n\n\\unrestrict")), true},
      {"cut inside a COPY block", dump.substr(0, dump.find("2\n3\n")), false},
      {"cut before the trailer", dump.substr(0, trailer), false},
      {"cut inside the trailer line", dump.substr(0, trailer + 20), false},
      {"the trailer line without its line feed", dump.substr(0, trailer + 36), false},
      {"a statement after the trailer", dump + "DROP TABLE public.orders;\n", false},
      {"a trailer inside a COPY block", "COPY public.t (v) FROM stdin;\n-- PostgreSQL database dump complete\n", false},
  };
  for (const auto& c : cases) {
    PgDumpTally tally;
    tally.begin("app");
    tally.feed(c.text);
    EXPECT_EQ(tally.completed(), c.whole) << c.label;
  }
}

// Each database's dump is judged by itself: a whole first one does not
// make a cut second one whole.
TEST(PgDumpTallyTest, EachDatabaseNeedsItsOwnTrailer) {
  PgDumpTally tally;
  tally.begin("a");
  tally.feed(kDump);
  ASSERT_TRUE(tally.completed());
  tally.begin("b");
  EXPECT_FALSE(tally.completed());
  EXPECT_EQ(tally.sectionBytes(), 0u);
  tally.feed("--\n-- PostgreSQL database dump\n--\n");
  EXPECT_FALSE(tally.completed());
}

TEST(PgDumpTallyTest, IdentifiersAreReadAsSQLSpellsThem) {
  const struct {
    const char* text;
    const char* name;  // nullptr: none
  } cases[] = {
      {"Orders x", "orders"}, {"\"Orders\" x", "Orders"}, {"\"a\"\"b\".c", "a\"b"}, {"\"unclosed", nullptr},
      {"\"\"", nullptr},      {" x", nullptr},
  };
  for (const auto& c : cases) {
    std::string name;
    const std::size_t end = PgIdentifier(c.text, 0, name);
    if (c.name == nullptr) {
      EXPECT_EQ(end, std::string_view::npos) << c.text;
    } else {
      EXPECT_EQ(name, c.name) << c.text;
    }
  }
}

}  // namespace
}  // namespace kv::core
