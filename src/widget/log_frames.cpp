/*
 * Reads five inputs in turn and ends with the error of the first that fails. Otherwise it writes
 * them as one formatted statistics line to the diagnostic log and answers null.
 */
#include "widget/log_frames.h"

#include "base/diag_log.h"

namespace tervo {

CommandResult log_frames_command(CommandInputs& in) {
  auto frames = in.count32("frames");
  if (!frames) return std::unexpected(frames.error());
  auto avg_ms = in.number("avgMs");
  if (!avg_ms) return std::unexpected(avg_ms.error());
  auto p95_ms = in.number("p95Ms");
  if (!p95_ms) return std::unexpected(p95_ms.error());
  auto slow = in.count32("slow");
  if (!slow) return std::unexpected(slow.error());
  auto level_hz = in.number("levelHz");
  if (!level_hz) return std::unexpected(level_hz.error());

  diag_log(format_frame_stats({*frames, *avg_ms, *p95_ms, *slow, *level_hz}));
  return json_null();
}

}  // namespace tervo
