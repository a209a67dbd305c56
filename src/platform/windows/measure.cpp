#include "platform/measure.h"

#include "platform/fs.h"
#include "platform/process.h"

namespace quorvane::platform {

// Windows has no leaner start than the runner's own; the input is passed through it.
Result<int> RunQuiet(const std::string& program, const std::vector<std::string>& args, const std::string& input_file) {
  auto input = ReadFile(input_file);
  if (!input) return std::unexpected(input.error());
  RunRequest req;
  req.program = program;
  req.args = args;
  req.stdin_bytes = *input;
  auto r = Run(req);
  if (!r) return std::unexpected(r.error());
  return r->exit_code;
}

void AdoptOrphans() {}
void WaitOrphans() {}

}  // namespace quorvane::platform
