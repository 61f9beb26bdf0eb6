/*
 * Turns a Python filter dict into a MetadataFilter tree by recursive descent. A dict with "$and"
 * or "$or" becomes a node over its list, whose elements are parsed the same way; other dicts are
 * read as field conditions that must hold together. Failure travels up as an empty optional or
 * false with the Python exception already set, so callers return at once and a partly built tree
 * is dropped.
 */
#include "python/src/filter_dict.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "python/src/convert.h"

namespace kovadb::py {
namespace {

using store::MetadataFilter;

// Declared ahead because parse and parse_list call each other.
std::optional<MetadataFilter> parse(PyObject* filter, int depth);

// The children of "$and" or "$or".
std::optional<std::vector<MetadataFilter>> parse_list(PyObject* list, const char* op, int depth) {
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_ValueError, "%s must be an array of filters", op);
    return std::nullopt;
  }
  std::vector<MetadataFilter> children;
  // The size is read again on each round, since parsing an element can run Python code that
  // changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyDict_Check(item.get())) {
      PyErr_Format(PyExc_ValueError, "Each %s element must be a dict", op);
      return std::nullopt;
    }
    auto child = parse(item.get(), depth + 1);
    if (!child) return std::nullopt;
    children.push_back(std::move(*child));
  }
  return children;
}

// Integers are accepted too, but rounded to a double: 9007199254740993 becomes 9007199254740992.
std::optional<double> float_operand(PyObject* operand) {
  double d = PyFloat_AsDouble(operand);
  // -1.0 is also a valid operand, so only a pending exception marks it as a failure.
  if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
  return d;
}

// Adds the conditions of one field's operator dict to `out`.
bool parse_operators(const std::string& field, PyObject* ops, std::vector<MetadataFilter>& out) {
  PyObject* key = nullptr;
  PyObject* operand = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(ops, &pos, &key, &operand)) {
    auto op = str_to_utf8(key);
    if (!op) return false;
    // The dict only lends the operand, and converting it may run Python code such as __float__, so
    // a reference is held meanwhile.
    PyRef hold = PyRef::borrow(operand);
    const std::string_view o = *op;
    if (o == "$eq" || o == "$ne") {
      auto value = pyobject_to_json(operand);
      if (!value) return false;
      out.push_back(o == "$eq" ? MetadataFilter::eq(field, std::move(*value))
                               : MetadataFilter::ne(field, std::move(*value)));
    } else if (o == "$gt" || o == "$gte" || o == "$lt" || o == "$lte") {
      auto bound = float_operand(operand);
      if (!bound) return false;
      if (o == "$gt") out.push_back(MetadataFilter::gt(field, *bound));
      if (o == "$gte") out.push_back(MetadataFilter::gte(field, *bound));
      if (o == "$lt") out.push_back(MetadataFilter::lt(field, *bound));
      if (o == "$lte") out.push_back(MetadataFilter::lte(field, *bound));
    } else if (o == "$in") {
      if (!PyList_Check(operand)) return raise_cast_error(operand, "list");
      std::vector<nlohmann::json> values;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(operand, i));
        auto value = pyobject_to_json(item.get());
        if (!value) return false;
        values.push_back(std::move(*value));
      }
      out.push_back(MetadataFilter::in(field, std::move(values)));
    } else if (o == "$contains") {
      auto text = str_to_utf8(operand);
      if (!text) return false;
      out.push_back(MetadataFilter::contains(field, std::string(*text)));
    } else {
      PyErr_Format(PyExc_ValueError, "Unknown filter operator: %U", key);
      return false;
    }
  }
  return true;
}

std::optional<MetadataFilter> parse(PyObject* filter, int depth) {
  // Filters nest as deep as the caller likes; the guard turns runaway nesting into a failed parse.
  RecursionGuard guard(" while parsing a filter");
  if (!guard.ok()) return std::nullopt;
  // "$and" is looked up first, and the operator found decides the whole result: other keys of the
  // same dict are not read.
  for (const char* op : {"$and", "$or"}) {
    PyObject* list = PyDict_GetItemString(filter, op);  // borrowed
    if (list == nullptr) continue;
    PyRef hold = PyRef::borrow(list);
    auto children = parse_list(list, op, depth);
    if (!children) return std::nullopt;
    // The character after the dollar sign tells the two operators apart.
    return op[1] == 'a' ? MetadataFilter::and_(std::move(*children))
                        : MetadataFilter::or_(std::move(*children));
  }

  std::vector<MetadataFilter> conditions;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(filter, &pos, &key, &value)) {
    auto name = str_to_utf8(key);
    if (!name) return std::nullopt;
    std::string field(*name);
    PyRef hold = PyRef::borrow(value);
    // A dict value is read as operators, so equality with a dict needs "$eq": {"a": {"b": 1}}
    // fails with b as an unknown operator.
    if (PyDict_Check(value)) {
      if (!parse_operators(field, value, conditions)) return std::nullopt;
    } else {
      auto json_value = pyobject_to_json(value);
      if (!json_value) return std::nullopt;
      conditions.push_back(MetadataFilter::eq(std::move(field), std::move(*json_value)));
    }
  }
  // A lone condition is returned without a wrapper. {"a": {"$gt": 1, "$lt": 5}} gives two
  // conditions under one and_, and an empty dict gives an and_ without children.
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::and_(std::move(conditions));
}

}  // namespace

std::optional<MetadataFilter> parse_filter(PyObject* filter) { return parse(filter, 0); }

}  // namespace kovadb::py
