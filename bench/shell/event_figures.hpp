// Events into the page, ours beside the bare WebKitGTK program (bare_events) in the same run:
// 64 KiB payloads, each figure the median of three timed bursts after a warm-up burst: the page's
// emit and a command's push back beside the bare round trip, native -> page one way (the push
// app's emits) beside the bare one-way figure; and a local shell's output beside a bare
// pseudo-terminal carrying the same bytes.
#pragma once

#include "testing/e2e/webdriver.hpp"

namespace kt::bench {

// Prints the figures; false when a side failed (the reason on stderr).
bool print_event_figures(kt::e2e::Session& session, const kt::e2e::Display& display);

}  // namespace kt::bench
