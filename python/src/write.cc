// VectorDatabase.set (single, item-list and parallel-lists forms) and VectorDatabase.update.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "python/src/convert.h"
#include "python/src/database_methods.h"
#include "src/vector/store/errors.h"

namespace kovadb::py {
namespace {

using nlohmann::json;

struct ParsedItem {
  std::string id;
  std::vector<float> vector;
  json metadata;
  std::optional<std::string> text;
};

PyRef count_result(size_t n) { return PyRef::steal(PyLong_FromSize_t(n)); }

// A Python exception taken out of the interpreter's error state, to be raised later or dropped.
class HeldError {
 public:
  // Takes the pending exception. REQUIRES: one is set.
  void take() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
  }
  explicit operator bool() const { return static_cast<bool>(type_); }
  // Sets it as the pending exception again.
  void raise() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

 private:
  PyRef type_, value_, traceback_;
};

// A field of an item dict (borrowed; null when absent), looked up as PyDict_GetItemString does
// but with a key made once: a list of many items would otherwise make each key string again
// for every item.
class ItemField {
 public:
  explicit ItemField(const char* name) : name_(name), key_(PyUnicode_InternFromString(name)) {
    if (key_ == nullptr) PyErr_Clear();  // looked up by name then
  }
  PyObject* in(PyObject* dict) const {
    return key_ != nullptr ? PyDict_GetItem(dict, key_) : PyDict_GetItemString(dict, name_);
  }

 private:
  const char* name_;
  PyObject* key_;  // a new reference, kept for the life of the process
};

// Parses one item dict of the item-list form.
bool parse_item(PyObject* item, size_t index, ParsedItem& out) {
  // Made at the first call, under the interpreter lock.
  static const ItemField kId("id"), kVector("vector"), kMetadata("metadata"), kText("text");
  if (!PyDict_Check(item)) {
    PyErr_Format(PyExc_ValueError, "Item at index %zu must be a dict", index);
    return false;
  }
  PyObject* id = kId.in(item);  // borrowed
  if (id == nullptr) {
    PyErr_Format(PyExc_ValueError, "Item at index %zu missing 'id' field", index);
    return false;
  }
  auto id_text = str_to_utf8(id);
  if (!id_text) return false;
  out.id = std::string(*id_text);
  PyObject* vector = kVector.in(item);
  if (vector == nullptr) {
    PyErr_Format(PyExc_ValueError, "Item '%s' missing 'vector' field", out.id.c_str());
    return false;
  }
  PyRef hold_vector = PyRef::borrow(vector);
  auto values = read_vector(vector);
  if (!values) return false;
  out.vector = std::move(*values);
  PyObject* metadata = kMetadata.in(item);
  if (metadata == nullptr) {
    out.metadata = json::object();
  } else {
    PyRef hold = PyRef::borrow(metadata);
    auto converted = pyobject_to_json(metadata);
    if (!converted) return false;
    out.metadata = std::move(*converted);
  }
  PyObject* text = kText.in(item);
  if (text != nullptr) {
    if (!PyUnicode_Check(text)) {
      PyErr_Format(PyExc_ValueError, "Item '%s': 'text' must be a string", out.id.c_str());
      return false;
    }
    auto t = str_to_utf8(text);
    if (!t) return false;
    out.text = std::string(*t);
    if (store::names_text(out.metadata)) {
      PyErr_Format(PyExc_ValueError,
                   "Item '%s': cannot have both 'text' field and 'metadata.text' - use one or "
                   "the other",
                   out.id.c_str());
      return false;
    }
    store::put_text(out.metadata, *out.text);
  }
  return true;
}

// Writes the parsed items under an exclusive hold (interpreter lock released), letting waiting
// readers in between the records it writes one by one.
Result<size_t, CoreError> write_items(StoreCell& cell, std::vector<ParsedItem>& items) {
  ExclusiveHold lock(cell);
  store::VectorStore& store = store_of(cell);
  bool any_text = false;
  for (const auto& item : items) any_text = any_text || item.text.has_value();
  // With texts the whole list is still one batch: checked whole before its first item is
  // written, so that a refused item leaves every other one unwritten.
  if (any_text && !store.has_text_index()) {
    KOVA_TRY(store.enable_text_search_with_config(std::nullopt));
  }
  std::vector<store::Record> batch;
  std::vector<std::optional<std::string>> texts;
  batch.reserve(items.size());
  if (any_text) texts.reserve(items.size());
  for (auto& item : items) {
    batch.emplace_back(std::move(item.id), std::move(item.vector),
                       std::make_unique<json>(std::move(item.metadata)));
    if (any_text) texts.push_back(std::move(item.text));
  }
  KOVA_ASSIGN_OR_RETURN(
      std::vector<uint32_t> slots,
      store.set_batch_with_texts(std::move(batch), texts, [&lock] { lock.let_readers_in(); }));
  return slots.size();
}

Result<size_t, CoreError> write_batch(StoreCell& cell, std::vector<store::Record> batch) {
  ExclusiveHold lock(cell);
  KOVA_ASSIGN_OR_RETURN(std::vector<uint32_t> slots,
                        store_of(cell).set_batch_with_texts(std::move(batch), {},
                                                            [&lock] { lock.let_readers_in(); }));
  return slots.size();
}

// An optional vector argument; false with the exception set on failure.
bool optional_vector(PyObject* value, const char* name, std::optional<std::vector<float>>* out) {
  if (!given(value)) return true;
  *out = read_vector(value);
  return out->has_value() || prefix_type_error(name);
}

}  // namespace

