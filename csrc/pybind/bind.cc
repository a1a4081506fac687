#include <pybind11/pybind11.h>

#include "pybind/bind_bm25.h"
#include "pybind/bind_tokenizer.h"
#include "pybind/python_log_sink.h"
#include "search/bm25/_json.h"
#include "tokenizer/jieba/limonp/Logging.h"

namespace vorda::typing::pybind {

PYBIND11_MODULE(vivividodor, m) {
  m.doc() = pybind11::none();
  // The engine's log lines and the JSON reader's messages go to Python's
  // sys.stderr rather than straight to file descriptor 2.
  text::limonp::SetLogSink(&text::pybind::WriteToPythonStderr);
  text::json::SetMessageSink(&text::pybind::WriteToPythonStderr);
  text::pybind::BindBM25(m);
  text::pybind::BindTokenizder(m);
}

}  // namespace vorda::typing::pybind
