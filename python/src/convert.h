// Conversion between Python objects and JSON values (record metadata, filter values).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "python/src/pyutil.h"

namespace kovadb::py {

// Converts a Python object into a JSON value. Values nested beyond the interpreter's recursion
// limit (or containing themselves) raise RecursionError. On failure returns nothing with a Python
// exception set: ValueError "Unsupported type '{}' for metadata. ..." for an object of no JSON
// kind, the TypeError of the string conversion for a dict key that is not a str.
std::optional<nlohmann::json> pyobject_to_json(PyObject* obj);

// Converts a JSON value into a new Python object (null on failure, with the exception set).
PyRef json_to_pyobject(const nlohmann::json& value);

// TypeError "'{type}' object cannot be cast as '{target}'" for obj; returns false.
bool raise_cast_error(PyObject* obj, const char* target);

// The UTF-8 text of a str, or nothing with TypeError "'{}' object cannot be cast as 'str'"
// set (also for a str that is not valid UTF-8).
std::optional<std::string_view> str_to_utf8(PyObject* obj);

}  // namespace kovadb::py

namespace kovadb::py {

// Reads a vector: any sequence except a str, each item through the float protocol, rounded to
// f32. On failure returns nothing with TypeError set ("Can't extract `str` to `Vec`", "'{}'
// object cannot be cast as 'Sequence'", or the float protocol's own error).
std::optional<std::vector<float>> read_vector(PyObject* obj);
// Reads a list of vectors (a sequence of sequences; a 2-D array row by row).
std::optional<std::vector<std::vector<float>>> read_vectors(PyObject* obj);
// Reads a list of str (any sequence except a str).
std::optional<std::vector<std::string>> read_strings(PyObject* obj);

// When the pending exception is a TypeError, replaces it with TypeError "argument '{name}':
// {message}". Always returns false.
bool prefix_type_error(const char* name);

}  // namespace kovadb::py
