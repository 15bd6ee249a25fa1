/*
 * Serialises the whole document first and halves it only when the text is over the limit. Each
 * half is built again as a document of its own, measured, and halved further if needed. The left
 * half goes first, so the bodies follow the order of the lists.
 */
#include "arpnd/document_bodies.h"

namespace ixsentry::arpnd {
namespace {

// The entries [from, to) of the four lists taken as one sequence.
NeighbourDocument part(const NeighbourDocument& whole, size_t from, size_t to) {
  NeighbourDocument d = withoutLists(whole);
  // The dropped count goes with the first part only, so the parts add up.
  if (from != 0) d.dropped = 0;
  size_t at = 0;
  const auto take = [&](const auto& list, auto& into) {
    for (const auto& entry : list) {
      if (at >= from && at < to) into.push_back(entry);
      ++at;
    }
  };
  take(whole.claims, d.claims);
  take(whole.queries, d.queries);
  take(whole.frames, d.frames);
  take(whole.probes, d.probes);
  return d;
}

void split(const NeighbourDocument& whole, size_t from, size_t to, size_t limit, std::vector<std::string>& bodies) {
  std::string body = writeNeighbourDocument(part(whole, from, to));
  // A single entry ends the recursion even when it is over the limit. Five entries [0, 5) would
  // split into [0, 2) and [2, 5).
  if (body.size() <= limit || to - from <= 1) {
    bodies.push_back(std::move(body));
    return;
  }
  const size_t middle = from + (to - from) / 2;
  split(whole, from, middle, limit, bodies);
  split(whole, middle, to, limit, bodies);
}

}  // namespace

std::vector<std::string> neighbourBodies(const NeighbourDocument& document, size_t limit) {
  std::vector<std::string> bodies;
  const size_t entries =
      document.claims.size() + document.queries.size() + document.frames.size() + document.probes.size();
  std::string whole = writeNeighbourDocument(document);
  // A document without entries still gives one body.
  if (whole.size() <= limit || entries <= 1) {
    bodies.push_back(std::move(whole));
    return bodies;
  }
  split(document, 0, entries, limit, bodies);
  return bodies;
}

}  // namespace ixsentry::arpnd
