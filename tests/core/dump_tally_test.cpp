// The tally of a dump stream: rows per table, databases, the server version
// and the completion trailer, whatever the pieces the stream arrives in.
#include "internal/core/dump_tally.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The shape the dump program writes, with the awkward values a tally must
// not miscount: parentheses, quotes and escapes inside strings.
std::string dump(const std::string& longRows, bool trailer = true) {
  // The orders rows add up to six, five in the first INSERT and one in the second. A count of
  // `),(` would be fooled by the string in row 2, and row 3 ends in an escaped backslash, so the
  // quote after it really closes the string.
  std::string text = R"(-- MariaDB dump 10.19  Distrib 10.11.14-MariaDB, for debian-linux-gnu (x86_64)
--
-- Host: localhost    Database: shop
-- ------------------------------------------------------
-- Server version	10.11.14-MariaDB-0+deb12u2

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
--
-- Current Database: `shop`
--

CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;

USE `shop`;
DROP TABLE IF EXISTS `orders`;
CREATE TABLE `orders` (
  `id` int(11) NOT NULL,
  `note` varchar(200) DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB;
LOCK TABLES `orders` WRITE;
/*!40000 ALTER TABLE `orders` DISABLE KEYS */;
INSERT INTO `orders` VALUES (1,'a (b) c'),(2,'it\'s ),( here'),(3,'back\\'),(4,NULL),(5,0x28290A);
INSERT INTO `orders` VALUES (6,'x');
/*!40000 ALTER TABLE `orders` ENABLE KEYS */;
UNLOCK TABLES;
CREATE TABLE `empty` (
  `id` int(11) NOT NULL
) ENGINE=InnoDB;
CREATE TABLE `odd``name` (
  `id` int(11) NOT NULL
) ENGINE=InnoDB;
INSERT INTO `odd``name` VALUES (1);
CREATE TABLE `lines` (
  `id` int(11) NOT NULL
) ENGINE=InnoDB;
INSERT INTO `lines` VALUES
(1),
(2),
(3);
UNLOCK TABLES;

CREATE DATABASE /*!32312 IF NOT EXISTS*/ `logs` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;

USE `logs`;
CREATE TABLE `events` (
  `n` int(11) NOT NULL
) ENGINE=InnoDB;
)";
  // The caller's rows go into a single INSERT on one line, in the last table of the second
  // database.
  text += "INSERT INTO `events` VALUES " + longRows + ";\n";
  text += "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n\n";
  if (trailer) text += "-- Dump completed on 2026-12-16 15:10:00\n";
  return text;
}

// 3000 rows on one line: far longer than the part of a line the tally keeps.
std::string manyRows() {
  std::string rows;
  // The comma goes before each row but the first, giving `(0),(1),(2)` and so on, 19889 characters
  // in all, so even pieces of 4096 split the line several times.
  for (int i = 0; i < 3000; ++i) rows += (i ? ",(" : "(") + std::to_string(i) + ")";
  return rows;
}

// The last piece may be shorter, since substr stops at the end of the text. An empty text feeds
// nothing at all, and a piece of 0 would loop forever.
DumpTally fedInPieces(const std::string& text, std::size_t piece) {
  DumpTally tally;
  for (std::size_t at = 0; at < text.size(); at += piece) tally.feed(std::string_view(text).substr(at, piece));
  return tally;
}

TEST(DumpTallyTest, RowsDatabasesAndVersionWhateverThePieces) {
  const std::string text = dump(manyRows());
  // One piece holds the whole text. Pieces of 1 split each token, doubled backtick and escape, so
  // the tally has to carry its state from one feed to the next.
  for (const std::size_t piece : {text.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    const DumpTally tally = fedInPieces(text, piece);
    // Tables are keyed as database.table with the doubled backtick undone, and a table without an
    // INSERT is still listed, with 0 rows. The databases below come in the order of the dump
    // instead.
    EXPECT_THAT(tally.rows(), ElementsAre(Pair("logs.events", 3000), Pair("shop.empty", 0),
                                          Pair("shop.lines", 3), Pair("shop.odd`name", 1), Pair("shop.orders", 6)));
    EXPECT_THAT(tally.databases(), ElementsAre("shop", "logs"));
    EXPECT_EQ(tally.serverVersion(), "10.11.14-MariaDB-0+deb12u2");
    EXPECT_EQ(tally.bytes(), text.size());
    EXPECT_TRUE(tally.completed());
  }
}

TEST(DumpTallyTest, OnlyAStreamEndingWithTheTrailerIsComplete) {
  // Taking 10 characters off the end removes the time, the space before it and the newline, so
  // that trailer stops after its date. The first `(1)` in the text is the row of the odd`name
  // table, so the INSERT is cut there, right after its opening parenthesis.
  const std::string whole = dump("(1)");
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"nothing at all", ""},
      {"no trailer", dump("(1)", false)},
      {"cut inside the trailer", whole.substr(0, whole.size() - 10)},
      {"cut inside an INSERT", whole.substr(0, whole.find("(1)") + 1)},
      {"something after the trailer", whole + "INSERT INTO `events` VALUES (2);\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fedInPieces(c.text, 5).completed()) << c.label;
  }
  // Blank lines are no content, so they leave the dump complete, unlike the INSERT after the
  // trailer above.
  EXPECT_TRUE(fedInPieces(whole + "\n\n", 5).completed()) << "blank lines after the trailer";
}

}  // namespace
}  // namespace kv::core
