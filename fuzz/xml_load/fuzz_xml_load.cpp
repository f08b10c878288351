// Fuzz target: load arbitrary bytes as an XML document, then walk the whole
// tree with a navigator. Loading must end in a tree or an error, never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <span>

#include "baseutil/xmlUtil/xmlUtil.h"

using keel::baseutil::xmlUtil::LoadFromByte;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = LoadFromByte(std::span<const std::uint8_t>(data, size));
  if (!doc) return 0;
  (void)(*doc)->InnerText();

  auto nav = keel::baseutil::xmlUtil::CreateXPathNavigator(doc->get());
  // Depth-first over every node and attribute; the step bound keeps a
  // pathological input from running long (values are read for the first
  // nodes only, as an element's value is its whole inner text).
  constexpr int kMaxSteps = 200000;
  constexpr int kMaxValues = 2000;
  int steps = 0;
  for (;;) {
    if (++steps > kMaxSteps) break;
    (void)nav->NodeType();
    (void)nav->LocalName();
    (void)nav->Prefix();
    if (steps < kMaxValues) (void)nav->Value();
    while (nav->MoveToNextAttribute()) {
      (void)nav->LocalName();
      (void)nav->Value();
    }
    nav->MoveToParent();  // off the attribute, if on one
    auto copy = nav->Copy();
    if (!nav->MoveTo(*copy)) __builtin_trap();
    if (nav->MoveToChild()) continue;
    bool moved = false;
    while (!(moved = nav->MoveToNext())) {
      if (!nav->MoveToParent()) break;
    }
    if (!moved) break;
  }
  return 0;
}
