// The keys of a record, each bound to the function that reads its value, and the rules that every
// record reader shares, whatever the format (JSON, YAML, TOML): keys match exactly, a key the
// record lacks is skipped, a key given twice and a required key left out are errors, and the array
// form gives the values in key order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_common::record_fields {

// One key of a record. `Read` reads the key's value into the record being filled; its form is
// the reader's own (what a value node is, how a failure is returned).
template <class Read>
struct Field {
  std::string_view key;
  bool required = false;
  Read read;
};

// The keys that the members of one object form have named so far, in the order they come.
template <class Read>
class GivenKeys {
 public:
  explicit GivenKeys(const std::vector<Field<Read>>& fields) : fields_(fields), given_(fields.size(), false) {}

  struct Match {
    const Field<Read>* field = nullptr;  // none for a key the record lacks: the member is skipped
    bool repeated = false;               // the key was given before: "duplicate field"
  };

  // The field that `key` names, counted as given from now on.
  Match take(std::string_view key) {
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (fields_[k].key != key) continue;
      if (given_[k]) return Match{&fields_[k], true};
      given_[k] = true;
      return Match{&fields_[k], false};
    }
    return Match{};
  }

  // The first required field, in field order, that no key has named: "missing field".
  const Field<Read>* first_missing() const {
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (fields_[k].required && !given_[k]) return &fields_[k];
    }
    return nullptr;
  }

 private:
  const std::vector<Field<Read>>& fields_;
  std::vector<bool> given_;
};

// Whether an array form of `given` values leaves out a required field: "invalid length".
template <class Read>
bool lacks_required(const std::vector<Field<Read>>& fields, std::size_t given) {
  for (std::size_t k = given; k < fields.size(); ++k) {
    if (fields[k].required) return true;
  }
  return false;
}

// The messages, the same for every reader. `record` is the record's type name ("ScopeConfig").
std::string record_description(std::string_view record);  // "struct ScopeConfig"
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t given, std::string_view record, std::size_t fields);

}  // namespace korvex_common::record_fields
