// The `_native` extension module and its one class, `QueryRouter`.
//
// The class is written against the interpreter's own type and method tables rather than a
// binding layer's, because its doc strings, text signatures and argument errors are part of
// its interface and must read exactly as the interpreter renders them for built-in types.
//
// Every method keeps the interpreter lock from entry to return. The router behind an object
// sits under a readers-writer lock: `execute` holds it exclusively (a statement may change
// the caller identity and the store), the saves share it.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "_native/convert.hpp"
#include "_native/persistence.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/row_block_answer.hpp"

namespace nb = nanobind;

namespace quorvel::native {
namespace {

constexpr const char* kModuleDoc =
    "Python module definition.\n\n"
    "`QueryRouter.execute(query, identity=None)` runs one statement written whole in `query`:\n"
    "it takes no query parameters, so values are written into the statement text. The caller\n"
    "identity is passed by keyword, `execute(text, identity='alice')`; it stays set for later\n"
    "calls. The empty text `identity=''` is passed like any other and replaces the identity\n"
    "before it, but names nobody, so statements that need an identity ask for one again.\n\n"
    "Every answer is a dict whose \"type\" names its kind; every kind but \"empty\" carries "
    "\"data\".\n"
    "An empty answer has no \"data\" key at all, so test \"type\" (or use `.get(\"data\")`) "
    "before\n"
    "reading it.";
constexpr const char* kClassDoc = "QueryRouter()\n--\n\nPython-accessible `QueryRouter` wrapper.";
constexpr const char* kExecuteDoc =
    "execute($self, query, identity=None)\n--\n\n"
    "Execute a query and return the result as a Python dict.\n\n"
    "The dict's \"type\" names the kind of answer; every kind but \"empty\" also has \"data\".\n"
    "Raises RuntimeError with the router's message when the statement fails. There are no\n"
    "query parameters: pass the caller identity by keyword, `identity='alice'`.";
constexpr const char* kSaveDoc =
    "save($self, path)\n--\n\n"
    "Save state to a snapshot file.\n\n"
    "The compressed form when it can hold the whole store (keyed records, graph nodes and\n"
    "embeddings only: no tables, graph edges or blobs) and comes out no larger; otherwise the\n"
    "uncompressed form, as `save_uncompressed()` writes it.";
constexpr const char* kSaveUncompressedDoc =
    "save_uncompressed($self, path)\n--\n\n"
    "Save state to a snapshot file in the whole form.\n\n"
    "Every part of the store, its vectors as they are, without the vector compression of\n"
    "`save()` (tensor trains, id lists): a 20-byte header, then all the records compressed\n"
    "together with zstd. `save()` writes this same form too unless the compressed form can\n"
    "hold the whole store and comes out no larger, so only then do the two differ.";
constexpr const char* kWithPathDoc =
    "with_path(path)\n--\n\n"
    "Create a `QueryRouter` over the store saved in the snapshot file at `path`.\n\n"
    "The file is read in the form its first bytes name: the compressed form `save()` may\n"
    "write, or the whole form of `save_uncompressed()` (or an older whole file without a\n"
    "header). When nothing is at `path` (it or a parent directory is missing, a parent is a\n"
    "regular file, or `path` is ''), answers a fresh, empty router and creates no file;\n"
    "anything else that does not load (a damaged or cut file, a directory) raises\n"
    "RuntimeError \"Failed to load: ...\". The path is not remembered: later saves name it\n"
    "again.";
constexpr const char* kSaveFailed = "Failed to save: {}";
constexpr const char* kLoadFailed = "Failed to load: {}";
constexpr const char* kArgumentFailed = "argument '{}': {}";
constexpr const char* kNotStr = "'{}' object is not an instance of 'str'";
// Added to the refusal of a second positional argument that is no text: the likely mistake
// is a tuple of parameters, as other database modules take them.
constexpr const char* kNoParameters =
    "; execute takes no query parameters (write values into the statement text) and the caller "
    "identity is passed by keyword: identity='...'";

// What holds from Python where the router's message sends a C++ host to a call of its own
// (SET IDENTITY, init_blob, init_cluster): Python passes the identity to `execute`, and no
// router made here ever holds a service, since this module offers no way to attach one.
constexpr const char* kPythonIdentityRequired =
    "Authentication required: pass identity='...' to execute() (the statement's service is not "
    "attached either, and Python cannot attach it)";
constexpr const char* kPythonNoBlobStore =
    "No blob store is attached, and Python cannot attach one (only a C++ host can)";
constexpr const char* kPythonNoCluster =
    "CLUSTER CONNECT '{}': no cluster is attached, and Python cannot attach one (only a C++ host "
    "can)";

// The address in a CLUSTER CONNECT refusal (query_router::kClusterConnect), if `text` is one.
std::optional<std::string_view> cluster_connect_address(std::string_view text) {
  constexpr std::string_view form = query_router::kClusterConnect;
  constexpr std::size_t braces = form.find("{}");
  constexpr std::string_view before = form.substr(0, braces);
  constexpr std::string_view after = form.substr(braces + 2);
  if (text.size() < before.size() + after.size() || !text.starts_with(before) ||
      !text.ends_with(after)) {
    return std::nullopt;
  }
  return text.substr(before.size(), text.size() - before.size() - after.size());
}

// The router's message as a Python caller should read it.
std::string python_message(const query_router::RouterError& error) {
  using query_router::RouterError;
  switch (error.kind()) {
    case RouterError::Kind::AuthenticationRequired:
      return kPythonIdentityRequired;
    case RouterError::Kind::BlobError:
      if (error.text() == query_router::kUseInitBlob) {
        return RouterError::blob_error(kPythonNoBlobStore).message();
      }
      break;
    case RouterError::Kind::InvalidArgument:
      if (std::optional<std::string_view> address = cluster_connect_address(error.text())) {
        return RouterError::invalid_argument(fmt::format(fmt::runtime(kPythonNoCluster), *address))
            .message();
      }
      break;
    default:
      break;
  }
  return error.message();
}

// One router and the lock every call on it takes.
struct GuardedRouter {
  explicit GuardedRouter(query_router::QueryRouter r) : router(std::move(r)) {}
  std::shared_mutex lock;
  query_router::QueryRouter router;
};

// clang-format off
struct PyQueryRouter {
  PyObject_HEAD
  // Never handed out, so the router lives exactly as long as the Python object.
  std::shared_ptr<GuardedRouter> guarded;
};
// clang-format on

PyTypeObject* router_type = nullptr;

// Raises TypeError "argument '{name}': {cause}", chaining the cause exception.
void raise_argument_error(const char* name, PyObject* cause) {
  PyObject* cause_text = PyObject_Str(cause);
  if (cause_text == nullptr) {
    Py_DECREF(cause);
    return;
  }
  const char* cause_utf8 = PyUnicode_AsUTF8(cause_text);
  PyObject* message =
      cause_utf8 == nullptr
          ? nullptr
          : PyUnicode_FromString(
                fmt::format(fmt::runtime(kArgumentFailed), name, cause_utf8).c_str());
  Py_DECREF(cause_text);
  if (message == nullptr) {
    Py_DECREF(cause);
    return;
  }
  PyObject* error = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (error == nullptr) {
    Py_DECREF(cause);
    return;
  }
  PyException_SetCause(error, cause);  // steals `cause`
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
}

// The UTF-8 text of a `str` argument, or nothing with TypeError naming the parameter raised.
// `hint` is added to the cause's text when the value is not a `str`.
std::optional<std::string_view> text_argument(PyObject* value, const char* name,
                                              std::string_view hint = {}) {
  if (!PyUnicode_Check(value)) {
    PyObject* cause = PyObject_CallFunction(
        PyExc_TypeError, "s",
        (fmt::format(fmt::runtime(kNotStr), Py_TYPE(value)->tp_name) + std::string(hint)).c_str());
    if (cause != nullptr) raise_argument_error(name, cause);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    // A str that has no UTF-8 form (a lone surrogate) cannot name anything here either.
    PyObject *type, *cause, *traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (cause != nullptr) raise_argument_error(name, cause);
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// A path as the operating system takes it; a NUL inside would silently cut it short.
std::optional<std::filesystem::path> path_argument(PyObject* value) {
  std::optional<std::string_view> text = text_argument(value, "path");
  if (!text) return std::nullopt;
  if (text->find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return std::nullopt;
  }
  return std::filesystem::path(std::string(*text));
}

// Binds the arguments of a fast call to the parameters named in `names`, by position or by
// keyword. Fills `out` with borrowed references (nullptr for a parameter not passed) and
// answers false with TypeError raised when a required one is missing, one is given twice, a
// keyword is unknown or too many positions are passed.
template <std::size_t N>
bool bind_arguments(const char* function, const std::array<const char*, N>& names,
                    std::size_t required, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, std::array<PyObject*, N>& out) {
  out.fill(nullptr);
  const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if (positional > N) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu were given",
                 function, N, N == 1 ? "" : "s", positional);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    std::size_t slot = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) slot = i;
    }
    if (slot == N) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                   keyword);
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[slot]);
      return false;
    }
    out[slot] = args[positional + static_cast<std::size_t>(k)];
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
      return false;
    }
  }
  return true;
}

