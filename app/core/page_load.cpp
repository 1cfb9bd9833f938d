/*
 * On Started the stream is cleared first, then the paused gates resume. Either service may be null
 * and is skipped; Finished returns 0 before touching either.
 */
#include "app/core/page_load.hpp"

#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"
#include "logger_qm.hpp"

namespace kt {

std::size_t on_page_load(PageLoadEvent event, TerminalStream* stream, TerminalFlow* flow) {
  LOG_INFO("[RendererWatchdog] page load event: {}", event == PageLoadEvent::Started ? "Started" : "Finished");
  if (event == PageLoadEvent::Finished) return 0;
  if (stream) stream->clear();
  std::size_t resumed = flow ? flow->resume_all() : 0;
  if (resumed > 0) LOG_INFO("[TerminalFlow] resumed all sessions count:{}", resumed);
  return resumed;
}

}  // namespace kt
