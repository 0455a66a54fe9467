/*
 * Gives C++ code the Python behaviour it needs: raising and translating errors, binding arguments,
 * building classes, calling objects, writing files whole and running with blocks. For a callable,
 * Params turns a parameter text into a table of slots and Args::parse fills those slots at a call.
 * Class gathers members, creates the type and then installs descriptors that need the finished
 * type. Python errors travel through C++ as py::error_already_set, and translate_current_exception
 * turns C++ exceptions back into the interpreter's current error. The name cache, g_stack and the
 * signed types are shared by the process; Python calls need the GIL, which write_file_whole gives
 * up for its system calls.
 */
#include "oc/oc.hpp"

#include <structmember.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace oc {

// ---------------------------------------------------------------- strings

PyObject* intern(const char* s) {
  // Allocated and not freed, so no destructor touches Python objects after the interpreter has
  // shut down. The cache owns the string and the result is borrowed: take a new reference before
  // handing it to something that steals.
  static auto* cache = new std::unordered_map<std::string, PyObject*>();
  auto it = cache->find(s);
  if (it != cache->end()) return it->second;
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  cache->emplace(s, o);
  return o;
}

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const char* msg) {
  // py::error_already_set takes the interpreter's current error when it is constructed, so the
  // error has to be set before the throw. The same pair of steps recurs throughout.
  PyErr_SetString(type, msg);
  throw py::error_already_set();
}

void raise(PyObject* type, const std::string& msg) { raise(type, msg.c_str()); }

// The exception is built by a call, so `arg` becomes its single argument as it is. PyErr_SetObject
// with a bare tuple would spread the tuple over several arguments.
void raise_arg(PyObject* type, py::handle arg) {
  py::object exc = steal(PyObject_CallOneArg(type, arg.ptr()));
  raise_exc(exc);
}

// Accepts what Python's raise statement does: a class, raised without arguments, or an instance.
void raise_exc(py::handle exc) {
  if (PyExceptionClass_Check(exc.ptr())) {
    PyErr_SetNone(exc.ptr());
  } else {
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
  }
  throw py::error_already_set();
}

// Set `exc` (an instance) as the current error, traceback kept.
[[noreturn]] static void restore_instance(py::object exc) {
  // PyErr_Restore steals three references, hence the new one for the type and the release of exc.
  // Unlike PyErr_SetObject it does not attach the exception being handled as context, so the cause
  // and context set by the callers stay as they are.
  PyObject* tb = PyException_GetTraceback(exc.ptr());
  PyObject* type = Py_NewRef((PyObject*)Py_TYPE(exc.ptr()));
  PyErr_Restore(type, exc.release().ptr(), tb);
  throw py::error_already_set();
}

// A class is called without arguments; an instance is returned with a new reference.
static py::object as_instance(py::handle exc) {
  if (PyExceptionClass_Check(exc.ptr())) return steal(PyObject_CallNoArgs(exc.ptr()));
  return py::reinterpret_borrow<py::object>(exc);
}

// Equivalent of `raise exc from cause`, where either one may be a class or an instance.
void raise_from(py::handle exc_in, py::handle cause) {
  py::object exc = as_instance(exc_in);
  if (cause.is_none()) {
    PyException_SetCause(exc.ptr(), nullptr);
    // `from None`: keep the context Python would attach, but hide it.
    py::setattr(exc, "__suppress_context__", py::bool_(true));
  } else {
    py::object c = as_instance(cause);
    // Each setter takes over one reference, so c is counted up twice. The context is set by hand
    // because restore_instance adds none.
    PyException_SetCause(exc.ptr(), c.inc_ref().ptr());  // steals
    PyException_SetContext(exc.ptr(), c.inc_ref().ptr());  // steals
  }
  restore_instance(std::move(exc));
}

// A null or None context leaves whatever context exc already has.
void raise_in_context(py::handle exc_in, py::handle context) {
  py::object exc = as_instance(exc_in);
  if (context && !context.is_none()) {
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
  }
  restore_instance(std::move(exc));
}

// The traceback can sit in the C++ exception and not yet on the Python one; it is copied over so
// that code that sees just the instance still finds it. A traceback already on the instance is
// kept.
py::object caught(py::error_already_set& e) {
  py::object v = e.value();
  PyObject* tb = PyException_GetTraceback(v.ptr());
  if (!tb && e.trace()) PyException_SetTraceback(v.ptr(), e.trace().ptr());
  Py_XDECREF(tb);
  return v;
}

// Takes the error out of the interpreter: none is set afterwards, and the returned instance
// carries its traceback.
py::object fetch_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // On 3.11 the fetched value may still be a plain argument, or null next to the class;
  // normalising makes a real instance, which the traceback call below needs.
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return steal(v);
}

// Holds the stack bounds of one thread at a time, the one that last filled it; key 0 means nobody.
// stack_for_thread refills it from the thread's own copy.
constinit StackCache g_stack = {{0}, 0, 0};

