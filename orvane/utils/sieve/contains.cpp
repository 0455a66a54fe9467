// orvane.utils.sieve: the value filter (contains, its level widening and negation) and its overridable steps.
#include "context.hpp"

namespace sv {

// ------------------------------------------------------------ value filter

py::object sieve_escape(py::handle, oc::Args& a) {
  py::object text = oc::borrow(a.raw(0));
  each(a.raw(1), [&](PyObject* piece) {
    py::object replace;
    try {
      replace = oc::getattr(text.ptr(), OC_STR("replace"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      py::object exc = oc::make_exc(
          py::handle(PyExc_AttributeError),
          fmt1("Special characters cannot be skipped when the input is not a string. {}",
               oc::caught(e).ptr()));
      oc::raise_in_context(exc, oc::caught(e));
    }
    py::object with = fmt1("\\{}", piece);
    text = oc::call(replace.ptr(), {piece, with.ptr()});
    // a pass over the whole text
    oc::poll_signals(PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) / 8 : 0);
  });
  return text;
}

py::object escaped(py::handle self, PyObject* value, PyObject* chars) {
  if (!oc::truth(chars)) return oc::borrow(value);
  return oc::call(oc::getattr(self.ptr(), OC_STR("_escape_special_chars")).ptr(), {value, chars});
}

// entries of `set` by the list's own membership test, fast when hashable
struct Seen {
  py::object set = oc::steal(PySet_New(nullptr));
  PyObject* list;
  explicit Seen(PyObject* l) : list(l) {}
  bool has(PyObject* e) {
    int r = PySet_Contains(set.ptr(), e);
    if (r >= 0) return r == 1;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return oc::check(PySequence_Contains(list, e)) != 0;
  }
  void add(PyObject* e) {
    if (PySet_Add(set.ptr(), e) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
};

// Candidates of the level widening by the text elements of their full
// paths, so a text level key finds its entries without testing them all.
// Objects of other kinds that could claim equality with a text are tested.
struct TextIndex {
  // open addressing on the texts' own hashes: most elements are no wanted
  // text and leave after one probe
  struct Slot {
    Py_hash_t hash;
    PyObject* text;  // borrowed from the level keys; null: empty
    size_t list;
  };
  std::vector<Slot> table;
  size_t mask = 0;
  std::vector<std::vector<Py_ssize_t>> where;  // per wanted text: candidate positions, ascending
  std::vector<Py_ssize_t> odd;
  bool plain_data = true;  // every candidate an entry of plain data

  static Py_hash_t hash_of(PyObject* text) { return text_hash(text); }

  // the slot list of an equal wanted text, or -1
  long find(PyObject* x, Py_hash_t h) const {
    for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
      const Slot& s = table[i];
      if (!s.text) return -1;
      if (s.hash == h && (s.text == x || Markers::text_eq(s.text, x))) return (long)s.list;
    }
  }

  void want(const std::vector<py::object>& wanted) {
    size_t size = 8;
    while (size < 2 * wanted.size()) size *= 2;
    table.assign(size, Slot{0, nullptr, 0});
    mask = size - 1;
    for (auto& w : wanted) {
      oc::poll_signals();
      PyObject* t = w.ptr();
      if (!PyUnicode_CheckExact(t)) continue;
      Py_hash_t h = hash_of(t);
      if (find(t, h) >= 0) continue;
      size_t i = (size_t)h & mask;
      while (table[i].text) i = (i + 1) & mask;
      table[i] = Slot{h, t, where.size()};
      where.emplace_back();
    }
  }

  TextIndex(const Markers& mk, const std::vector<Entry>& cands,
            const std::vector<py::object>& wanted) {
    want(wanted);
    oc::poll_signals((long)cands.size());  // one pass over the candidates
    for (size_t i = 0; i < cands.size(); ++i) {
      FullPath fp(cands[i]);
      bool other = false;
      for (Py_ssize_t j = 0; j < fp.n; ++j) {
        PyObject* x = fp[j];
        Markers::Kind k = Markers::kind(x);
        if (k == Markers::TEXT) {
          long hit = find(x, hash_of(x));
          if (hit < 0) continue;
          auto& at = where[hit];
          if (at.empty() || at.back() != (Py_ssize_t)i) at.push_back(i);
        } else if (k == Markers::OTHER && (!mk.plain || Py_TYPE(x) != mk.plain)) {
          other = true;
        }
        if (plain_data && k != Markers::TEXT) plain_data = PlainSeen::plain(mk, x);
      }
      if (other) odd.push_back(i);
      if (plain_data) plain_data = PlainSeen::entry_shape(cands[i]);
    }
  }
  // ascending positions of the candidates whose full path holds `key`
  std::vector<Py_ssize_t> holding(Ctx& c, PyObject* key, const std::vector<Entry>& cands) {
    std::vector<Py_ssize_t> out;
    long hit = find(key, hash_of(key));
    if (hit >= 0) out = where[hit];
    size_t indexed = out.size();
    for (Py_ssize_t i : odd) {
      oc::poll_signals();
      if (std::binary_search(out.begin(), out.begin() + indexed, i)) continue;
      if (c.member(key, FullPath(cands[i]))) out.push_back(i);
    }
    std::inplace_merge(out.begin(), out.begin() + indexed, out.end());
    return out;
  }
};

// contains(level=n): every candidate holding the level key of a matched
// entry, each taken once, grouped by matched entry.
struct Widening {
  Ctx& c;
  PyObject *keep, *regex;
  bool bkeep;
  Result res;
  py::object res_paths = oc::getattr(res.obj.ptr(), OC_STR("paths"));
  Seen seen{res_paths.ptr()};
  std::vector<py::object> matched;
  Kept<py::object> kept_cands;
  Kept<Entry> kept_entries;
  std::vector<py::object>& cands = kept_cands.v;
  std::vector<Entry>& cand_entries = kept_entries.v;
  py::object sl;

  Widening(Ctx& ctx, PyObject* first, PyObject* level, PyObject* k, PyObject* rx)
      : c(ctx), keep(k), regex(rx) {
    bkeep = oc::truth(k);
    matched = snapshot(oc::getattr(first, OC_STR("paths")).ptr());
    if (bkeep) {
      c.each_entry([&](PyObject* x) { cands.push_back(oc::borrow(x)); });
    } else {
      cands = matched;
    }
    cand_entries.reserve(cands.size());
    for (auto& x : cands) cand_entries.emplace_back(x.ptr());
    sl = oc::steal(PySlice_New(nullptr, level, nullptr));
  }

  // path[:level][-1], or path[-1] when that prefix is empty
  py::object level_key(PyObject* m) {
    Entry e(m);
    py::object prefix = oc::steal(PyObject_GetItem(e.path, sl.ptr()));
    Py_ssize_t n = PyObject_Length(prefix.ptr());
    if (n < 0) throw py::error_already_set();
    return n ? oc::steal(PySequence_GetItem(prefix.ptr(), n - 1)) : oc::steal(PySequence_GetItem(e.path, -1));
  }

  void take(PyObject* cand) {
    if (seen.has(cand)) return;
    res.add(cand);
    seen.add(cand);
  }

  // Plain data everywhere: taken entries kept in the table, their hashes
  // made when first taken.
  bool use_plain = false;
  Kept<Py_hash_t> kept_hashes;
  Kept<char> kept_hashed;
  std::vector<Py_hash_t>& plain_hashes = kept_hashes.v;
  std::vector<char>& hashed = kept_hashed.v;
  PlainSeen plain_seen;
  void choose_dedup(const TextIndex& index) {
    use_plain = index.plain_data && PlainSeen::markers_usable(c.mk);
    if (!use_plain) return;
    plain_hashes.assign(cands.size(), 0);
    hashed.assign(cands.size(), 0);
  }
  void take_at(size_t i) {
    if (!use_plain) return take(cands[i].ptr());
    if (!hashed[i]) {
      plain_hashes[i] = PlainSeen::hash(cand_entries[i]);
      hashed[i] = 1;
    }
    PyObject* cand = cands[i].ptr();
    if (plain_seen.has(cand, plain_hashes[i])) return;
    res.add(cand);
    plain_seen.add(cand, plain_hashes[i]);
  }

  // each candidate the filter's own test keeps for `key`
  void take_tested(PyObject* key, Pattern& pat) {
    for (size_t i = 0; i < cands.size(); ++i) {
      oc::poll_signals();
      if (c.contains(key, cand_entries[i], keep, regex, nullptr, pat)) take_at(i);
    }
  }

  // the candidates holding (or, negated, not holding) a text key, by index
  void take_indexed(TextIndex& index, PyObject* key) {
    std::vector<Py_ssize_t> hold = index.holding(c, key, cand_entries);
    if (bkeep) {
      oc::poll_signals((long)hold.size());  // one pass over them
      for (Py_ssize_t i : hold) take_at(i);
      return;
    }
    size_t h = 0;
    oc::poll_signals((long)cands.size());  // one pass over the candidates
    for (size_t i = 0; i < cands.size(); ++i) {
      if (h < hold.size() && hold[h] == (Py_ssize_t)i) {
        ++h;
      } else {
        take_at(i);
      }
    }
  }

  // The native test has no side effects: all level keys first, then one
  // index of the candidates by the text keys among them.
  void by_index() {
    std::vector<py::object> keys;
    for (auto& m : matched) {
      oc::poll_signals();
      keys.push_back(level_key(m.ptr()));
    }
    TextIndex index(c.mk, cand_entries, keys);
    choose_dedup(index);
    py::object done = oc::steal(PySet_New(nullptr));
    Pattern none;
    for (auto& key : keys) {
      oc::poll_signals();
      if (PyUnicode_CheckExact(key.ptr())) {
        // a text key met before pulls in nothing new
        if (oc::check(PySet_Contains(done.ptr(), key.ptr()))) continue;
        oc::check(PySet_Add(done.ptr(), key.ptr()));
        take_indexed(index, key.ptr());
        continue;
      }
      none.reset(key.ptr(), false);
      take_tested(key.ptr(), none);
    }
  }

  // One matched entry at a time, its level key tested on every candidate.
  void by_test() {
    for (auto& m : matched) {
      oc::poll_signals();
      py::object key = level_key(m.ptr());
      Pattern kpat;
      kpat.reset(key.ptr(), false);
      take_tested(key.ptr(), kpat);
    }
  }

  py::object run() {
    if (c.nat(M_CONTAINS) && !oc::truth(regex) && matched.size() > 4) {
      by_index();
    } else {
      by_test();
    }
    return res.obj;
  }
};

// The first pass for a text by the module's own membership test, over a
// list read in place: an entry of plain data (a pair whose path is an exact
// tuple) is tested without running outside code, its leading path elements
// skipped where they are the objects already found unequal in the path
// before; any other entry, and any step that could run outside code, goes
// to `test` with the entry held.
template <class Test>
void member_texts(Ctx& c, PyObject* seq, PyObject* text, bool want_in, Result& first,
                  int& member_only, Test& test) {
  TextScan texts(text, c.mk.plain);
  bool direct = first.direct;
  // a stretch at a time, polled between them; within one only `test` runs
  // outside code, which may shorten the list
  for (Py_ssize_t i = 0, start = 0; i < PyList_GET_SIZE(seq); texts.poll(i - start), start = i) {
    for (Py_ssize_t stop = std::min(PyList_GET_SIZE(seq), i + TextScan::kStretch); i < stop; ++i) {
      PyObject* item = PyList_GET_ITEM(seq, i);
      if (member_only == 1 && PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 &&
          PyTuple_CheckExact(PyTuple_GET_ITEM(item, 0))) {
        PyObject* path = PyTuple_GET_ITEM(item, 0);
        Py_ssize_t at = texts.find(path);
        if (at != TextScan::kNotPlain) {
          PyObject* v = PyTuple_GET_ITEM(item, 1);
          int in = at < PyTuple_GET_SIZE(path) || v == text ? 1 : c.mk.quick(v, text);
          if (in >= 0) {
            if ((in == 1) != want_in) continue;
            if (direct && (PyObject*)Py_TYPE(item) == g_entry_type) {
              oc::check(PyList_Append(first.paths.ptr(), item));
              continue;
            }
          }
        }
      }
      texts.forget();
      py::object held = oc::borrow(item);
      test(item);
      stop = std::min(stop, PyList_GET_SIZE(seq));
    }
  }
}

py::object sieve_contains(py::handle self, oc::Args& a) {
  py::object value = escaped(self, a.raw(0), a.raw(4));
  PyObject *regex = a.raw(1), *keep = a.raw(2), *level = a.raw(3), *icase = a.raw(5);
  Ctx c(self.ptr());
  Result first;
  Pattern pat;
  pat.reset(value.ptr(), oc::truth(icase));
  // the module's own membership test with flags whose truth asks nothing,
  // known at the first entry
  int member_only = (keep == Py_True || keep == Py_False) && regex == Py_False &&
                    !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()) ? -1 : 0;
  auto test = [&](PyObject* item) {
    Entry e(item);
    if (member_only < 0) member_only = c.nat(M_CONTAINS);
    if (member_only) {
      bool in = index_of(c.mk, e.path, value.ptr()) >= 0 || c.mk.eq(e.value, value.ptr());
      if (in == (keep == Py_True)) first.add(item);
      return;
    }
    if (c.contains(value.ptr(), e, keep, regex, icase, pat)) first.add(item);
  };
  if (member_only < 0 && PyUnicode_CheckExact(value.ptr()) && c.nat(M_ITER)) {
    // for x in self, as the entry list's own walk
    py::object seq = c.paths();
    if (in_place(seq.ptr())) {
      member_texts(c, seq.ptr(), value.ptr(), keep == Py_True, first, member_only, test);
    } else {
      each(seq.ptr(), test);
    }
  } else {
    c.each_entry(test);
  }
  if (!oc::truth(level)) return first.obj;
  return Widening(c, first.obj.ptr(), level, keep, regex).run();
}

// self.<name>(*args, _contains=False, **kwargs)
py::object call_negated(py::handle self, const char* name, oc::Args& a) {
  py::object f = oc::getattr(self.ptr(), name);
  py::object kw = oc::steal(PyDict_New());
  oc::check(PyDict_SetItem(kw.ptr(), oc::intern("_contains"), Py_False));
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(a.varkw().ptr(), &pos, &k, &v)) {
    if (PyDict_Contains(kw.ptr(), k))
      oc::raise(PyExc_TypeError, py::str(oc::getattr(f.ptr(), OC_STR("__qualname__"))).cast<std::string>() +
                                     "() got multiple values for keyword argument '" +
                                     py::str(k).cast<std::string>() + "'");
    oc::check(PyDict_SetItem(kw.ptr(), k, v));
    oc::poll_signals();  // k and v are not used past it
  }
  return oc::steal(PyObject_Call(f.ptr(), a.varargs().ptr(), kw.ptr()));
}

py::object sieve_not_contains(py::handle self, oc::Args& a) {
  return call_negated(self, "contains", a);
}

py::object sieve__contains(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(1));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(4)));
  return c.contains_one(a.raw(0), e, a.raw(2), a.raw(3), a.raw(4), pat);
}

