// Timecode text from the page, parsed against every frame rate: whatever
// parses must validate, print back to the same value and survive the trip
// through frame numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "timecode/CWTimecode.h"
#include "timecode/CWTimecodeMath.h"

using namespace cuewright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const CWTimebase& rate :
       {CWTimebase::fps23976, CWTimebase::fps24, CWTimebase::fps25, CWTimebase::fps2997NDF,
        CWTimebase::fps2997DF, CWTimebase::fps30}) {
    const auto parsed = CWTimecode::parse(text, rate);
    if (!parsed) continue;
    if (parsed->validate(rate)) std::abort();

    const auto again = CWTimecode::parse(parsed->string(rate.dropFrame), rate);
    if (!again || *again != *parsed) std::abort();

    const auto frame = CWTimecodeMath::tcToFrameNumber(*parsed, rate);
    if (!frame || CWTimecodeMath::frameNumberToTc(*frame, rate) != *parsed) std::abort();
  }
  return 0;
}