CallResult m_set(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{
      "set", {"id_or_items", "vector", "metadata", "ids", "vectors", "metadatas"}, 0, 3};
  PyObject* a[6];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  PyObject* id_or_items = given(a[0]) ? a[0] : nullptr;

  // Conversions, in order, before the form is chosen.
  std::optional<std::vector<float>> vector;
  PyObject* metadata = nullptr;
  if (!optional_vector(a[1], "vector", &vector) || !optional_dict(a[2], "metadata", &metadata)) {
    return CallResult::pending();
  }
  std::optional<std::vector<std::string>> ids;
  if (given(a[3])) {
    ids = read_strings(a[3]);
    if (!ids) return prefix_type_error("ids"), CallResult::pending();
  }
  std::optional<std::vector<std::vector<float>>> vectors;
  if (given(a[4])) {
    vectors = read_vectors(a[4]);
    if (!vectors) return prefix_type_error("vectors"), CallResult::pending();
  }
  PyObject* metadatas = nullptr;
  if (given(a[5])) {
    if (!PyList_Check(a[5])) {
      raise_cast_error(a[5], "list");
      return prefix_type_error("metadatas"), CallResult::pending();
    }
    metadatas = a[5];
  }

  std::shared_ptr<StoreCell> cell = self->state->inner;

  // Parallel-lists form.
  if (ids && vectors) {
    if (ids->size() != vectors->size()) {
      return PyError{PyExc_ValueError,
                     fmt::format("ids and vectors must have same length: {} vs {}", ids->size(),
                                 vectors->size())};
    }
    std::vector<store::Record> batch;
    batch.reserve(ids->size());
    for (size_t i = 0; i < ids->size(); ++i) {
      json meta = json::object();
      if (metadatas != nullptr && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(metadatas)) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(metadatas, static_cast<Py_ssize_t>(i)));
        auto converted = pyobject_to_json(item.get());
        if (!converted) return CallResult::pending();
        meta = std::move(*converted);
      }
      batch.emplace_back(std::move((*ids)[i]), std::move((*vectors)[i]),
                         std::make_unique<json>(std::move(meta)));
    }
    // The moved-from lists go now, before the write: the store hands the freed heap back to
    // the system after a large batch, and these would otherwise be freed after it has.
    ids.reset();
    vectors.reset();
    Result<size_t, CoreError> written = size_t{0};
    {
      GilRelease unlocked;
      written = write_batch(*cell, std::move(batch));
    }
    if (!written) return convert_error(written.error());
    return count_result(*written);
  }
  if (id_or_items == nullptr) {
    return PyError{PyExc_ValueError,
                   "set() requires either (id, vector) or a list of items or (ids=, vectors=)"};
  }

  // Single form.
  if (PyUnicode_Check(id_or_items)) {
    auto id = str_to_utf8(id_or_items);
    if (!id) return CallResult::pending();
    if (!vector) return PyError{PyExc_ValueError, "vector required when id is a string"};
    json meta = json::object();
    if (metadata != nullptr) {
      auto converted = pyobject_to_json(metadata);
      if (!converted) return CallResult::pending();
      meta = std::move(*converted);
    }
    auto r = with_store_released<ExclusiveHold>(*cell, [&](store::VectorStore& store) {
      return store.set(std::string(*id), std::move(*vector), std::move(meta));
    });
    if (!r) return convert_error(r.error());
    return count_result(1);
  }

  // Item-list form.
  if (PyList_Check(id_or_items)) {
    std::vector<ParsedItem> items;
    items.reserve(static_cast<size_t>(PyList_GET_SIZE(id_or_items)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(id_or_items); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(id_or_items, i));
      ParsedItem parsed;
      if (!parse_item(item.get(), static_cast<size_t>(i), parsed)) return CallResult::pending();
      items.push_back(std::move(parsed));
    }
    Result<size_t, CoreError> written = size_t{0};
    {
      GilRelease unlocked;
      written = write_items(*cell, items);
    }
    if (!written) return convert_error(written.error());
    return count_result(*written);
  }
  return PyError{PyExc_ValueError, "First argument must be a string (id) or list of dicts"};
}

