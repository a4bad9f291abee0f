#pragma once

#include <string_view>

namespace cuewright {

// Names the calling thread, for debuggers and thread lists. Naming a thread
// has no portable form, so the platform layer says how, once at start-up;
// until it does, threads keep the name they were born with.
using ThreadNamer = void (*)(std::string_view name);
void setThreadNamer(ThreadNamer namer);

void nameCurrentThread(std::string_view name);

}  // namespace cuewright
