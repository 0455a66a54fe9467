// oc: the small internal library every orvane extension module links.
//
// It builds ordinary Python classes (made by calling `type` or another
// metaclass) whose methods are METH_FASTCALL | METH_KEYWORDS C functions,
// parses arguments with Python's own error texts, exposes text signatures
// to `inspect`, and keeps C++ exceptions from crossing into the interpreter.
// See docs/DEVELOPING.md for the pattern and a worked example.
#pragma once

#include <pybind11/pybind11.h>
#include <oc/version.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace oc {

namespace py = pybind11;

// ---------------------------------------------------------------- strings

// Interned, immortal str for `s` (cached; never decref'd).
PyObject* intern(const char* s);

// The interned str of a literal, looked up once per call site: for hot paths.
#define OC_STR(literal)                                    \
  ([]() -> PyObject* {                                     \
    static PyObject* interned_ = ::oc::intern(literal);    \
    return interned_;                                      \
  }())

// Equality of two exact texts, without a call: exact texts are stored in
// their narrowest kind, so another kind or length is another text.
inline bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  int kind = PyUnicode_KIND(a);
  if (n != PyUnicode_GET_LENGTH(b) || kind != (int)PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)n * kind) == 0;
}

// ---------------------------------------------------------------- errors

// Every helper below sets the Python error and throws py::error_already_set,
// which the trampolines turn back into a NULL return.
[[noreturn]] void raise(PyObject* type, const char* msg);
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// Raise `type(arg)`: one argument of any kind (a tuple stays one argument).
[[noreturn]] void raise_arg(PyObject* type, py::handle arg);
// Raise an exception instance (or class) as `raise exc` would.
[[noreturn]] void raise_exc(py::handle exc);
// `raise exc from cause`; cause None means `from None`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
// `raise exc` inside `except` of `context`: implicit chaining only.
[[noreturn]] void raise_in_context(py::handle exc, py::handle context);
// Re-raise what `e` holds (traceback kept).
[[noreturn]] void reraise(py::error_already_set& e);
// The caught exception instance with its traceback attached.
py::object caught(py::error_already_set& e);
// Instantiate an exception class: exc_type(*args).
template <class... A>
py::object make_exc(py::handle exc_type, A&&... args) {
  return exc_type(std::forward<A>(args)...);
}
// Throw if a C API call reported an error (NULL / -1).
inline PyObject* check(PyObject* p) {
  if (!p) throw py::error_already_set();
  return p;
}
inline int check(int rc) {
  if (rc < 0) throw py::error_already_set();
  return rc;
}
// Steal a new reference, throwing on NULL.
inline py::object steal(PyObject* p) { return py::reinterpret_steal<py::object>(check(p)); }
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// A minimal owning PyObject* for paths written against the C API.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  void reset(PyObject* o) {
    Py_XDECREF(p);
    p = o;
  }
  PyObject* release() {
    PyObject* r = p;
    p = nullptr;
    return r;
  }
  explicit operator bool() const { return p != nullptr; }
};

// Turn the C++ exception in flight into a Python error; use in catch(...).
void translate_current_exception() noexcept;

#define OC_TRY try {
#define OC_CATCH(ret)                  \
  }                                    \
  catch (...) {                        \
    ::oc::translate_current_exception(); \
    return ret;                        \
  }

// A module entry whose body's failure reaches the importer as it was raised
// (PYBIND11_MODULE would wrap it in ImportError):
//   OC_MODULE(extend, m) { m.attr("x") = ...; }
#define OC_MODULE(name, variable)                                                   \
  static void oc_module_body_##name(::pybind11::module_&);                          \
  PYBIND11_PLUGIN_IMPL(name) {                                                      \
    PYBIND11_CHECK_PYTHON_VERSION                                                   \
    PYBIND11_ENSURE_INTERNALS_READY                                                 \
    static ::pybind11::module_::module_def def;                                     \
    auto m = ::pybind11::module_::create_extension_module(#name, nullptr, &def);    \
    try {                                                                           \
      oc_module_body_##name(m);                                                     \
      return m.ptr();                                                               \
    } catch (::pybind11::error_already_set & e) {                                   \
      Py_DECREF(m.ptr());                                                           \
      e.restore();                                                                  \
    } catch (...) {                                                                 \
      Py_DECREF(m.ptr());                                                           \
      ::oc::translate_current_exception();                                          \
    }                                                                               \
    return nullptr;                                                                 \
  }                                                                                 \
  static void oc_module_body_##name(::pybind11::module_& variable)

// The C stack bound of the thread that checked last (its lowest address and
// the part above it kept free; span 0 where the bounds are unknown), keyed by
// its thread pointer: checks run under the GIL, and a thread's exit clears
// the key.
struct StackCache {
  std::atomic<std::uintptr_t> thread;
  std::uintptr_t low;
  std::uintptr_t span;
};
extern constinit StackCache g_stack;
void stack_for_thread(std::uintptr_t thread) noexcept;

// The running thread's own pointer (its control block), read in one step.
inline std::uintptr_t thread_pointer() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<std::uintptr_t>(pthread_self());
#endif
}

