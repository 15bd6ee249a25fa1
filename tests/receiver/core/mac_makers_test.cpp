// MAC makers from the IEEE registry's three files as Debian ships them.
#include "receiver/core/mac_makers.h"

#include <gtest/gtest.h>

#include <memory>

namespace ixsentry::receiver {
namespace {

// Reads registry rows into a table and looks MACs up by their longest matching prefix. makerOf
// asks one table and gives nothing for an unknown MAC, while makerText uses the table installed
// with setMacMakers and falls back to the first three octets. The second test loads the installed
// registry files and is skipped when there are none.
TEST(MacMakers, TheLongestAssignmentNamesTheMakerAndOthersShowTheirPrefix) {
  auto makers = std::make_shared<MacMakers>();
  // Four rows count; the heading, the non-hex assignment and the broken line are passed over.
  EXPECT_EQ(makers->addRegistry("Registry,Assignment,Organization Name,Organization Address\n"
                                "MA-L,3CFDFE,Intel Corporate,\"Lot 8, Jalan Hi-Tech 2/3 Kulim Kedah MY 09000 \"\n"
                                "MA-L,F4BD9E,\"Cisco Systems, Inc\",80 West Tasman Drive San Jose CA US 94568\r\n"
                                "MA-L,70B3D5,IEEE Registration Authority,445 Hoes Lane Piscataway NJ US 08554\n"
                                "MA-L,020701,Old Local Maker,\n"
                                "MA-L,ZZ0000,Not hex,\n"
                                "broken line\n"),
            4u);
  EXPECT_EQ(makers->addRegistry("MA-M,741AE09,\"The \"\"Quoted\"\" Co\",\n"), 1u);
  EXPECT_EQ(makers->addRegistry("MA-S,70B3D5F2F,TELEPLATFORMS,\"Polbina st., 3/1 Moscow  RU 109388 \"\n"), 1u);
  EXPECT_EQ(makers->makerOf("3C:FD:FE:12:34:56"), "Intel Corporate");
  EXPECT_EQ(makers->makerOf("74:1a:e0:9f:00:01"), "The \"Quoted\" Co");
  // Seven hex digits are assigned, 741AE09, so 74:1a:e0:8f differs in the last of them.
  EXPECT_EQ(makers->makerOf("74:1a:e0:8f:00:01"), std::nullopt);

  setMacMakers(makers);
  const struct {
    const char* mac;
    const char* shown;
  } cases[] = {
      {"3c:fd:fe:12:34:56", "Intel Corporate"},
      {"f4:bd:9e:00:00:01", "Cisco Systems, Inc"},
      {"70:b3:d5:f2:f0:01", "TELEPLATFORMS"},                // within its MA-L block
      {"70:b3:d5:00:00:01", "IEEE Registration Authority"},  // the block's other MACs
      {"00:11:22:33:44:55", "00:11:22"},                     // not in the registry
      {"02:07:01:00:00:01", "02:07:01"},                     // locally administered
  };
  // 02:07:01 has a registry row, yet its prefix is shown because the first octet has the locally
  // administered bit set.
  for (const auto& c : cases) EXPECT_EQ(makerText(c.mac), c.shown) << c.mac;
  // Removing the table tests the fallback and keeps it from reaching later tests.
  setMacMakers(nullptr);
  EXPECT_EQ(makerText("3c:fd:fe:12:34:56"), "3c:fd:fe");
}

TEST(MacMakers, ReadsWhicheverRegistryFilesAreThere) {
  MacMakers makers;
  // A missing directory counts as zero entries, not as a failure.
  EXPECT_EQ(makers.load("/nonexistent"), 0u);
  if (makers.load(ieeeDataDirectory) == 0) GTEST_SKIP() << "ieee-data is not installed";
  EXPECT_GT(makers.size(), 30000u);
  EXPECT_EQ(makers.makerOf("3c:fd:fe:12:34:56"), "Intel Corporate");
}

}  // namespace
}  // namespace ixsentry::receiver