// Raises RuntimeError carrying all of `message`, a NUL inside it included; bytes that are not
// UTF-8 become U+FFFD rather than a different exception.
void raise_runtime_error(std::string_view message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(PyExc_RuntimeError, text);
  Py_DECREF(text);
}

// Runs `body` (which answers a new reference, or nullptr with a Python error set) so that no
// C++ exception crosses into the interpreter: a Python error thrown inside is raised as it
// is, memory exhaustion as MemoryError, anything else as RuntimeError with its text.
template <typename Body>
PyObject* without_exceptions(Body&& body) {
  try {
    return body();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_runtime_error(error.what());
  }
  return nullptr;
}

PyObject* wrap(std::shared_ptr<GuardedRouter> guarded) {
  PyObject* self = router_type->tp_alloc(router_type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<PyQueryRouter*>(self)->guarded)
      std::shared_ptr<GuardedRouter>(std::move(guarded));
  return self;
}

PyObject* make_router(query_router::QueryRouter router) {
  return wrap(std::make_shared<GuardedRouter>(std::move(router)));
}

GuardedRouter& guarded_of(PyObject* self) {
  return *reinterpret_cast<PyQueryRouter*>(self)->guarded;
}

PyObject* router_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "QueryRouter() takes no arguments");
    return nullptr;
  }
  return without_exceptions([] { return make_router(query_router::QueryRouter()); });
}