// The stack pointer (read without making the caller keep a frame pointer).
inline std::uintptr_t stack_pointer() noexcept {
  std::uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm volatile("mov %0, sp" : "=r"(sp));
#else
  sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
  return sp;
}

// The running thread's C stack is nearly used up (a walk must stop here).
inline bool stack_low() noexcept {
  std::uintptr_t self = thread_pointer();
  if (g_stack.thread.load(std::memory_order_relaxed) != self) [[unlikely]] stack_for_thread(self);
  return stack_pointer() - g_stack.low < g_stack.span;
}

// Raises RecursionError when the C stack is nearly used up: for a recursion
// whose depth something else bounds (a path's length), where the recursion
// limit's count is not needed.
[[noreturn]] void stack_exhausted(const char* where);
inline void check_stack(const char* where) {
  if (stack_low()) [[unlikely]] stack_exhausted(where);
}

// Py_EnterRecursiveCall that also refuses when the C stack is nearly used up:
// 0 entered (leave with Py_LeaveRecursiveCall), -1 RecursionError set.
int enter_recursive(const char* where) noexcept;

// enter_recursive as a scope guard: throws when refused, or with
// std::nothrow leaves the error set and tests false (for code returning NULL).
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = "") {
    if (enter_recursive(where)) throw py::error_already_set();
  }
  RecursionGuard(const char* where, const std::nothrow_t&) noexcept : entered_(enter_recursive(where) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  explicit operator bool() const noexcept { return entered_; }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  bool entered_ = true;
};
// The Python error set now, taken (cleared) as an exception instance with
// its traceback attached; for code that works on the raw C-API error state.
py::object fetch_error();

// ---------------------------------------------------------------- signals

namespace detail {
constexpr long kSignalSteps = 4096;           // steps between two polls
inline long signal_credit = kSignalSteps;     // steps left before the next poll
void poll_signals_due();                      // polls, renews the credit, throws what a handler raised
}  // namespace detail
// Counts `steps` steps of a loop over caller-sized input; every 4096 steps it
// polls for signals (PyErr_CheckSignals) and throws what a handler raised, so
// Ctrl+C and alarms arrive as they do in Python code. Returns true when it
// polled: a poll may run Python code (a handler; from 3.12 the collector),
// so hold no borrowed reference across a call.
inline bool poll_signals(long steps = 1) {
  if ((detail::signal_credit -= steps) > 0) return false;
  detail::poll_signals_due();
  return true;
}
// Counts `steps` made where no Python code may run, so no poll: the next
// poll_signals polls when they made one due.
inline void count_steps(long steps) { detail::signal_credit -= steps; }
// For a walk that must run no Python code, so cannot poll, and can leave its
// work to a general path that polls: `step()` turns false after 2^17 steps
// (a few milliseconds of such a walk), and the walk leaves then. Shorter
// walks never leave.
struct StepBudget {
  long left = 1L << 17;
  bool step(long steps = 1) { return (left -= steps) > 0; }
};

// ---------------------------------------------------------------- arguments

struct Param {
  enum Kind : std::uint8_t { POS_ONLY, POS_OR_KW, VAR_POS, KW_ONLY, VAR_KW };
  std::string name;
  PyObject* name_obj = nullptr;  // interned
  Kind kind = POS_OR_KW;
  PyObject* dflt = nullptr;      // immortal; nullptr when required
  std::string dflt_text;
};

using NamedDefaults = std::initializer_list<std::pair<const char*, py::handle>>;

