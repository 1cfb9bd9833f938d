/*
 * Drives the hook with four gates, three of them paused, to show that the result counts the gates
 * it resumed rather than those registered.
 */
#include "app/core/page_load.hpp"

#include <gtest/gtest.h>

#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"

namespace kt {
namespace {

TEST(PageLoad, StartResumesEveryPausedGateFinishDoesNothing) {
  TerminalFlow flow;
  TerminalStream stream;
  std::vector<FlowGate> gates;
  for (const char* id : {"a", "b", "c", "d"}) gates.push_back(flow.register_gate(id));
  for (const char* id : {"a", "b", "c"}) flow.set_paused(id, true);
  EXPECT_EQ(on_page_load(PageLoadEvent::Finished, &stream, &flow), 0u);
  EXPECT_TRUE(gates[0].paused());
  EXPECT_EQ(on_page_load(PageLoadEvent::Started, &stream, &flow), 3u);
  for (auto& g : gates) EXPECT_FALSE(g.paused());
  // The gates already run, so a second start has nothing to resume; null services give 0 too.
  EXPECT_EQ(on_page_load(PageLoadEvent::Started, &stream, &flow), 0u);
  EXPECT_EQ(on_page_load(PageLoadEvent::Started, nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace kt
