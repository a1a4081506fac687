// BM25::load on arbitrary model texts. A load either takes the text over, and
// then the model's own file loads back into an equal model, or it fails with
// one of its errors and leaves the model exactly as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "search/bm25/_json.h"
#include "search/bm25/bm25.h"

using vorda::typing::text::BM25;
using vorda::typing::text::json::JSON;

namespace {

const vivividodor_fuzz::ScratchFile& ModelFile() {
  static const vivividodor_fuzz::ScratchFile file("model.json");
  return file;
}

std::string Text(const BM25& model) {
  model.dump(ModelFile().path());
  return ModelFile().Read();
}

// A model with a bit of everything: odd parameters, ids, bytes the writer
// must escape.
BM25 Trained() {
  BM25 model(0.5, 1.75);
  model.train(std::vector<std::string>{"北京", "天气", "北京", "a\"b", "c\\d"});
  model.train(std::vector<long long>{7, 7, -3});
  model.train(std::vector<std::string>{"x\ny", std::string("z\0z", 3)});
  return model;
}

// Every floating member of a model text is there, a Floating and finite.
bool FiniteMembers(const std::string& text) {
  const JSON root = JSON::Load(text);
  for (const char* name : {"_b", "_k1", "_doc_length_average"}) {
    if (!root.hasKey(name)) return false;
    bool ok = false;
    const double value = root.at(name).ToFloat(ok);
    if (!ok || !std::isfinite(value)) return false;
  }
  return true;
}

// The model's text, or a property failure if dump refuses it.
std::string TextOfLoaded(const BM25& model) {
  try {
    return Text(model);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "dump refused a loaded model: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  return {};
}

}  // namespace

FUZZ_INITIALIZE_WITH_SILENT_ENGINE_LOG()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const BM25 trained = Trained();
  static const std::string trained_text = Text(trained);
  const std::string input(reinterpret_cast<const char*>(data), size);

  BM25 model = trained;
  bool failed = true;
  try {
    model.load(input);
    failed = false;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("load ", 0) == 0 ||
               std::string(e.what()) == "json data should not be empty");
  }

  if (failed) {
    FUZZ_CHECK(Text(model) == trained_text);
    // The length total is not in the file: training on shows it unchanged.
    BM25 reference = trained;
    const std::vector<std::string> document = {"北京", "新"};
    model.train(document);
    reference.train(document);
    FUZZ_CHECK(Text(model) == Text(reference));
    return 0;
  }

  // load refuses what dump could not write back, so a loaded model always
  // has a file, and that file loads back into the same model.
  const std::string text = TextOfLoaded(model);
  FUZZ_CHECK(FiniteMembers(text));
  BM25 reloaded(0.1, 0.2);
  reloaded.load(text);
  FUZZ_CHECK(Text(reloaded) == text);
  return 0;
}