void router_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyQueryRouter*>(self)->guarded.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* router_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames = {"query", "identity"};
  std::array<PyObject*, 2> bound;
  if (!bind_arguments("execute", kNames, 1, args, nargsf, kwnames, bound)) return nullptr;
  std::optional<std::string_view> query = text_argument(bound[0], "query");
  if (!query) return nullptr;
  std::optional<std::string_view> identity;
  if (bound[1] != nullptr && bound[1] != Py_None) {
    const bool positional = PyVectorcall_NARGS(nargsf) > 1;
    identity = text_argument(bound[1], "identity", positional ? kNoParameters : "");
    if (!identity) return nullptr;
  }

  GuardedRouter& guarded = guarded_of(self);
  return without_exceptions([&]() -> PyObject* {
    std::unique_lock lock(guarded.lock);
    if (identity) guarded.router.set_identity(std::string(*identity));
    auto result = guarded.router.execute_blockwise(*query);
    if (!result) {
      raise_runtime_error(python_message(result.error()));
      return nullptr;
    }
    if (auto* block = std::get_if<relational_engine::RowBlock>(&result->answer)) {
      return convert_row_block_to_python(*block).release().ptr();
    }
    return convert_result_to_python(std::get<query_router::QueryResult>(std::move(result->answer)))
        .release()
        .ptr();
  });
}

PyObject* save_with(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    const char* function, bool compressed) {
  static constexpr std::array<const char*, 1> kNames = {"path"};
  std::array<PyObject*, 1> bound;
  if (!bind_arguments(function, kNames, 1, args, nargsf, kwnames, bound)) return nullptr;
  std::optional<std::filesystem::path> path = path_argument(bound[0]);
  if (!path) return nullptr;

  GuardedRouter& guarded = guarded_of(self);
  return without_exceptions([&]() -> PyObject* {
    std::shared_lock lock(guarded.lock);
    const tensor_store::TensorStore store = guarded.router.unified()->store();
    auto saved = compressed ? save_compressed_or_whole(store, *path) : store.save_snapshot(*path);
    if (!saved) {
      const std::string message = fmt::format(fmt::runtime(kSaveFailed), saved.error().message());
      raise_runtime_error(message);
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* router_save(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return save_with(self, args, nargsf, kwnames, "save", true);
}

PyObject* router_save_uncompressed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
  return save_with(self, args, nargsf, kwnames, "save_uncompressed", false);
}

PyObject* router_with_path(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames = {"path"};
  std::array<PyObject*, 1> bound;
  if (!bind_arguments("with_path", kNames, 1, args, nargsf, kwnames, bound)) return nullptr;
  std::optional<std::filesystem::path> path = path_argument(bound[0]);
  if (!path) return nullptr;
  return without_exceptions([&]() -> PyObject* {
    auto loaded = load_if_present(*path);
    if (!loaded) {
      const std::string message = fmt::format(fmt::runtime(kLoadFailed), loaded.error().message());
      raise_runtime_error(message);
      return nullptr;
    }
    if (!*loaded) return make_router(query_router::QueryRouter());
    return make_router(query_router::QueryRouter::with_shared_store(**std::move(loaded)));
  });
}

PyMethodDef router_methods[] = {
    {"with_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_with_path)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kWithPathDoc},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_save)),
     METH_FASTCALL | METH_KEYWORDS, kSaveDoc},
    {"save_uncompressed",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_save_uncompressed)),
     METH_FASTCALL | METH_KEYWORDS, kSaveUncompressedDoc},
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_execute)),
     METH_FASTCALL | METH_KEYWORDS, kExecuteDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot router_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(router_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(router_dealloc)},
    {Py_tp_methods, router_methods},
    {0, nullptr},
};

PyType_Spec router_spec = {
    "_native.QueryRouter", sizeof(PyQueryRouter), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    router_slots,
};

}  // namespace
}  // namespace quorvel::native

NB_MODULE(_native, m) {
  using namespace quorvel::native;
  m.doc() = kModuleDoc;
  if (router_type == nullptr) {
    router_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&router_spec));
    if (router_type == nullptr) throw nb::python_error();
  }
  m.attr("QueryRouter") = nb::borrow(reinterpret_cast<PyObject*>(router_type));
}
