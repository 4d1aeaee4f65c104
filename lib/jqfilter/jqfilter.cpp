#include "lib/jqfilter/jqfilter.h"

extern "C" {
#include <jq.h>
}

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::jqfilter {
namespace {

// Owns a jv, so that every path frees it exactly once.
class Value {
 public:
  explicit Value(jv v) : v_(v) {}
  ~Value() { jv_free(v_); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  jv Get() const { return v_; }
  jv Copy() const { return jv_copy(v_); }
  jv_kind Kind() const { return jv_get_kind(v_); }

 private:
  jv v_;
};

struct StateDeleter {
  void operator()(jq_state* state) const { jq_teardown(&state); }
};
using State = std::unique_ptr<jq_state, StateDeleter>;

// The text of a message value: a string as it is, anything else as JSON.
std::string messageText(jv message) {
  Value m(message);
  if (m.Kind() == JV_KIND_STRING) return jv_string_value(m.Get());
  Value dumped(jv_dump_string(m.Copy(), 0));
  return jv_get_kind(dumped.Get()) == JV_KIND_STRING ? jv_string_value(dumped.Get()) : std::string("(no message)");
}

// libjq reports compile errors through this callback one message at a time:
// "jq: error: <what> at <top-level>, line 1:" followed by the expression's
// line, then a count ("jq: 1 compile error"). Kept: what and where, once
// each; the echoed expression and the count say nothing the caller lacks.
void collectError(void* data, jv message) {
  auto* messages = static_cast<std::vector<std::string>*>(data);
  std::string text = messageText(message);
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("jq: error: ")) text.erase(0, 11);
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  if (text.starts_with("jq: ") && text.find("compile error") != std::string::npos) return;
  if (!text.empty()) messages->push_back(std::move(text));
}

// Debug output of `debug` goes nowhere: the filter's output is its results.
void dropMessage(void*, jv message) { jv_free(message); }

// Appends one result as `jq -r` writes it; false when it is no value.
bool appendResult(std::string& out, const Value& result) {
  if (result.Kind() == JV_KIND_STRING) {
    Value text(result.Copy());
    out.append(jv_string_value(text.Get()), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(text.Get()))));
  } else {
    Value dumped(jv_dump_string(result.Copy(), 0));
    if (jv_get_kind(dumped.Get()) != JV_KIND_STRING) return false;
    out.append(jv_string_value(dumped.Get()), static_cast<std::size_t>(jv_string_length_bytes(dumped.Copy())));
  }
  out += '\n';
  return true;
}

}  // namespace

Result<std::string> Filter(std::string_view expression, std::string_view document, const Limits& limits) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return Fail("the document is too large to filter");
  State jq(jq_init());
  if (!jq) return Fail("cannot start the jq library");
  std::vector<std::string> messages;
  jq_set_error_cb(jq.get(), collectError, &messages);
  jq_set_debug_cb(jq.get(), dropMessage, nullptr);
  // No library directories: an expression is a filter, and neither ~/.jq nor
  // a module directory beside the program changes what it means. libjq 1.6
  // also needs the origins set before it resolves an `import`.
  jq_set_attr(jq.get(), jv_string("JQ_LIBRARY_PATH"), jv_array());
  jq_set_attr(jq.get(), jv_string("JQ_ORIGIN"), jv_string("."));
  jq_set_attr(jq.get(), jv_string("PROGRAM_ORIGIN"), jv_string("."));

  const std::string program(expression);
  if (program.find('\0') != std::string::npos) return Fail("the expression holds a NUL byte");
  if (!jq_compile(jq.get(), program.c_str())) {
    if (messages.empty()) messages.push_back("the expression does not compile");
    return Fail(fmt::format("{}", fmt::join(messages, "\n")));  // one line per error
  }

  jv input = jv_parse_sized(document.data(), static_cast<int>(document.size()));
  if (!jv_is_valid(input)) {
    Value bad(input);
    std::string why = jv_invalid_has_msg(bad.Copy()) ? messageText(jv_invalid_get_msg(bad.Copy())) : "unreadable";
    return Fail("the document is not JSON: " + why);
  }
  jq_start(jq.get(), input, 0);

  std::string out;
  std::size_t count = 0;
  for (;;) {
    Value result(jq_next(jq.get()));
    if (jv_is_valid(result.Get())) {
      if (++count > limits.maxResults)
        return Fail("the expression gives more than " + std::to_string(limits.maxResults) + " results");
      if (!appendResult(out, result)) return Fail("a result cannot be written as JSON");
      if (out.size() > limits.maxBytes)
        return Fail("the results are longer than " + std::to_string(limits.maxBytes >> 20) + " MiB");
      continue;
    }
    if (jq_halted(jq.get())) {
      // `halt` ends quietly; `halt_error` ends with its input as the message.
      Value code(jq_get_exit_code(jq.get()));
      Value message(jq_get_error_message(jq.get()));
      if (message.Kind() == JV_KIND_STRING) {
        std::string text = jv_string_value(message.Get());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return Fail(text.empty() ? std::string("halted with an error") : text);
      }
      if (message.Kind() != JV_KIND_INVALID) return Fail(messageText(message.Copy()));
      if (code.Kind() == JV_KIND_NUMBER && jv_number_value(code.Get()) != 0)
        return Fail("halted with an error");
      break;
    }
    if (jv_invalid_has_msg(result.Copy())) return Fail(messageText(jv_invalid_get_msg(result.Copy())));
    break;  // no more results
  }
  return out;
}

}  // namespace nimbrel::jqfilter
