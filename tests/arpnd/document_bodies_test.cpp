// A minute too large for one POST goes as several documents of the same
// minute that share its entries out whole and count its drops once.
#include "arpnd/document_bodies.h"

#include <gtest/gtest.h>

namespace ixsentry::arpnd {
namespace {

TEST(DocumentBodiesTest, SplitsPastTheLimitIntoWholeReadableDocuments) {
  NeighbourDocument d;
  d.interfaceName = "eth1";
  d.minute = 1'765'855'620;
  d.dropped = 7;
  for (uint8_t i = 0; i < 200; ++i) {
    NeighbourClaim claim;
    claim.address = IPAddress::fromIPv4({192, 0, 2, i});
    claim.mac = {2, 0, 0, 0, 0, i};
    claim.count = 1;
    claim.examples.push_back({{d.minute, 0, 0}, std::string(300, 'x')});
    d.claims.push_back(claim);
    d.frames.push_back({claim.mac, 1, 0, 1, 0});
  }
  EXPECT_EQ(neighbourBodies(d, 1'000'000).size(), 1u);

  const size_t limit = 10'000;
  const std::vector<std::string> bodies = neighbourBodies(d, limit);
  ASSERT_GT(bodies.size(), 1u);
  size_t claims = 0, frames = 0;
  uint64_t dropped = 0;
  for (const std::string& body : bodies) {
    EXPECT_LE(body.size(), limit);
    const Result<NeighbourDocument> read = readNeighbourDocument(body);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->minute, d.minute);
    EXPECT_EQ(read->interfaceName, "eth1");
    claims += read->claims.size();
    frames += read->frames.size();
    dropped += read->dropped;
  }
  EXPECT_EQ(claims, 200u);
  EXPECT_EQ(frames, 200u);
  EXPECT_EQ(dropped, 7u);
}

}  // namespace
}  // namespace ixsentry::arpnd