CallResult m_update(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  static const Signature sig{"update", {"id", "vector", "metadata", "text"}, 1};
  PyObject* a[4];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  auto id_view = str_argument(a[0], "id");
  if (!id_view) return CallResult::pending();
  const std::string id(*id_view);
  std::optional<std::vector<float>> vector;
  PyObject* metadata = nullptr;
  if (!optional_vector(a[1], "vector", &vector) || !optional_dict(a[2], "metadata", &metadata)) {
    return CallResult::pending();
  }
  std::optional<std::string> text;
  if (given(a[3])) {
    auto t = str_argument(a[3], "text");
    if (!t) return CallResult::pending();
    text = std::string(*t);
  }
  if (!vector && metadata == nullptr && !text) {
    return PyError{PyExc_ValueError, "update() requires at least one of vector, metadata, or text"};
  }
  // The metadata is converted before the store lock is taken, since the conversion may run
  // Python code. Without a text its error comes first; with a text the id is looked up first,
  // so the error is held until the id is found (and dropped once the lock is released if not).
  std::optional<json> new_metadata;
  HeldError conversion_error;
  if (metadata != nullptr) {
    new_metadata = pyobject_to_json(metadata);
    if (!new_metadata) {
      if (!text) return CallResult::pending();
      conversion_error.take();
    }
  }

  // The store part runs with the interpreter lock released: it makes no Python object, and
  // reports a refusal as a PyError (or asks for the held conversion error to be raised).
  std::optional<PyError> refused;
  const bool raise_conversion =
      with_store_released<ExclusiveHold>(*self->state->inner, [&](store::VectorStore& store) {
        auto refuse = [&](PyError error) {
          refused = std::move(error);
          return false;
        };
        if (!text) {
          auto r = store.update(id, std::move(vector), std::move(new_metadata));
          return r ? false : refuse(convert_error(r.error()));
        }
        // With a text the id is looked up before a held conversion error is raised.
        if (!store.contains(id)) {
          return refuse(PyError{PyExc_RuntimeError, store::id_not_found_message(id)});
        }
        if (conversion_error) return true;
        auto r = store.update_with_text(id, std::move(vector), std::move(new_metadata), *text);
        return r ? false : refuse(convert_error(r.error()));
      });
  if (raise_conversion) {
    conversion_error.raise();
    return CallResult::pending();
  }
  if (refused) return std::move(*refused);
  return PyRef::borrow(Py_None);
}

}  // namespace kovadb::py
