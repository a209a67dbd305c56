// A last word for fatal faults: what the process was handling when it died of a fault
// (a bad access, a stack overflow, an abort), so that the next start can tell which input
// crashed it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::platform {

// Opens path now and arms the handlers (POSIX: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT on
// an alternate stack; Windows: the unhandled-exception filter and SIGABRT). On a fault the
// text last given to CrashNote replaces the file's content, then the fault takes its
// course. Call once, from the thread whose faults matter.
[[nodiscard]] Status ArmCrashNote(const std::string& path);
// Cheap (a copy into a fixed buffer of 4096 bytes, longer texts cut); "" for nothing.
void CrashNote(std::string_view text);

}  // namespace quorvane::platform