// A parameter list in Python syntax, parsed once:
//   "key, default=None, /, *args, flag=False, **kwargs"
// Default texts are Python literals (read with ast.literal_eval) unless the
// text is listed in `named`, which maps the text to the object it stands
// for; write such texts as a dotted path from a top-level module (e.g.
// "orvane.decorator.managedattribute.not_specified") so inspect resolves it.
// `leading` names an implicit first parameter (self / cls) counted in
// Python's "takes N positional arguments" messages, or nullptr.
class Params {
 public:
  Params(std::string qualname, const char* spec, NamedDefaults named = {},
         const char* leading = nullptr);

  std::string text_signature() const;  // "($self, a, b=None)"
  const std::string& qualname() const { return qualname_; }

  std::vector<Param> ps;  // positional params first, then keyword-only
  int npos = 0;           // POS_ONLY + POS_OR_KW
  int nposonly = 0;
  int nkwonly = 0;
  int var_pos = -1;  // index in Args of *args (a tuple), or -1
  int var_kw = -1;   // index in Args of **kwargs (a dict), or -1
  int nslots = 0;    // ps.size() + var slots
  int ndefaults_pos = 0;
  std::string leading;  // "self", "cls", "module" or ""

 private:
  std::string qualname_;
};

// Parsed arguments: a[i] follows the declaration order of Params::ps, with
// *args and **kwargs (when declared) in the slots var_pos / var_kw.
class Args {
 public:
  static constexpr int MAX = 32;
  py::handle operator[](int i) const { return v_[i]; }
  PyObject* raw(int i) const { return v_[i]; }
  // True when the caller passed parameter i (by position or keyword).
  bool given(int i) const { return (given_ >> i) & 1u; }
  py::tuple varargs() const { return py::reinterpret_borrow<py::tuple>(var_args_); }
  py::dict varkw() const { return py::reinterpret_borrow<py::dict>(var_kw_); }
  int size() const { return n_; }

  // Returns false with a Python error set.
  bool parse(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 private:
  PyObject* v_[MAX];
  std::uint64_t given_ = 0;
  py::object var_args_, var_kw_;
  int n_ = 0;
};

// ---------------------------------------------------------------- callables

using Body = py::object (*)(py::handle self, Args& a);
using Getter = py::object (*)(py::handle self);
using Setter = void (*)(py::handle self, py::handle value);  // value null: delete
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

namespace detail {
void bind_params(const Params** slot, const Params* p, const char* name);
// NULL with RecursionError set: a body refused for want of C stack.
PyObject* stack_refused() noexcept;

// One trampoline (and parameter table) per body and tag: register a body
// for a second callable with another tag, so error texts name each callable.
template <Body F, int Tag = 0>
struct Tramp {
  static inline const Params* P = nullptr;
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    if (stack_low()) [[unlikely]] return stack_refused();
    Args a;
    if (!a.parse(*P, args, nargs, kwnames)) return nullptr;
    OC_TRY
      py::object r = F(self, a);
      if (!r) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
      }
      return r.release().ptr();
    OC_CATCH(nullptr)
  }
};

template <Getter G>
PyObject* getter_tramp(PyObject* self, PyObject*) {
  OC_TRY
    py::object r = G(self);
    if (!r) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NONE;
    }
    return r.release().ptr();
  OC_CATCH(nullptr)
}
template <Setter S>
PyObject* setter_tramp(PyObject* self, PyObject* value) {
  OC_TRY
    S(self, value);
    Py_RETURN_NONE;
  OC_CATCH(nullptr)
}
template <Setter S>
PyObject* deleter_tramp(PyObject* self, PyObject*) {
  OC_TRY
    S(self, py::handle());
    Py_RETURN_NONE;
  OC_CATCH(nullptr)
}

// Immortal PyMethodDef with doc "name(sig)\n--\n\ndoc".
PyMethodDef* make_def(const char* name, PyCFunction fn, int flags, const std::string& sig,
                      const char* doc);
}  // namespace detail

