// Decodes arbitrary bytes as a captured frame and checks what must hold for
// every input: the outcome is one of the three, an error always has a text and
// nothing else has one, and the layer list is no longer than the bytes allow.
// One decoder is reused for every input, as a capture session reuses its
// decoder, so records left over from earlier frames are exercised too.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "decoder/frame_decoder.h"
#include "fuzz_invariant.h"

namespace {

using ixsentry::DecodeOutcome;
using ixsentry::FrameDecoder;
using ixsentry::LayerKind;

using ixsentry::fuzzing::require;

// The most layers a frame of `size` bytes can list. Ethernet needs 14 bytes;
// every layer that leads to another after it is an IP header of at least 20
// bytes; the last listed layer needs at least 8 (UDP and ICMPv6 headers, the
// smallest of the six, must fit in the bytes handed to them).
size_t maximumLayers(size_t size) {
  if (size < 14) return 0;
  if (size < 14 + 8) return 1;
  return 2 + (size - 14 - 8) / 20;
}

bool within(std::span<const uint8_t> part, const uint8_t* begin, const uint8_t* end) {
  if (part.empty()) return true;
  return part.data() >= begin && part.data() + part.size() <= end;
}

template <typename Layer>
void requireWithinFrame(const Layer& layer, const uint8_t* begin, const uint8_t* end) {
  require(within(layer.Contents, begin, end), "header bytes outside the frame");
  require(within(layer.Payload, begin, end), "payload bytes outside the frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FrameDecoder decoder;
  const DecodeOutcome outcome = decoder.decode({data, size});
  require(outcome == DecodeOutcome::Success || outcome == DecodeOutcome::UnsupportedLayer ||
              outcome == DecodeOutcome::Error,
          "outcome is none of the three");
  require((outcome == DecodeOutcome::Error) == !decoder.errorText().empty(), "error text without error or vice versa");

  const auto& layers = decoder.decodedLayers();
  require(layers.size() <= maximumLayers(size), "more layers than the bytes allow");
  require(layers.empty() || layers.front() == LayerKind::Ethernet, "first layer is not Ethernet");
  if (size == 0) require(layers.empty() && outcome == DecodeOutcome::Success, "empty frame did not decode to nothing");

  const uint8_t* end = data + size;
  for (LayerKind kind : layers) {
    switch (kind) {
      case LayerKind::Ethernet: requireWithinFrame(decoder.ethernet(), data, end); break;
      case LayerKind::IPv4: requireWithinFrame(decoder.ipv4(), data, end); break;
      case LayerKind::IPv6: requireWithinFrame(decoder.ipv6(), data, end); break;
      case LayerKind::TCP: requireWithinFrame(decoder.tcp(), data, end); break;
      case LayerKind::UDP: requireWithinFrame(decoder.udp(), data, end); break;
      case LayerKind::ICMPv6: requireWithinFrame(decoder.icmpv6(), data, end); break;
    }
  }
  return 0;
}
