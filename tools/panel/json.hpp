// The panel's JSON: a writer that puts in the commas, the quotes and the
// escapes, so that every line the panel writes is one valid value in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumenport::panel {

// `text` as a JSON string, quotes included: valid UTF-8 (see valid_utf8), with
// the quote, the backslash and the control characters escaped.
std::string json_string(std::string_view text);

// Writes one value from the outside in: an object's members are a key() each,
// then that member's value. Nothing checks that the calls nest; the panel's
// writers are short enough to read.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& integer(std::int64_t value);
  // `value` with `decimals` digits after the point, as printf's "%.*f".
  JsonWriter& fixed(double value, int decimals);

  const std::string& text() const { return text_; }

 private:
  // The comma before a value that is not the first of its object or array.
  void separate();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  std::string text_;
  std::vector<bool> empty_;  // one for each open object or array: nothing in it yet
  bool after_key_ = false;
};

}  // namespace lumenport::panel
