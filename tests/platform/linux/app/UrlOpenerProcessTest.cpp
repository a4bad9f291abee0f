// xdg-open started for real: the URL reaches it as one argument, untouched
// by any shell, with stdout on /dev/null, and nothing is left to reap.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "platform/linux/app/XdgUrlOpener.h"

namespace cuewright::testing {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(XdgUrlOpenerProcess, PassesTheUrlAsOneArgumentWithoutAShell) {
  TemporaryDirectory folder;
  const fs::path script = folder / "xdg-open";
  const fs::path record = folder / "record";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "printf '%s|' \"$#\" \"$1\" \"$(readlink /proc/$$/fd/1)\" > '"
                        << record.string() << ".part'\n"
                        << "mv '" << record.string() << ".part' '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  const std::string url =
      "https://cuewright.com/?a=1&b=$(touch " + (folder / "pwned").string() + ");c 'd' `e`";
  XdgUrlOpener opener(script.string());
  ASSERT_TRUE(opener.start(url));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }));
  EXPECT_EQ(contentOf(record), "1|" + url + "|/dev/null|");
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  // The opener has ended and was reaped: no child is left.
  EXPECT_TRUE(waitUntil([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
}

}  // namespace
}  // namespace cuewright::testing