// A C function object (builtin_function_or_method) bound to `self` (may be
// null) whose __module__ is `module_name`. One body makes one kind of
// function: its name, parameters and doc are set by the first call and
// reused by later ones (closures made per call cost no new tables).
template <Body F, int Tag = 0>
py::object function(const char* name, const char* params, const char* doc = nullptr,
                    const char* qualname = nullptr, py::handle self = py::handle(),
                    const char* module_name = nullptr, NamedDefaults named = {}) {
  static PyMethodDef* def = nullptr;
  if (!def) {
    const Params* p = new Params(qualname ? qualname : name, params, named,
                                 self ? "module" : nullptr);
    detail::bind_params(&detail::Tramp<F, Tag>::P, p, name);
    def = detail::make_def(name, (PyCFunction)(void (*)(void))detail::Tramp<F, Tag>::call,
                           METH_FASTCALL | METH_KEYWORDS, p->text_signature(), doc);
  }
  py::object mod = module_name ? py::object(py::str(module_name)) : py::object(py::none());
  return steal(PyCFunction_NewEx(def, self.ptr(), module_name ? mod.ptr() : nullptr));
}

// Module-level function `m.name`; `self` is the module.
template <Body F, int Tag = 0>
py::object def_function(py::module_& m, const char* name, const char* params,
                        const char* doc = nullptr, NamedDefaults named = {}) {
  std::string modname = py::str(m.attr("__name__"));
  py::object f = function<F, Tag>(name, params, doc, nullptr, m, modname.c_str(), named);
  m.attr(name) = f;
  return f;
}

// ---------------------------------------------------------------- classes

// Builds an ordinary class: metaclass(name, bases, ns, **kwds). Members
// declared with def*/property are C-level descriptors; with the plain
// `type` metaclass they keep their declaration order in the class dict.
class Class {
 public:
  Class(py::handle module, const char* name, py::tuple bases = py::tuple(),
        const char* doc = nullptr);

  Class& qualname(const char* q);
  Class& metaclass(py::handle meta);
  Class& kwds(py::dict kw);
  // A namespace entry, present when the metaclass runs.
  Class& set(const char* name, py::handle value);

  template <Body F, int Tag = 0>
  Class& def(const char* name, const char* params, const char* doc = nullptr,
             NamedDefaults named = {}) {
    return add<F, Tag>(Member::METHOD, name, params, doc, named, "self");
  }
  template <Body F, int Tag = 0>
  Class& def_classmethod(const char* name, const char* params, const char* doc = nullptr,
                         NamedDefaults named = {}) {
    return add<F, Tag>(Member::CLASSMETHOD, name, params, doc, named, "cls");
  }
  template <Body F, int Tag = 0>
  Class& def_static(const char* name, const char* params, const char* doc = nullptr,
                    NamedDefaults named = {}) {
    return add<F, Tag>(Member::STATIC, name, params, doc, named, nullptr);
  }
  template <Getter G>
  Class& def_property(const char* name, const char* doc = nullptr) {
    return add_property(name, (PyCFunction)detail::getter_tramp<G>, nullptr, nullptr, doc);
  }
  template <Getter G, Setter S>
  Class& def_property(const char* name, const char* doc = nullptr, bool deleter = false) {
    return add_property(name, (PyCFunction)detail::getter_tramp<G>,
                        (PyCFunction)detail::setter_tramp<S>,
                        deleter ? (PyCFunction)detail::deleter_tramp<S> : nullptr, doc);
  }
  // A raw FASTCALL function with a hand-written text signature "($self, x)".
  Class& def_raw(const char* name, FastFn fn, const char* text_sig, const char* doc = nullptr);

  // Create the class (once); later calls return it.
  py::object create();
  // Create and bind as module attribute (or into `outer`'s namespace for
  // a nested class when `outer` is given).
  py::object finish();
  py::object finish_nested(Class& outer);

  const std::string& name() const { return name_; }
  std::string full_qualname() const { return qualname_.empty() ? name_ : qualname_; }

 private:
  struct Member {
    enum Kind { METHOD, CLASSMETHOD, STATIC, PROPERTY, RAW } kind;
    std::string name;
    PyMethodDef* def = nullptr;
    PyMethodDef* fset = nullptr;
    PyMethodDef* fdel = nullptr;
    const char* doc = nullptr;
  };
  template <Body F, int Tag>
  Class& add(Member::Kind kind, const char* name, const char* params, const char* doc,
             NamedDefaults named, const char* leading) {
    std::string q = full_qualname() + "." + name;
    const Params* p = new Params(q, params, named, leading);
    detail::bind_params(&detail::Tramp<F, Tag>::P, p, name);
    Member mem;
    mem.kind = kind;
    mem.name = name;
    mem.def = detail::make_def(name, (PyCFunction)(void (*)(void))detail::Tramp<F, Tag>::call,
                               METH_FASTCALL | METH_KEYWORDS, p->text_signature(), doc);
    return push(std::move(mem));
  }
  Class& add_property(const char* name, PyCFunction g, PyCFunction s, PyCFunction d,
                      const char* doc);
  Class& push(Member m);
  py::object build_member(const Member& m, py::handle cls);

