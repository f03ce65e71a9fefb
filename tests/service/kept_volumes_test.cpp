// Which of the engine's volumes an uninstall keeps, and what the closing
// screen says of each. Pure decisions: no folder is read or removed here.
#include "internal/service/kept_volumes.hpp"

#include <gtest/gtest.h>

namespace kv::service {
namespace {

const std::string kAnonymous = "3f1a8c0b9d2e4f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";

std::vector<std::string> names(const std::vector<EngineVolume>& volumes) {
  std::vector<std::string> out;
  for (const auto& v : volumes) out.push_back(v.name);
  return out;
}

TEST(KeptVolumesTest, NamedVolumesHoldingDataStayUnlessTheyAreToGo) {
  const std::vector<EngineVolume> volumes = {
      {"shop_dbdata", "/data/docker/volumes/shop_dbdata", true, 1 << 20},
      {"shop_cache", "/data/docker/volumes/shop_cache", false, 0},  // never written: nothing to keep
      {kAnonymous, "/data/docker/volumes/" + kAnonymous, true, 4096},  // a database's, when it names no volume
      {"pgdata", "/data/docker/volumes/pgdata", true, 0},  // an empty file is data too
  };
  struct Case {
    bool removeVolumes;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {false, {"shop_dbdata", kAnonymous, "pgdata"}, {}},
      {true, {}, {"shop_dbdata", kAnonymous, "pgdata"}},
  };
  for (const auto& c : cases) {
    const VolumeDecision d = DecideVolumes(volumes, c.removeVolumes);
    EXPECT_EQ(names(d.kept), c.kept) << "removeVolumes=" << c.removeVolumes;
    EXPECT_EQ(names(d.removed), c.removed) << "removeVolumes=" << c.removeVolumes;
  }
}

TEST(KeptVolumesTest, TheScreenNamesEachVolumeItsSizeAndHowToRemoveIt) {
  const EngineVolume plain{"shop_dbdata", "/var/lib/docker/volumes/shop_dbdata", true, 3u << 20};
  EXPECT_EQ(KeptVolumeNote(plain),
            "kept volume shop_dbdata (3.0M) at /var/lib/docker/volumes/shop_dbdata: remove it with rm -rf "
            "/var/lib/docker/volumes/shop_dbdata, or uninstall with --remove-volumes");
  EXPECT_EQ(RemovedVolumeNote(plain), "removed volume shop_dbdata (3.0M) at /var/lib/docker/volumes/shop_dbdata");
  EXPECT_EQ(VolumeTarget(plain), "volume shop_dbdata (3.0M) and its data, /var/lib/docker/volumes/shop_dbdata");
  // A data root the operator configured may hold what a shell reads
  // otherwise: the command shown must remove that folder and nothing else.
  const EngineVolume odd{"db", "/srv/my data/it's/volumes/db", true, 0};
  EXPECT_NE(KeptVolumeNote(odd).find("rm -rf '/srv/my data/it'\\''s/volumes/db',"), std::string::npos)
      << KeptVolumeNote(odd);
}

}  // namespace
}  // namespace kv::service