py::object sieve_regex(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  FullPath fp(oc::borrow(a.raw(1)));
  Pattern pat;
  pat.reset(a.raw(0), oc::truth(a.raw(3)));
  return pybool(c.regex_test(pat, fp, oc::truth(a.raw(2))));
}

py::object sieve_list(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(1));
  FullPath fp(oc::borrow(a.raw(2)));
  PyObject* keys = a.raw(5) == Py_None ? nullptr : a.raw(5);
  return pybool(c.list_test(a.raw(0), e.item, e.path, fp, oc::truth(a.raw(3)), oc::truth(a.raw(4)),
                            nullptr, keys));
}

py::object sieve_subdict(py::handle self, oc::Args& a) {
  Ctx c(self.ptr());
  Entry e(a.raw(0));
  py::object end = oc::steal(PyNumber_Add(a.raw(1), pyint(1).ptr()));
  py::object sl = oc::steal(PySlice_New(nullptr, end.ptr(), nullptr));
  py::object prefix = oc::steal(PyObject_GetItem(e.path, sl.ptr()));
  if (!PyTuple_Check(prefix.ptr())) prefix = oc::steal(PySequence_Tuple(prefix.ptr()));
  py::object node = oc::steal(PyObject_CallNoArgs(c.method(M_RECONSTRUCT).ptr()));
  return c.walk(node, prefix.ptr(), PyTuple_GET_SIZE(prefix.ptr()));
}

}  // namespace sv
