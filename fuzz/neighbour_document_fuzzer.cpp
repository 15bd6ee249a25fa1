// The address-resolution minute's JSON, both ways. Any text the reader takes
// writes back to a text that reads back to the same document; and a document
// built from the input (what the sensor could send) reads back unchanged.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_invariant.h"
#include "wire/neighbour_document.h"

namespace {

using ixsentry::fuzzing::require;

// Hands out the fuzz input front to back as typed values. Running out is not an error: byte() then
// gives 0 and text() an empty string, so a builder can always finish its value. It holds only a
// view, so the bytes must outlive it.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}
  // The first byte read ends up highest: 01 02 gives 258. With more than 8 bytes the earliest ones
  // would be shifted out.
  uint64_t integer(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t value = rest_.front();
    rest_ = rest_.subspan(1);
    return value;
  }
  std::string text(size_t most) {
    // The + 1 makes the full length reachable: with most = 64, a byte of 70 asks for 70 % 65 = 5
    // bytes, then cut to what is left.
    const size_t wanted = byte() % (most + 1);
    const size_t length = std::min(wanted, rest_.size());
    std::string out(reinterpret_cast<const char*>(rest_.data()), length);
    rest_ = rest_.subspan(length);
    return out;
  }
  // Names as the sensor has them: printable ASCII (the writer replaces bytes
  // that are not UTF-8, so those read back as U+FFFD).
  std::string name(size_t most) {
    std::string out = text(most);
    // 0x5f is the number of characters from 0x20 to 0x7e, so 0x7f (127) becomes 0x20 + 32, which
    // is '@'.
    for (char& c : out) c = static_cast<char>(0x20 + static_cast<uint8_t>(c) % 0x5f);
    return out;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

// Capture times in UTC within years 1970 to 9999, as the sensor writes them.
ixsentry::CaptureTime timeFrom(Input& in) {
  // The first modulus is the last second of 9999, so the result stays below it. Five bytes are
  // read because four would end in 2106.
  return {static_cast<int64_t>(in.integer(5) % 253402300799), static_cast<uint32_t>(in.integer(4) % 1'000'000'000), 0};
}

ixsentry::IPAddress addressFrom(Input& in) {
  std::array<uint8_t, 16> raw{};
  const bool v4 = in.byte() % 2 == 0;
  for (size_t i = 0; i < (v4 ? 4u : 16u); ++i) raw[i] = in.byte();
  return v4 ? ixsentry::IPAddress::fromIPv4({raw[0], raw[1], raw[2], raw[3]}) : ixsentry::IPAddress::fromIPv6(raw);
}

ixsentry::MACAddress macFrom(Input& in) {
  ixsentry::MACAddress mac{};
  for (uint8_t& byte : mac) byte = in.byte();
  return mac;
}

// Clearing the top bit keeps the count within a signed 64-bit integer.
uint64_t countFrom(Input& in) { return in.integer(8) & INT64_MAX; }

ixsentry::NeighbourDocument documentFrom(Input& in) {
  ixsentry::NeighbourDocument d;
  d.version = in.name(8);
  d.exchange = static_cast<int64_t>(in.integer(4));
  d.interfaceName = in.name(16);
  d.ownMAC = macFrom(in);
  for (int n = in.byte() % 3; n > 0; --n) d.ownAddresses.push_back(addressFrom(in));
  // Dividing and multiplying rounds down to a whole minute: 125 becomes 120.
  d.minute = static_cast<int64_t>(in.integer(5) % 253402300799) / 60 * 60;
  // Each pass takes at least the byte that picks the kind of entry, so the loop ends. An entry the
  // input breaks off in is completed with zeros.
  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0: {
        ixsentry::NeighbourClaim& claim = d.claims.emplace_back();
        claim.address = addressFrom(in);
        claim.mac = macFrom(in);
        claim.kind = static_cast<ixsentry::ClaimKind>(in.byte() % 5);
        claim.count = countFrom(in);
        claim.first = timeFrom(in);
        claim.last = timeFrom(in);
        // Example data is raw bytes, not limited to printable ones as names are, and must still
        // come back byte for byte.
        for (int n = in.byte() % 4; n > 0; --n) claim.examples.push_back({timeFrom(in), in.text(64)});
        break;
      }
      // Braces evaluate their elements left to right, so the same input builds the same entry with
      // every compiler; function arguments would not promise that.
      case 1: d.queries.push_back({addressFrom(in), macFrom(in), countFrom(in), timeFrom(in), timeFrom(in)}); break;
      case 2: d.frames.push_back({macFrom(in), countFrom(in), countFrom(in), countFrom(in), countFrom(in)}); break;
      default: {
        ixsentry::NeighbourProbe& probe = d.probes.emplace_back();
        probe.address = addressFrom(in);
        probe.asked = timeFrom(in);
        for (int n = in.byte() % 3; n > 0; --n) probe.answeredBy.push_back(macFrom(in));
      }
    }
  }
  d.dropped = countFrom(in);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Refusing arbitrary text is fine; only accepted text has to survive the round trip.
  if (const auto read = ixsentry::readNeighbourDocument(text)) {
    const std::string written = ixsentry::writeNeighbourDocument(*read);
    const auto again = ixsentry::readNeighbourDocument(written);
    require(again.has_value(), "a document read does not read back once written");
    // Compares with the first written text, not the input, whose layout may differ from the
    // writer's.
    require(ixsentry::writeNeighbourDocument(*again) == written, "a document read changes when written again");
  }

  Input in(data, size);
  const ixsentry::NeighbourDocument built = documentFrom(in);
  const std::string written = ixsentry::writeNeighbourDocument(built);
  const auto back = ixsentry::readNeighbourDocument(written);
  require(back.has_value(), "the reader refuses a document the writer wrote");
  // The sizes must agree before the loops below index both documents by the counts of the built
  // one.
  require(back->claims.size() == built.claims.size() && back->queries.size() == built.queries.size() &&
              back->frames.size() == built.frames.size() && back->probes.size() == built.probes.size(),
          "a document reads back with other numbers of entries");
  for (size_t i = 0; i < built.claims.size(); ++i) {
    require(back->claims[i].address == built.claims[i].address && back->claims[i].mac == built.claims[i].mac &&
                back->claims[i].kind == built.claims[i].kind && back->claims[i].count == built.claims[i].count &&
                back->claims[i].first == built.claims[i].first &&
                back->claims[i].examples.size() == built.claims[i].examples.size(),
            "a claim reads back otherwise");
    for (size_t e = 0; e < built.claims[i].examples.size(); ++e) {
      require(back->claims[i].examples[e].data == built.claims[i].examples[e].data, "an example reads back otherwise");
    }
  }
  // Covers what is not compared field by field above, such as queries, frames and probes, as far
  // as the writer puts it in the text.
  require(ixsentry::writeNeighbourDocument(*back) == written, "a document reads back to another text");
  return 0;
}
