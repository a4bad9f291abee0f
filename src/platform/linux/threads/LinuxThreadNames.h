#pragma once

namespace cuewright {

// Makes the core's nameCurrentThread name threads the Linux way (what top -H,
// gdb and /proc/<pid>/task/*/comm show). Call once, early in main.
void installLinuxThreadNames();

}  // namespace cuewright
