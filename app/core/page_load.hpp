// The page-load hook: when a page starts loading (first load or a reload of the interface),
// the old page's terminal channel is dropped and every terminal it had paused resumes, since
// nobody is left to resume it. Runs on the GTK main thread; takes locks only briefly.
#pragma once

#include <string_view>

namespace kt {

class TerminalStream;
class TerminalFlow;

enum class PageLoadEvent { Started, Finished };

// Returns the number of gates resumed (0 for Finished).
std::size_t on_page_load(PageLoadEvent event, TerminalStream* stream, TerminalFlow* flow);

}  // namespace kt