  py::object module_;
  std::string module_name_;
  std::string name_, qualname_;
  py::tuple bases_;
  py::object meta_;
  py::dict ns_, kwds_;
  std::vector<Member> members_;
  py::object cls_;
};

// Install a C slot on a class made by `type` so the interpreter calls `fn`
// directly (e.g. Py_tp_descr_get, Py_mp_subscript). The class dict must
// also hold the matching dunder (e.g. via def) doing the same thing:
// Python-level calls and subclasses go through that one.
void set_slot(py::handle cls, int slot, void* fn);
// tp_dealloc of a collected heap-type object whose references CLEAR drops.
template <int (*CLEAR)(PyObject*)>
void gc_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  CLEAR(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

// ---------------------------------------------------------------- globals

// A module-global name read at each use, as Python code would: outside
// code replacing `module.name` takes effect. Falls back to builtins.
class Global {
 public:
  Global() = default;
  Global(py::handle module, const char* name);
  void bind(py::handle module, const char* name);
  py::handle get() const;  // borrowed; raises NameError when unbound
  py::object operator()() const { return py::reinterpret_borrow<py::object>(get()); }

 private:
  PyObject* dict_ = nullptr;
  PyObject* name_ = nullptr;
};

// ---------------------------------------------------------------- attributes and calls

// bool(o), checked: an error raised by __bool__ or __len__ throws.
inline bool truth(py::handle o) {
  PyObject* p = o.ptr();
  if (p == Py_True) return true;
  if (p == Py_False || p == Py_None) return false;
  return check(PyObject_IsTrue(p)) != 0;
}
// o.<name> as a new reference; for hot paths pass an interned name (OC_STR).
inline py::object getattr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }
inline py::object getattr(py::handle o, const char* name) {
  return steal(PyObject_GetAttrString(o.ptr(), name));
}
// getattr(o, name, None): only AttributeError means absent; other errors raise.
py::object attr_or_none(py::handle o, const char* name);

// An immortal tuple of interned keyword names, for call()'s `kwnames`.
PyObject* kwnames(std::initializer_list<const char*> names);

// f(*pos, **dict(zip(kwnames, kw))): `args` holds the positional values, then
// one value per name of the tuple `kwnames` (or nullptr). Any number of
// arguments (no fixed buffer to overrun).
py::object call(py::handle f, std::initializer_list<py::handle> args, PyObject* kwnames = nullptr);
// obj.<name>(...), the arguments as for call(); `name` an interned str.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args = {},
                       PyObject* kwnames = nullptr);

// hasattr(obj, name): only AttributeError means no; other errors raise.
bool has_attr(py::handle obj, const char* name);

// Import `module` and return its attribute `name` (new reference).
py::object import_attr(const char* module, const char* name);
// attr_or_none with an interned name (OC_STR), for hot paths.
py::object attr_or_none(py::handle o, PyObject* name);
// o.<name>, or a null object when reading it raises AttributeError (other errors raise).
py::object attr_or_null(py::handle o, PyObject* name);
// obj.<name> = value, checked; a char* name is interned, as attribute names are.
inline void setattr(py::handle o, PyObject* name, py::handle value) {
  check(PyObject_SetAttr(o.ptr(), name, value.ptr()));
}
inline void setattr(py::handle o, const char* name, py::handle value) { setattr(o, intern(name), value); }
// isinstance(obj, cls), checked: an error raised by __instancecheck__ throws.
inline bool isinstance(py::handle o, py::handle cls) {
  return check(PyObject_IsInstance(o.ptr(), cls.ptr())) != 0;
}

// ---------------------------------------------------------------- signatures

// The inspect.Signature of a parameter list (named defaults as in Params),
// without the implicit first parameter: what a bound callable shows
// (plain and keyword-only parameters; no *args or **kwargs).
py::object signature_of(const char* params, NamedDefaults named = {});

