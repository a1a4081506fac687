// The JSON reader on arbitrary bytes. Besides never failing other than by its
// two number errors, the writer's text of whatever it read must read back to
// the same value, numbers that are not finite included.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "search/bm25/_json.h"

using vorda::typing::text::json::JSON;

FUZZ_INITIALIZE_WITH_SILENT_ENGINE_LOG()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JSON value;
  try {
    value = JSON::Load(text);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::string(e.what()) == "stol" || std::string(e.what()) == "stod");
    return 0;
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(std::string(e.what()) == "stol" || std::string(e.what()) == "stod");
    return 0;
  }
  // A number as the very last byte of a text is refused, so the written text
  // gets a trailing space, as a file ending in a line feed would.
  const std::string written = value.dump();
  const JSON again = JSON::Load(written + " ");
  FUZZ_CHECK(again.JSONType() == value.JSONType());
  FUZZ_CHECK(again.dump() == written);
  return 0;
}