namespace {

// `low` is the lowest address of the stack and `span` the bytes above it to keep free. Both stay 0
// when the system does not tell, and `read` is set even then, so a failed query is not repeated.
struct StackBound {
  std::uintptr_t low = 0, span = 0;
  bool read = false;
};
constinit thread_local StackBound t_bound;

// Clears the cache's key when its thread ends: a later thread may get the
// same control block with another stack.
struct ThreadEnd {
  ~ThreadEnd() {
    std::uintptr_t self = thread_pointer();
    // Clears the key just when it is still this thread's; an entry that another thread has put
    // there stays.
    g_stack.thread.compare_exchange_strong(self, 0, std::memory_order_relaxed);
  }
};

// The part of a stack kept free: an eighth, at least 64 KiB (at most half of
// a small stack), at most 1 MiB: room for the work of one level of a walk
// and for raising its error.
void read_bound(StackBound& b) noexcept {
  b.read = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
    // With 8 MiB an eighth is 1 MiB, which is kept. With 256 KiB an eighth is 32 KiB, raised to 64
    // KiB. With 100 KiB the 64 KiB are cut to half the stack, 50 KiB, by the min below.
    size_t keep = std::min<size_t>(std::max<size_t>(size / 8, 64 << 10), 1 << 20);
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.span = std::min(keep, size / 2);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

// `thread` must be the thread_pointer() of the calling thread: ThreadEnd clears the entry by
// comparing with that value.
void stack_for_thread(std::uintptr_t thread) noexcept {
  StackBound& b = t_bound;
  // The system is asked once per thread; later calls merely copy the bounds into the shared cache.
  if (!b.read) {
    read_bound(b);
    thread_local ThreadEnd end;  // made here, once a thread: its end is registered
  }
  g_stack.low = b.low;
  g_stack.span = b.span;
  g_stack.thread.store(thread, std::memory_order_relaxed);
}

// Two limits apply: the interpreter's own recursion count and the stack really left. On 0 the
// caller owes a Py_LeaveRecursiveCall; on -1 an error is set and there is nothing to leave.
int enter_recursive(const char* where) noexcept {
  if (Py_EnterRecursiveCall(where)) return -1;
  if (stack_low()) [[unlikely]] {
    // Takes back the level entered above, since the caller will not leave it after a failure.
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
  }
  return 0;
}

// `where` is joined directly to the text, so it needs its own leading space, as in " while
// calling".
void stack_exhausted(const char* where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  throw py::error_already_set();
}

namespace detail {
// For C slots, which report an error by returning null and must not let a C++ exception out.
PyObject* stack_refused() noexcept {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
  return nullptr;
}
}  // namespace detail

void detail::poll_signals_due() {
  // The credit is refilled before the handlers run, so it is full again even when one of them
  // raises, as Ctrl-C does with KeyboardInterrupt.
  signal_credit = kSignalSteps;
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// Puts the error back and throws it anew, so it also works outside a catch block, where a bare
// `throw;` would end the process; with_block uses it that way.
void reraise(py::error_already_set& e) {
  e.restore();
  throw py::error_already_set();
}

// Call it just from inside a catch block: the bare `throw;` needs an exception in flight to find
// its type. The specific handlers stand before std::exception, which would otherwise catch
// bad_alloc and pybind11's own types and lose their Python meaning.
void translate_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  // A null return without an error set confuses the interpreter, so there is one on every path out
  // of here.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
}

// ---------------------------------------------------------------- params

namespace {

// Strips spaces, tabs and newlines; a blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// Split on top-level commas (outside quotes and brackets).
std::vector<std::string> split_params(const char* spec) {
  // "a, b=(1, 2), *, c=','" gives "a", "b=(1, 2)", "*" and "c=','": commas inside brackets or
  // quotes do not split.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (const char* c = spec; *c; ++c) {
    if (quote) {
      cur += *c;
      // A backslash takes the next character along, so an escaped quote does not close the string.
      if (*c == '\\' && c[1]) {
        cur += *++c;
      } else if (*c == quote) {
        quote = 0;
      }
      continue;
    }
    if (*c == '\'' || *c == '"') quote = *c;
    if (*c == '(' || *c == '[' || *c == '{') ++depth;
    if (*c == ')' || *c == ']' || *c == '}') --depth;
    if (*c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += *c;
  }
  // Text left after the last comma is the last parameter; a trailing comma adds none.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

}  // namespace

// Slots are numbered in the order of ps: positional, keyword-only, then *args and **kwargs,
// whatever their place in the text. "a, b=1, *args, c=2, **kw" gives a=0, b=1, c=2, args=3, kw=4,
// with npos 2 and nkwonly 1. Args::parse uses these numbers as indexes.
Params::Params(std::string qualname, const char* spec, NamedDefaults named, const char* leading)
    : leading(leading ? leading : ""), qualname_(std::move(qualname)) {
  bool kwonly = false;
  std::vector<Param> pos, kw;
  Param vpos, vkw;
  bool has_vpos = false, has_vkw = false;
  for (const std::string& tok : split_params(spec ? spec : "")) {
    if (tok == "/") {
      // "/" works backwards: the parameters read so far become positional-only.
      for (auto& p : pos) p.kind = Param::POS_ONLY;
      continue;
    }
    if (tok == "*") {
      kwonly = true;
      continue;
    }
    Param p;
    std::string t = tok;
    // "**" is tested before "*", which it also starts with.
    if (t.rfind("**", 0) == 0) {
      p.kind = Param::VAR_KW;
      p.name = trim(t.substr(2));
      vkw = p;
      has_vkw = true;
      continue;
    }
    if (t[0] == '*') {
      p.kind = Param::VAR_POS;
      p.name = trim(t.substr(1));
      vpos = p;
      has_vpos = true;
      // As in Python, names after *args can be passed by keyword only.
      kwonly = true;
      continue;
    }
    // Splits at the first "=", so the default's text may contain more of them.
    size_t eq = t.find('=');
    if (eq != std::string::npos) {
      p.name = trim(t.substr(0, eq));
      p.dflt_text = trim(t.substr(eq + 1));
      PyObject* value = nullptr;
      for (const auto& nd : named) {
        // A default that is not a literal is given by name in `named`; the whole text must match,
        // and of two equal names the last one counts.
        if (p.dflt_text == nd.first) value = nd.second.ptr();
      }
      if (value) {
        Py_INCREF(value);
      } else {
        // literal_eval accepts literals such as 1, None or (1, 2); an expression or an unlisted
        // name raises while the table is being built, not at the first call.
        py::object lit = py::module_::import("ast").attr("literal_eval")(p.dflt_text);
        value = lit.release().ptr();
      }
      p.dflt = value;  // immortal
    } else {
      p.name = t;
    }
    p.kind = kwonly ? Param::KW_ONLY : Param::POS_OR_KW;
    (kwonly ? kw : pos).push_back(p);
  }
  for (auto& p : pos) {
    ps.push_back(p);
    ++npos;
    if (p.kind == Param::POS_ONLY) ++nposonly;
    if (p.dflt) ++ndefaults_pos;
  }
  for (auto& p : kw) {
    ps.push_back(p);
    ++nkwonly;
  }
  nslots = (int)ps.size();
  if (has_vpos) {
    var_pos = nslots++;
    ps.push_back(vpos);
  }
  if (has_vkw) {
    var_kw = nslots++;
    ps.push_back(vkw);
  }
  // Args keeps its slots in an array of fixed size, so a longer table must be refused here, before
  // a call writes to it.
  if (nslots > Args::MAX) throw std::runtime_error("too many parameters: " + qualname_);
  // Interned names let Args::parse match most keywords by comparing pointers.
  for (auto& p : ps) p.name_obj = intern(p.name.c_str());
}

// Puts the parameters back into Python's order, although ps keeps *args behind the keyword-only
// ones. The table of the example above with leading "self" gives "($self, a, b=1, *args, c=2,
// **kw)"; "$" marks the bound parameter for inspect.
std::string Params::text_signature() const {
  std::string s = "(";
  bool first = true;
  auto add = [&](const std::string& x) {
    if (!first) s += ", ";
    s += x;
    first = false;
  };
  if (!leading.empty()) add("$" + leading);
  bool star_done = false;
  for (size_t i = 0; i < ps.size(); ++i) {
    const Param& p = ps[i];
    if (p.kind == Param::VAR_POS) continue;
    if (p.kind == Param::VAR_KW) continue;
    if (p.kind == Param::KW_ONLY && !star_done) {
      // Keyword-only names need a star in front: the *args parameter if there is one, else a bare
      // "*".
      add(var_pos >= 0 ? "*" + ps[var_pos].name : "*");
      star_done = true;
    }
    add(p.dflt ? p.name + "=" + p.dflt_text : p.name);
    // "/" follows the last positional-only parameter, found by looking at the next one's kind.
    if (p.kind == Param::POS_ONLY &&
        (i + 1 == ps.size() || ps[i + 1].kind != Param::POS_ONLY)) {
      add("/");
    }
  }
  if (nposonly == 0 && !leading.empty() && npos == 0 && nkwonly == 0 && var_pos < 0 &&
      var_kw < 0) {
    // "($self)" alone is fine.
  }
  // With no keyword-only parameter the loop has not written *args, so it is added here.
  if (var_pos >= 0 && !star_done) add("*" + ps[var_pos].name);
  if (var_kw >= 0) add("**" + ps[var_kw].name);
  s += ")";
  return s;
}

// ---------------------------------------------------------------- parsing

namespace {

// Joins as Python's own messages do: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quote_names(const std::vector<std::string>& names) {
  std::string out;
  size_t n = names.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Sets the TypeError without throwing. `lead` counts the bound object in, as Python does: for
// C.f(self, a, b=1) called with four arguments, argcount is 3 and g is 5, giving "C.f() takes from
// 2 to 3 positional arguments but 5 were given". A leading "module" is not counted.
void too_many_positional(const Params& p, Py_ssize_t given, int kwonly_given) {
  int lead = p.leading.empty() || p.leading == "module" ? 0 : 1;
  int argcount = p.npos + lead;
  int defcount = p.ndefaults_pos;
  bool plural;
  std::string sig;
  if (defcount) {
    plural = true;
    sig = "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount);
  } else {
    plural = argcount != 1;
    sig = std::to_string(argcount);
  }
  Py_ssize_t g = given + lead;
  std::string kwsig;
  if (kwonly_given) {
    kwsig = " positional argument" + std::string(g != 1 ? "s" : "") + " (and " +
            std::to_string(kwonly_given) + " keyword-only argument" +
            (kwonly_given != 1 ? "s" : "") + ")";
  }
  std::string msg = p.qualname() + "() takes " + sig + " positional argument" +
                    (plural ? "s" : "") + " but " + std::to_string(g) + kwsig + " " +
                    ((g == 1 && !kwonly_given) ? "was" : "were") + " given";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

}  // namespace

// `args` is a vectorcall vector: nargs positional values, then one value per name in kwnames. The
// slots borrow these values, so they are valid during the call. Returns false with a Python error
// set; keyword errors are found before surplus positional arguments, and those before missing
// ones.
bool Args::parse(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  n_ = p.nslots;
  given_ = 0;
  // A null slot means "not given" to the checks below, so leftovers of an earlier parse must go.
  for (int i = 0; i < n_; ++i) v_[i] = nullptr;
  Py_ssize_t ncopy = nargs < p.npos ? nargs : p.npos;
  for (Py_ssize_t i = 0; i < ncopy; ++i) {
    v_[i] = args[i];
    // A bit in given_ marks a value the caller passed; slots filled from defaults later leave it
    // clear, so the two can be told apart.
    given_ |= (1ull << i);
  }
  if (p.var_pos >= 0) {
    // With npos 2 and five positional arguments, the last three go into the tuple. It is made even
    // when empty, as Python does for *args.
    Py_ssize_t extra = nargs > p.npos ? nargs - p.npos : 0;
    PyObject* t = PyTuple_New(extra);
    if (!t) return false;
    for (Py_ssize_t i = 0; i < extra; ++i) {
      Py_INCREF(args[p.npos + i]);
      PyTuple_SET_ITEM(t, i, args[p.npos + i]);
    }
    // var_args_ owns the tuple and the slot borrows it; the **kwargs dictionary below is held the
    // same way.
    var_args_ = py::reinterpret_steal<py::object>(t);
    v_[p.var_pos] = t;
  }
  if (p.var_kw >= 0) {
    PyObject* d = PyDict_New();
    if (!d) return false;
    var_kw_ = py::reinterpret_steal<py::object>(d);
    v_[p.var_kw] = d;
  }
  int kwonly_given = 0;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  int nnamed = p.npos + p.nkwonly;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* val = args[nargs + k];
    int idx = -1;
    // Names written in source code are interned, so comparing pointers usually finds the slot
    // without reading text.
    for (int j = 0; j < nnamed; ++j) {
      if (p.ps[j].name_obj == key) {
        idx = j;
        break;
      }
    }
    if (idx < 0) {
      // Names made at run time, for example from a ** dictionary, may be equal strings at another
      // address, so the text is compared as well.
      for (int j = 0; j < nnamed; ++j) {
        if (PyUnicode_Compare(p.ps[j].name_obj, key) == 0) {
          idx = j;
          break;
        }
      }
      // A comparison that fails is told from "less" by the error state alone.
      if (PyErr_Occurred()) return false;
    }
    // A positional-only name does not take a keyword. With **kwargs it lands there, so f(a, /,
    // **kw) may be called as f(1, a=2).
    if (idx < 0 || p.ps[idx].kind == Param::POS_ONLY) {
      if (p.var_kw >= 0) {
        if (PyDict_SetItem(var_kw_.ptr(), key, val) < 0) return false;
        continue;
      }
      if (idx >= 0) {
        std::vector<std::string> names;
        // Starts at k: an earlier keyword with a positional-only name would already have returned.
        // The message names the rest together.
        for (Py_ssize_t k2 = k; k2 < nkw; ++k2) {
          PyObject* key2 = PyTuple_GET_ITEM(kwnames, k2);
          for (int j = 0; j < p.nposonly; ++j) {
            if (PyUnicode_Compare(p.ps[j].name_obj, key2) == 0) names.push_back(p.ps[j].name);
          }
        }
        std::string names_s;
        for (size_t i = 0; i < names.size(); ++i) names_s += (i ? ", " : "") + names[i];
        std::string msg = p.qualname() +
                          "() got some positional-only arguments passed as keyword arguments: '" +
                          names_s + "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                   p.qualname().c_str(), key);
      return false;
    }
    // The slot is taken by a positional argument or by the same keyword given before.
    if (v_[idx]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                   p.qualname().c_str(), key);
      return false;
    }
    v_[idx] = val;
    given_ |= (1ull << idx);
    if (p.ps[idx].kind == Param::KW_ONLY) ++kwonly_given;
  }
  if (nargs > p.npos && p.var_pos < 0) {
    too_many_positional(p, nargs, kwonly_given);
    return false;
  }
  std::vector<std::string> missing;
  for (int j = 0; j < p.npos; ++j) {
    if (!v_[j]) {
      if (p.ps[j].dflt) {
        // The default is borrowed from the parameter table, so the same object serves all calls,
        // as in Python.
        v_[j] = p.ps[j].dflt;
      } else {
        missing.push_back(p.ps[j].name);
      }
    }
  }
  if (!missing.empty()) {
    std::string msg = p.qualname() + "() missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() > 1 ? "s" : "") +
                      ": " + quote_names(missing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // `missing` is empty at this point, since a missing positional argument has returned, so it is
  // used again for the keyword-only names.
  for (int j = p.npos; j < nnamed; ++j) {
    if (!v_[j]) {
      if (p.ps[j].dflt) {
        v_[j] = p.ps[j].dflt;
      } else {
        missing.push_back(p.ps[j].name);
      }
    }
  }
  if (!missing.empty()) {
    std::string msg = p.qualname() + "() missing " + std::to_string(missing.size()) +
                      " required keyword-only argument" + (missing.size() > 1 ? "s" : "") +
                      ": " + quote_names(missing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- callables

namespace detail {

// The first registration fills the slot. A repeat with equal signature and qualified name is
// accepted and its table takes over; a different one throws.
void bind_params(const Params** slot, const Params* p, const char* name) {
  // A body's parameter table names it in error texts: one body, one callable.
  if (*slot && ((*slot)->text_signature() != p->text_signature() ||
                (*slot)->qualname() != p->qualname())) {
    throw std::runtime_error(std::string("one C body registered for two callables: ") +
                             (*slot)->qualname() + " and " + p->qualname() + " (" + name + ")");
  }
  *slot = p;
}

// The definition and its strings are not freed, because method objects keep pointing at them. name
// and doc are copied, so the caller may pass temporaries.
PyMethodDef* make_def(const char* name, PyCFunction fn, int flags, const std::string& sig,
                      const char* doc) {
  auto* def = new PyMethodDef();
  def->ml_name = strdup(name);
  def->ml_meth = fn;
  def->ml_flags = flags;
  // The "name(...)\n--\n\n" head is the form from which Python takes __text_signature__; what
  // follows becomes __doc__. The signature must therefore open with a bracket directly after the
  // name.
  std::string d = std::string(name) + sig + "\n--\n\n" + (doc ? doc : "");
  def->ml_doc = strdup(d.c_str());
  return def;
}

}  // namespace detail

// ---------------------------------------------------------------- classes

Class::Class(py::handle module, const char* name, py::tuple bases, const char* doc)
    : module_(py::reinterpret_borrow<py::object>(module)), name_(name), bases_(bases) {
  // A str stands in for the module when there is no module object; finish() then leaves placing
  // the class to the caller.
  if (py::isinstance<py::str>(module)) {
    module_name_ = py::str(module);
  } else {
    module_name_ = py::str(module.attr("__name__"));
  }
  meta_ = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  // Set explicitly, because type() would otherwise take the module name from the Python frame that
  // happens to be running.
  ns_["__module__"] = py::str(module_name_);
  if (doc) ns_["__doc__"] = py::str(doc);
}

Class& Class::qualname(const char* q) {
  qualname_ = q;
  ns_["__qualname__"] = py::str(q);
  return *this;
}

Class& Class::metaclass(py::handle meta) {
  meta_ = py::reinterpret_borrow<py::object>(meta);
  return *this;
}

Class& Class::kwds(py::dict kw) {
  kwds_ = kw;
  return *this;
}

// Before creation the value goes into the namespace, where a metaclass can see it; afterwards it
// is set on the class.
Class& Class::set(const char* name, py::handle value) {
  if (cls_) {
    py::setattr(cls_, name, value);
  } else {
    ns_[name] = value;
  }
  return *this;
}

// A member pushed after create() is built and installed at once; an earlier one waits in members_,
// since its descriptor needs the type.
Class& Class::push(Member m) {
  if (cls_) {
    py::setattr(cls_, m.name.c_str(), build_member(m, cls_));
    return *this;
  }
  // Hold the slot in the namespace so the class dict keeps declaration
  // order; the descriptor replaces it once the class exists.
  if (meta_.ptr() == (PyObject*)&PyType_Type) ns_[m.name.c_str()] = py::none();
  // With another metaclass no placeholder is left, so that its code meets no None under the name.
  // The test reads meta_ at this moment, which means metaclass() has to be called before members
  // are added.
  members_.push_back(std::move(m));
  return *this;
}

// The getter and deleter take no argument and the setter takes the value. A null setter or deleter
// makes property raise on that operation.
Class& Class::add_property(const char* name, PyCFunction g, PyCFunction s, PyCFunction d,
                           const char* doc) {
  Member m;
  m.kind = Member::PROPERTY;
  m.name = name;
  m.def = detail::make_def(name, g, METH_NOARGS, "($self)", nullptr);
  if (s) m.fset = detail::make_def(name, s, METH_O, "($self, value)", nullptr);
  if (d) m.fdel = detail::make_def(name, d, METH_NOARGS, "($self)", nullptr);
  m.doc = doc;
  return push(std::move(m));
}

Class& Class::def_raw(const char* name, FastFn fn, const char* text_sig, const char* doc) {
  Member m;
  m.kind = Member::RAW;
  m.name = name;
  // The function is cast by way of void (*)(void), because its real signature differs from
  // PyCFunction; the two flags tell Python how to call it.
  m.def = detail::make_def(name, (PyCFunction)(void (*)(void))fn, METH_FASTCALL | METH_KEYWORDS,
                           text_sig, doc);
  return push(std::move(m));
}

// The method descriptors check that self is an instance of cls before they call the C function, so
// a body can rely on its type.
py::object Class::build_member(const Member& m, py::handle cls) {
  PyTypeObject* tp = (PyTypeObject*)cls.ptr();
  switch (m.kind) {
    case Member::METHOD:
    case Member::RAW:
      return steal(PyDescr_NewMethod(tp, m.def));
    case Member::CLASSMETHOD:
      return steal(PyDescr_NewClassMethod(tp, m.def));
    case Member::STATIC: {
      // A static method has no self, so null is passed, and the module name is handed over for its
      // __module__.
      py::object f = steal(PyCFunction_NewEx(m.def, nullptr, py::str(module_name_).ptr()));
      return steal(PyStaticMethod_New(f.ptr()));
    }
    case Member::PROPERTY: {
      py::object g = steal(PyDescr_NewMethod(tp, m.def));
      py::object s = m.fset ? steal(PyDescr_NewMethod(tp, m.fset)) : py::object(py::none());
      py::object d = m.fdel ? steal(PyDescr_NewMethod(tp, m.fdel)) : py::object(py::none());
      py::object doc = m.doc ? py::object(py::str(m.doc)) : py::object(py::none());
      py::object prop = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type);
      // property treats None as a missing accessor, which is why absent parts were made None
      // rather than null.
      return prop(g, s, d, doc);
    }
  }
  return py::none();
}

// Builds the class once; later calls return the same object.
py::object Class::create() {
  if (cls_) return cls_;
  if (!qualname_.empty()) ns_["__qualname__"] = py::str(qualname_);
  // The call a class statement makes: metaclass(name, bases, namespace, **kwds).
  py::object cls = steal(PyObject_Call(
      meta_.ptr(), py::make_tuple(py::str(name_), bases_, ns_).ptr(), kwds_.ptr()));
  // Stored before the loop so that members can be built against it; from here on set() and push()
  // act on the class itself.
  cls_ = cls;
  for (const Member& m : members_) {
    py::setattr(cls_, m.name.c_str(), build_member(m, cls_));
  }
  members_.clear();
  return cls_;
}

py::object Class::finish() {
  py::object cls = create();
  if (!py::isinstance<py::str>(module_)) py::setattr(module_, name_.c_str(), cls);
  return cls;
}

// Works before or after the outer class is created, because set() handles both.
py::object Class::finish_nested(Class& outer) {
  py::object cls = create();
  outer.set(name_.c_str(), cls);
  return cls;
}

// Writes the C slot and adds no __dunder__ entry to the class. Setting the matching dunder on the
// class afterwards makes Python compute the slot again, so call this last. Subclasses that exist
// already keep the slot they inherited.
void set_slot(py::handle cls, int slot, void* fn) {
  auto* tp = (PyTypeObject*)cls.ptr();
  // Static types are shared by the whole process and must not be altered.
  if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) throw std::runtime_error("set_slot: not a heap type");
  switch (slot) {
    case Py_tp_descr_get: tp->tp_descr_get = (descrgetfunc)fn; break;
    case Py_tp_descr_set: tp->tp_descr_set = (descrsetfunc)fn; break;
    case Py_tp_call: tp->tp_call = (ternaryfunc)fn; break;
    case Py_tp_hash: tp->tp_hash = (hashfunc)fn; break;
    case Py_tp_iter: tp->tp_iter = (getiterfunc)fn; break;
    case Py_tp_iternext: tp->tp_iternext = (iternextfunc)fn; break;
    case Py_tp_richcompare: tp->tp_richcompare = (richcmpfunc)fn; break;
    case Py_tp_getattro: tp->tp_getattro = (getattrofunc)fn; break;
    case Py_tp_setattro: tp->tp_setattro = (setattrofunc)fn; break;
    case Py_tp_repr: tp->tp_repr = (reprfunc)fn; break;
    case Py_tp_str: tp->tp_str = (reprfunc)fn; break;
    // In a heap type the mapping, sequence and number tables are part of the type object, so these
    // pointers are not null.
    case Py_mp_subscript: tp->tp_as_mapping->mp_subscript = (binaryfunc)fn; break;
    case Py_mp_ass_subscript: tp->tp_as_mapping->mp_ass_subscript = (objobjargproc)fn; break;
    case Py_mp_length: tp->tp_as_mapping->mp_length = (lenfunc)fn; break;
    case Py_sq_contains: tp->tp_as_sequence->sq_contains = (objobjproc)fn; break;
    case Py_sq_length: tp->tp_as_sequence->sq_length = (lenfunc)fn; break;
    case Py_sq_item: tp->tp_as_sequence->sq_item = (ssizeargfunc)fn; break;
    case Py_nb_bool: tp->tp_as_number->nb_bool = (inquiry)fn; break;
    default: throw std::runtime_error("set_slot: unsupported slot");
  }
  // Drops the attribute caches that still describe the type as it was.
  PyType_Modified(tp);
}

// ---------------------------------------------------------------- globals

Global::Global(py::handle module, const char* name) { bind(module, name); }

void Global::bind(py::handle module, const char* name) {
  dict_ = PyModule_GetDict(module.ptr());  // borrowed; modules outlive us
  Py_XINCREF(dict_);
  name_ = intern(name);
}

// Looks in the module first and then in the builtins, as Python does for a global name. The result
// is borrowed from the dictionary: take a reference before running code that could rebind the
// name.
py::handle Global::get() const {
  PyObject* v = PyDict_GetItemWithError(dict_, name_);
  if (v) return v;
  // Null without an error means "not there"; with an error, the look-up itself failed.
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* b = PyEval_GetBuiltins();
  if (b) {
    v = PyDict_GetItemWithError(b, name_);
    if (v) return v;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
  throw py::error_already_set();
}

// Only AttributeError counts as missing; other errors from a property or __getattr__ pass through.
// An attribute that is None looks the same as a missing one; attr_or_null keeps them apart.
py::object attr_or_none(py::handle o, const char* name) {
  if (PyObject* v = PyObject_GetAttrString(o.ptr(), name)) return steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// Returns a new reference, meant to be made once and reused. The names must stand in the order of
// the values they go with.
PyObject* kwnames(std::initializer_list<const char*> names) {
  PyObject* t = check(PyTuple_New((Py_ssize_t)names.size()));
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = intern(n);
    // PyTuple_SET_ITEM steals a reference, and intern() lends one.
    Py_INCREF(s);
    PyTuple_SET_ITEM(t, i++, s);
  }
  return t;
}

namespace {
// The argument vector of a vectorcall with one free slot in front (for
// PY_VECTORCALL_ARGUMENTS_OFFSET): on the stack for short calls.
struct CallStack {
  PyObject* small[10];
  std::vector<PyObject*> big;
  // `v` may point into the object itself, so a copy would still refer to the original's storage.
  PyObject** v = small;
  // Counting starts at 1 because slot 0 is the free one.
  size_t n = 1;
  explicit CallStack(size_t count) {
    // Nine arguments plus the free slot fill the small array; ten need the vector. push() does not
    // check, so `count` must cover all pushes.
    if (count + 1 > sizeof small / sizeof small[0]) {
      big.resize(count + 1);
      v = big.data();
    }
  }
  void push(PyObject* p) { v[n++] = p; }
};

size_t keyword_count(std::initializer_list<py::handle> args, PyObject* kwnames, size_t extra) {
  size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
  // Without this test the unsigned subtraction in the callers would wrap to a huge positional
  // count.
  if (nkw > args.size() + extra) raise(PyExc_SystemError, "call: more keyword names than arguments");
  return nkw;
}
}  // namespace

// The last values belong to kwnames: with args {a, b, c} and kwnames ("x",), st.n is 4 and npos is
// 2, so c is passed as x. The flag lets the callee overwrite the slot in front for a while, for
// example to put self there without copying.
py::object call(py::handle f, std::initializer_list<py::handle> args, PyObject* kwnames) {
  size_t nkw = keyword_count(args, kwnames, 0);
  CallStack st(args.size());
  for (py::handle h : args) st.push(h.ptr());
  size_t npos = st.n - 1 - nkw;
  return steal(PyObject_Vectorcall(f.ptr(), st.v + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The object is the first positional argument and counts in npos: one plain argument and no
// keywords give 2. This form can call a method without creating a bound method object.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                       PyObject* kwnames) {
  size_t nkw = keyword_count(args, kwnames, 0);
  CallStack st(args.size() + 1);
  st.push(obj.ptr());
  for (py::handle h : args) st.push(h.ptr());
  size_t npos = st.n - 1 - nkw;
  return steal(PyObject_VectorcallMethod(name, st.v + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// As hasattr does, this runs the getter and drops its value; an error other than AttributeError is
// thrown.
bool has_attr(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), intern(name));
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::object attr_or_null(py::handle o, PyObject* name) {
  if (PyObject* v = PyObject_GetAttr(o.ptr(), name)) return steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

py::object attr_or_none(py::handle o, PyObject* name) {
  py::object v = attr_or_null(o, name);
  return v ? v : py::none();
}

}  // namespace oc

namespace oc {

// ---------------------------------------------------------------- signatures

py::object signature_of(const char* params, NamedDefaults named) {
  // The name in angle brackets appears just in error texts, for example for too many parameters.
  Params p("<signature>", params, named, nullptr);
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  // Indexed by the parameter's kind, so the order must follow that enumeration.
  static const char* const kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                      "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
  py::list ps;
  for (const Param& q : p.ps) {
    py::object kind = P.attr(kinds[q.kind]);
    if (q.dflt) {
      ps.append(P(q.name, kind, py::arg("default") = borrow(q.dflt)));
    } else {
      ps.append(P(q.name, kind));
    }
  }
  // *args / **kwargs sit outside ps; no signed callable needs them yet
  if (p.var_pos >= 0 || p.var_kw >= 0) throw std::logic_error("signature_of: no *args or **kwargs");
  return inspect.attr("Signature")(ps);
}

namespace {

// A bound class method with a signature: calls go straight to the bound
// builtin method.
struct SignedBound {
  PyObject_HEAD
  PyObject* func;
  PyObject* sig;
  // The interpreter reads this pointer from the instance, at the offset announced by
  // __vectorcalloffset__, so it must be set in each new object.
  vectorcallfunc vectorcall;
};

// The class attribute: binds like the class method it holds.
struct SignedClassMethod {
  PyObject_HEAD
  PyObject* descr;
  PyObject* sig;
};

// Made on first use by init_signed_types and kept for the life of the process.
PyTypeObject* g_signed_bound = nullptr;
PyTypeObject* g_signed_cm = nullptr;

PyObject* bound_vectorcall(PyObject* o, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // nargsf is passed on with its offset flag, so the inner callable may still use the free slot in
  // front of the arguments.
  return PyObject_Vectorcall(((SignedBound*)o)->func, args, nargsf, kwnames);
}
PyObject* bound_signature(PyObject* o, void*) { return Py_NewRef(((SignedBound*)o)->sig); }
// The getset table hands over the attribute's name through its closure pointer, so one function
// serves several attributes.
PyObject* bound_forward(PyObject* o, void* name) {
  return PyObject_GetAttrString(((SignedBound*)o)->func, (const char*)name);
}
PyObject* bound_repr(PyObject* o) { return PyObject_Repr(((SignedBound*)o)->func); }
int bound_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((SignedBound*)o)->func);
  Py_VISIT(((SignedBound*)o)->sig);
  // An instance of a heap type owns a reference to its type; the collector has to see it to find
  // cycles through the type.
  Py_VISIT(Py_TYPE(o));
  return 0;
}
// Serves both the collector and deallocation, through gc_dealloc. Py_CLEAR nulls the field before
// dropping the reference, so a second run does nothing.
int bound_clear(PyObject* o) {
  Py_CLEAR(((SignedBound*)o)->func);
  Py_CLEAR(((SignedBound*)o)->sig);
  return 0;
}
// Access through the class gives no obj and a type; access through an instance may come without a
// type, which is then taken from it. Each access makes a new wrapper that shares the signature.
PyObject* cm_get(PyObject* o, PyObject* obj, PyObject* type) {
  auto* cm = (SignedClassMethod*)o;
  if (!type) type = (PyObject*)Py_TYPE(obj);
  descrgetfunc get = Py_TYPE(cm->descr)->tp_descr_get;
  // A held object without __get__ is used unbound, as Python does with such attributes.
  PyObject* bound = get ? get(cm->descr, obj, type) : Py_NewRef(cm->descr);
  if (!bound) return nullptr;
  // The memory comes zeroed, so a collection that sees the object before its fields are set finds
  // nulls, which Py_VISIT skips.
  auto* b = (SignedBound*)PyType_GenericAlloc(g_signed_bound, 0);
  if (!b) {
    Py_DECREF(bound);
    return nullptr;
  }
  // Ownership of `bound` moves into the wrapper.
  b->func = bound;
  b->sig = Py_NewRef(cm->sig);
  b->vectorcall = bound_vectorcall;
  return (PyObject*)b;
}
PyObject* cm_forward(PyObject* o, void* name) {
  return PyObject_GetAttrString(((SignedClassMethod*)o)->descr, (const char*)name);
}
int cm_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((SignedClassMethod*)o)->descr);
  Py_VISIT(((SignedClassMethod*)o)->sig);
  Py_VISIT(Py_TYPE(o));
  return 0;
}
int cm_clear(PyObject* o) {
  Py_CLEAR(((SignedClassMethod*)o)->descr);
  Py_CLEAR(((SignedClassMethod*)o)->sig);
  return 0;
}
void init_signed_types() {
  // Tests the type that is assigned last, so a failure between the two creations makes the next
  // call start again.
  if (g_signed_cm) return;
  // These tables are static because the descriptors of the new types keep pointers into them.
  static PyGetSetDef bound_getset[] = {
      {"__signature__", bound_signature, nullptr, nullptr, nullptr},
      {"__name__", bound_forward, nullptr, nullptr, (void*)"__name__"},
      {"__qualname__", bound_forward, nullptr, nullptr, (void*)"__qualname__"},
      {"__doc__", bound_forward, nullptr, nullptr, (void*)"__doc__"},
      {"__self__", bound_forward, nullptr, nullptr, (void*)"__self__"},
      {"__module__", bound_forward, nullptr, nullptr, (void*)"__module__"},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef bound_members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(SignedBound, vectorcall), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  // The ordinary call slot goes through the vectorcall pointer, so both ways of calling end in
  // bound_vectorcall.
  static PyType_Slot bound_slots[] = {{Py_tp_call, (void*)PyVectorcall_Call},
                                      {Py_tp_repr, (void*)bound_repr},
                                      {Py_tp_getset, bound_getset},
                                      {Py_tp_members, bound_members},
                                      {Py_tp_traverse, (void*)bound_traverse},
                                      {Py_tp_clear, (void*)bound_clear},
                                      {Py_tp_dealloc, (void*)oc::gc_dealloc<bound_clear>},
                                      {0, nullptr}};
  static PyType_Spec bound_spec = {"orvane._signed_bound_method", sizeof(SignedBound), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                       Py_TPFLAGS_HAVE_VECTORCALL,
                                   bound_slots};
  static PyGetSetDef cm_getset[] = {
      {"__name__", cm_forward, nullptr, nullptr, (void*)"__name__"},
      {"__qualname__", cm_forward, nullptr, nullptr, (void*)"__qualname__"},
      {"__doc__", cm_forward, nullptr, nullptr, (void*)"__doc__"},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyType_Slot cm_slots[] = {{Py_tp_descr_get, (void*)cm_get},
                                   {Py_tp_getset, cm_getset},
                                   {Py_tp_traverse, (void*)cm_traverse},
                                   {Py_tp_clear, (void*)cm_clear},
                                   {Py_tp_dealloc, (void*)oc::gc_dealloc<cm_clear>},
                                   {0, nullptr}};
  static PyType_Spec cm_spec = {"orvane._signed_classmethod", sizeof(SignedClassMethod), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, cm_slots};
  g_signed_bound = (PyTypeObject*)check(PyType_FromSpec(&bound_spec));
  g_signed_cm = (PyTypeObject*)check(PyType_FromSpec(&cm_spec));
}

}  // namespace

void sign_classmethod(py::handle cls, const char* name, const char* params, NamedDefaults named) {
  init_signed_types();
  py::object sig = signature_of(params, named);
  // Read from the class's own dictionary: getattr would bind the class method and lose the
  // descriptor. The name must be defined on cls itself, not inherited.
  py::object dict = steal(PyObject_GetAttrString(cls.ptr(), "__dict__"));
  py::object descr = steal(PyObject_GetItem(dict.ptr(), intern(name)));
  auto* cm = (SignedClassMethod*)PyType_GenericAlloc(g_signed_cm, 0);
  if (!cm) throw py::error_already_set();
  // Both references move into cm, and `holder` then frees them with it if setting the attribute
  // fails.
  cm->descr = descr.release().ptr();
  cm->sig = sig.release().ptr();
  py::object holder = steal((PyObject*)cm);
  check(PyObject_SetAttrString(cls.ptr(), name, holder.ptr()));
}

// ---------------------------------------------------------------- files

namespace {

// The error number is passed in because calls made since the failure may have changed errno.
// OSError picks its subclass from it, so ENOENT raises FileNotFoundError.
[[noreturn]] void raise_os_error(int err, const std::string& filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
  throw py::error_already_set();
}

}  // namespace

// The temporary file lies in the target's directory, so a rename onto the target stays within one
// file system. "logs/a.txt" gives a name like "logs/.a.txt.1f2e3d4c.tmp". Returns -1 with errno
// set on failure, `tmp` being the last name tried. It uses no Python API and can run without the
// GIL.
int open_temp_beside(const std::string& target, std::string& tmp) {
  std::string::size_type slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    tmp = dir + "." + base + suffix;
    // O_EXCL makes the call fail when the name exists, so no other file is opened by chance. The
    // umask reduces mode 0666.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A name in use leads to another attempt, up to 100; other errors would recur, so they end the
    // loop.
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

void append(py::handle seq, py::handle item) {
  if (PyList_Check(seq.ptr())) {
    check(PyList_Append(seq.ptr(), item.ptr()));
    return;
  }
  steal(PyObject_CallMethodOneArg(seq.ptr(), OC_STR("append"), item.ptr()));
}

namespace {
// a builtin kind whose == is the equality its hash agrees with, running no Python code
bool member_scalar(PyObject* o) {
  // Compares exact types, since a subclass could bring its own __eq__ or __hash__.
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
         o == Py_None;
}
}  // namespace

void Members::build() {
  set_ = py::object();
  // The tuple holds references to the items, so none of their addresses can be reused while
  // changed() compares pointers.
  items_ = steal(PySequence_Tuple(seq_.ptr()));  // an exact list or tuple: no Python code
  Py_ssize_t n = PyTuple_GET_SIZE(items_.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!member_scalar(PyTuple_GET_ITEM(items_.ptr(), i))) {
      // One item of another kind settles it: set_ stays null and has() scans from now on.
      mixed_ = true;
      return;
    }
  }
  set_ = steal(PySet_New(items_.ptr()));
}

bool Members::changed() const {
  PyObject* s = seq_.ptr();
  if (!PyList_CheckExact(s)) return false;  // a tuple
  // the items held keep their addresses: equal pointers are the same items
  Py_ssize_t n = PyList_GET_SIZE(s);
  // An item replaced by an equal one at another address counts as a change, which costs a rebuild
  // but no wrong answer.
  return n != PyTuple_GET_SIZE(items_.ptr()) ||
         (n && std::memcmp(&PyList_GET_ITEM(s, 0), &PyTuple_GET_ITEM(items_.ptr(), 0),
                           (size_t)n * sizeof(PyObject*)) != 0);
}

// With 16 items or more the first four suitable probes scan and the fifth builds the set; shorter
// sequences keep scanning. Membership then costs one hash look-up.
bool Members::has(py::handle x) {
  PyObject* s = seq_.ptr();
  bool exact = PyList_CheckExact(s) || PyTuple_CheckExact(s);
  // a set pays once a longer scan has been asked for a few times
  if (exact && !mixed_ && member_scalar(x.ptr()) &&
      (items_ || (Py_SIZE(s) >= 16 && ++probes_ > 4))) {
    // Signal handlers may run Python code that edits the list, so the copy is compared with it
    // before use.
    if (poll_signals()) stale_ = true;
    if (!items_ || (stale_ && changed())) build();
    stale_ = false;
    // No set means build() found a mixed sequence; the scan below answers then.
    if (set_) return check(PySet_Contains(set_.ptr(), x.ptr())) != 0;
  }
  stale_ = true;  // the test may run Python code
  return contains(seq_, x);
}

bool contains(py::handle seq, py::handle x) {
  PyObject* s = seq.ptr();
  // A scan of a list or tuple is charged by its length, so long scans bring the next signal check
  // nearer.
  poll_signals(PyList_CheckExact(s) || PyTuple_CheckExact(s) ? 1 + Py_SIZE(s) : 1);
  return check(PySequence_Contains(s, x.ptr())) != 0;
}

// Writes a temporary file, flushes it and renames it over the target, so a reader finds the old
// content or the new, not a part. A failure before the rename leaves the target as it was.
void write_file_whole(py::handle path, py::handle data, const char* encoding) {
  PyObject* raw = nullptr;
  // Accepts str, bytes and path-like objects and yields the path as bytes in the file system
  // encoding.
  if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
  py::object fs = steal(raw);
  std::string target(PyBytes_AS_STRING(fs.ptr()), PyBytes_GET_SIZE(fs.ptr()));
  if (target.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");

  py::object bytes;
  if (PyBytes_Check(data.ptr())) {
    bytes = borrow(data.ptr());
  } else if (PyUnicode_Check(data.ptr())) {
    // Encoded before a file is opened, so text the encoding cannot express fails without a trace
    // on disk.
    bytes = steal(PyUnicode_AsEncodedString(data.ptr(), encoding, "strict"));
  } else {
    PyErr_Format(PyExc_TypeError, "data must be str or bytes, not %.200s",
                 Py_TYPE(data.ptr())->tp_name);
    throw py::error_already_set();
  }
  // bytes is owned here and immutable: its buffer stays valid without the GIL
  const char* buf = PyBytes_AS_STRING(bytes.ptr());
  Py_ssize_t len = PyBytes_GET_SIZE(bytes.ptr());

  std::string::size_type slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  int err = 0;
  bool in_dir_error = false;
  std::string tmp;
  Py_BEGIN_ALLOW_THREADS
  struct stat st;
  // The permissions of an existing regular file are carried over to its replacement; a new file
  // keeps what the umask gave it.
  bool keep_mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  int fd = open_temp_beside(target, tmp);
  if (fd < 0) {
    // No Python error can be set without the GIL, so the number is saved and raised after it is
    // taken again.
    err = errno;
    in_dir_error = true;
  } else {
    const char* p = buf;
    Py_ssize_t left = len;
    // write() may take fewer bytes than asked: of 10000 bytes a first call might take 4096, and
    // the next goes on with 5904.
    while (left > 0 && !err) {
      ssize_t n = ::write(fd, p, static_cast<size_t>(left));
      if (n < 0) {
        // EINTR means a signal came before anything was written; the same bytes are tried again.
        if (errno != EINTR) err = errno;
      } else {
        p += n;
        left -= n;
      }
    }
    if (!err && keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    if (!err && ::fsync(fd) != 0) err = errno;
    // Some file systems report a failed write at close, so its result counts, but an earlier error
    // is the one kept.
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
  }
  Py_END_ALLOW_THREADS
  if (err) raise_os_error(err, in_dir_error ? tmp : target);
}

// ---------------------------------------------------------------- with

void with_block(py::handle mgr, const std::function<void(py::handle entered)>& body) {
  // Both methods are fetched before __enter__ runs, so an object without __exit__ fails before it
  // is entered.
  py::object enter = steal(PyObject_GetAttr(mgr.ptr(), OC_STR("__enter__")));
  py::object exit_ = steal(PyObject_GetAttr(mgr.ptr(), OC_STR("__exit__")));
  py::object entered = steal(PyObject_CallNoArgs(enter.ptr()));
  bool failed = false;
  try {
    body(entered);
  } catch (...) {
    failed = true;
    // Turns a C++ exception into a Python error as well, so __exit__ sees every failure of the
    // body as a Python exception.
    translate_current_exception();
  }
  if (!failed) {
    PyObject* none3[3] = {Py_None, Py_None, Py_None};
    // After success the result of __exit__ is dropped, since there is nothing to suppress.
    steal(PyObject_Vectorcall(exit_.ptr(), none3, 3, nullptr));
    return;
  }
  // Picks up the error that translate_current_exception has just set and clears it, so __exit__ is
  // called without a pending error.
  py::error_already_set e;
  py::object exc = caught(e);
  py::object kind = borrow((PyObject*)Py_TYPE(exc.ptr()));
  py::object tb = steal(PyException_GetTraceback(exc.ptr()) ?: Py_NewRef(Py_None));
  PyObject* handled = PyErr_GetHandledException();
  // Makes exc the handled exception for the call, so sys.exc_info() inside __exit__ shows it and
  // an error raised there gets it as context. The previous one is put back before the result is
  // looked at.
  PyErr_SetHandledException(exc.ptr());
  PyObject* r = PyObject_CallFunctionObjArgs(exit_.ptr(), kind.ptr(), exc.ptr(), tb.ptr(), nullptr);
  PyErr_SetHandledException(handled);
  Py_XDECREF(handled);
  // An error raised by __exit__ replaces the one from the body.
  if (!r) throw py::error_already_set();
  int suppress = PyObject_IsTrue(r);
  Py_DECREF(r);
  check(suppress);
  // A true result swallows the body's error; otherwise it goes on to the caller with its
  // traceback.
  if (!suppress) reraise(e);
}

}  // namespace oc