// Replace the class method `cls.name` (made by def_classmethod) by a
// descriptor that binds as the class method does and whose bound callable
// carries `inspect.signature` for `params`: for defaults a text signature
// cannot hold (objects that are not literals).
void sign_classmethod(py::handle cls, const char* name, const char* params,
                      NamedDefaults named = {});
// ---------------------------------------------------------------- containers

// seq.append(item): straight into a list (or list subclass), through the
// method for anything else (say, what a replaced result class builds).
void append(py::handle seq, py::handle item);

// `x in seq`, checked; a step for poll_signals, an exact list or tuple
// counted by the items it scans.
bool contains(py::handle seq, py::handle x);
// Repeated `x in seq` with the answers of the sequence's own test, each probe
// a step for poll_signals. An exact list or tuple of builtin scalars (exact
// str, int, float, bool, None) probed with such a scalar many times is
// answered from a set of its items, whose look-up gives the same answers;
// the set is checked against the list again after a signal poll or `stale()`.
// Any other sequence, item or probe takes the sequence's own test.
class Members {
 public:
  explicit Members(py::handle seq) : seq_(py::reinterpret_borrow<py::object>(seq)) {}
  bool has(py::handle x);
  // Python code ran since the last probe: the list may have changed
  void stale() { stale_ = true; }

 private:
  void build();
  bool changed() const;
  py::object seq_, items_, set_;  // the sequence; the items the set holds (a tuple); the set
  int probes_ = 0;
  bool stale_ = false, mixed_ = false;  // mixed: an item no scalar, the own test for good
};

// ---------------------------------------------------------------- files

// Replace the file at `path` (str, bytes or os.PathLike) with `data` whole:
// written to a hidden temporary file in the same directory, flushed, then
// renamed over the target, so readers see the old file or the new one and a
// failure leaves the old one intact (the temporary file is removed). `data`
// is bytes, or str encoded with `encoding`. A new file gets the mode a plain
// open() gives (0666 less the umask); an existing file keeps its mode.
void write_file_whole(py::handle path, py::handle data, const char* encoding = "utf-8");

// A new hidden temporary file ".{name}.XXXXXXXX.tmp" beside the file-system
// path `target`, opened write-only with O_EXCL (mode 0666 less the umask);
// its path goes to `tmp`. Returns the descriptor, or -1 with errno set. Pure
// C: may run without the GIL.
int open_temp_beside(const std::string& target, std::string& tmp);
// ---------------------------------------------------------------- with

// `with mgr as entered: body(entered)`: an exception leaving `body` (or a
// C++ one, translated) is handed to `__exit__` as the exception being
// handled, which may suppress it; otherwise it propagates unchanged.
void with_block(py::handle mgr, const std::function<void(py::handle entered)>& body);

// ---------------------------------------------------------------- collector

// Pauses the cyclic collector for its lifetime while C code builds acyclic
// containers; left alone when the collector is off, `gc.callbacks` is not
// empty or gc debug flags are set (nobody watching sees a difference).
// `prepare()` takes gc.callbacks and gc.get_debug; call it at module import.
struct CollectorPause {
  bool paused = false;
  static PyObject*& callbacks() { static PyObject* p = nullptr; return p; }
  static PyObject*& get_debug() { static PyObject* p = nullptr; return p; }
  static void prepare() {
    if (callbacks()) return;
    py::module_ gc = py::module_::import("gc");
    get_debug() = py::object(gc.attr("get_debug")).release().ptr();
    callbacks() = py::object(gc.attr("callbacks")).release().ptr();
  }
  CollectorPause() {
    PyObject* cbs = callbacks();
    if (!cbs || !PyGC_IsEnabled()) return;
    if (!PyList_CheckExact(cbs) || PyList_GET_SIZE(cbs) != 0) return;
    PyObject* flags = PyObject_CallNoArgs(get_debug());
    if (!flags) {
      PyErr_Clear();
      return;
    }
    bool quiet = PyLong_CheckExact(flags) && PyLong_AsLong(flags) == 0;
    Py_DECREF(flags);
    PyErr_Clear();
    if (!quiet) return;
    PyGC_Disable();
    paused = true;
  }
  ~CollectorPause() { end(); }
  // back on early (before user code may run); idempotent
  void end() {
    if (paused) PyGC_Enable();
    paused = false;
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
};

}  // namespace oc
