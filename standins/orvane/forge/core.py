"""Stand-in for the forge engine: regex tables per OS, a small markup
language to register them, the attribute parser and a column-table parser.

Tables, keyed by OS name unless said otherwise:

- ``_glb_regex``: regex tag -> pattern (one capturing group: the value)
- ``_glb_show_commands``: command tag -> command text
- ``_glb_regex_tags``: ordered list of the regex tags
- ``text_to_parse``: device name -> text to parse
- ``ext_dictio``: device name -> {tag: value} filled in fill mode

Markup (``extend_markup``), one directive or sample line a line::

    OS: kolu, quilo
    CMD: show_ver = show version
    Kolu Software, Version <<sw_version>>, RELEASE
    Uptime is <<uptime:.+>>

A sample line with ``<<tag>>`` (value ``\\S+``) or ``<<tag:pattern>>``
markers registers, for each marker, a regex made of the line with its
literal parts escaped (blank runs match any blank run) in which only that
marker captures. Lines without markers and lines starting with ``#`` are
ignored.

Column tables (``column_table_result_core_t``): header fields are regular
expressions found in order on the header line; rows below it are split by
column alignment (or by ``delimiter``) until ``table_terminal_pattern``; a
line matching ``table_title_pattern`` (group ``Title``) starts a new table
keyed by its title.
"""
import re

supported_oses = []
text_to_parse = {}
ext_dictio = {}
_glb_regex = {}
_glb_show_commands = {}
_glb_regex_tags = {}


def extend(regex_ext=None, show_cmds=None, regex_tags=None):
    """Merge per-OS tables of regexes, show commands and regex-tag orders."""
    for osname, table in (regex_ext or {}).items():
        _glb_regex.setdefault(osname, {}).update(table)
    for osname, table in (show_cmds or {}).items():
        _glb_show_commands.setdefault(osname, {}).update(table)
    for osname, tags in (regex_tags or {}).items():
        known = _glb_regex_tags.setdefault(osname, [])
        known.extend(t for t in tags if t not in known)


_MARKER = re.compile(r"<<(?P<tag>\w+)(?::(?P<pat>.*?))?>>")


def _line_regex(line, keep):
    """Regex of a sample line in which only marker number `keep` captures."""
    out, pos = [], 0
    for n, m in enumerate(_MARKER.finditer(line)):
        out.append(_literal(line[pos:m.start()]))
        pat = m.group("pat") or r"\S+"
        out.append("({})".format(pat) if n == keep else "(?:{})".format(pat))
        pos = m.end()
    out.append(_literal(line[pos:]))
    return "".join(out).strip()


def _literal(text):
    return r"\s+".join(re.escape(part) for part in re.split(r"\s+", text)) if text.strip() else (r"\s*" if text else "")


def extend_markup(marked_up_input):
    """Register regexes and show commands from marked-up sample output."""
    oses, regexes, cmds, tags = [], {}, {}, []
    for raw in marked_up_input.splitlines():
        line = raw.rstrip()
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if stripped.startswith("OS:"):
            oses = [o.strip() for o in stripped[3:].split(",") if o.strip()]
            continue
        if stripped.startswith("CMD:"):
            tag, _, text = stripped[4:].partition("=")
            if not text.strip():
                raise ValueError("CMD line needs 'tag = command': {!r}".format(raw))
            cmds[tag.strip()] = text.strip()
            continue
        line = stripped
        for n, m in enumerate(_MARKER.finditer(line)):
            tag = m.group("tag")
            regexes[tag] = _line_regex(line, n)
            re.compile(regexes[tag])
            if tag not in tags:
                tags.append(tag)
    if (regexes or cmds) and not oses:
        raise ValueError("marked-up input names no OS (an 'OS:' line)")
    extend({o: dict(regexes) for o in oses}, {o: dict(cmds) for o in oses}, {o: list(tags) for o in oses})


def _get_show_command(osname, show_command):
    """Command text for a command tag, a literal command or (text, args, kwargs)."""
    args, kwargs = (), {}
    if isinstance(show_command, tuple):
        show_command, args, kwargs = (tuple(show_command) + ((), {}))[:3]
    if not isinstance(show_command, str):
        raise TypeError("show command must be a text or a (text, args, kwargs) tuple, not {!r}".format(show_command))
    text = _glb_show_commands.get(osname, {}).get(show_command, show_command)
    return text.format(*args, **kwargs) if (args or kwargs) else text


def _get_regex(osname, attribute):
    return _glb_regex.get(osname, {}).get(attribute)


class _parser_gen_t:
    """Parse the text stored for a device: each attribute's regex is searched
    from the line where the previous attribute matched, in the given order."""

    def __init__(self, osname, attributes, values, fill, device_name, skip):
        self.os, self.attributes, self.values = osname, list(attributes), list(values)
        self.fill, self.device_name, self.skip = fill, device_name, skip
        self.lines = text_to_parse[device_name].split("\n")

    def _parser_validate(self):
        dictio, filled, start = {}, {}, 0
        for attr, expected in zip(self.attributes, self.values):
            rx = re.compile(_get_regex(self.os, attr))
            found = None
            for k in range(start, len(self.lines)):
                m = rx.search(self.lines[k])
                if m:
                    found = (k, m.group(1) if rx.groups else m.group(0))
                    break
            if found is None:
                if self.skip:
                    continue
                self._store(filled)
                return False, dictio, "Attribute {} not found after line {}".format(attr, start)
            k, value = found
            start = k
            if expected is None:
                if not self.fill:
                    self._store(filled)
                    return False, dictio, "Attribute {} has no expected value (fill mode is off)".format(attr)
                filled[attr] = value
                dictio[attr] = True
            elif _matches(value, expected):
                dictio[attr] = True
            else:
                dictio[attr] = {"value": value, "line": k}
                self._store(filled)
                return False, dictio, "Mismatch for attribute {} at line {}".format(attr, k)
        self._store(filled)
        return True, dictio, ""

    def _store(self, filled):
        if self.fill:
            ext_dictio.setdefault(self.device_name, {}).update(filled)


def _matches(value, expected):
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(value) is not None
    return value == str(expected)


class column_table_result_core_t:
    """Column table parser filling ``entries`` keyed by the index columns."""

    def get_init_info(self):
        """Hook for subclasses: a dict of constructor arguments (header_fields, ...)."""
        return {}

    def __init__(self, header_fields, table_terminal_pattern, index, skip_header, table_title_pattern,
                 right_justified, label_fields, skip_line, device_name, delimiter):
        if header_fields is None:
            info = self.get_init_info() or {}
            header_fields = info.get("header_fields")
            table_terminal_pattern = info.get("table_terminal_pattern", table_terminal_pattern)
            skip_header = info.get("skip_header", skip_header)
            table_title_pattern = info.get("table_title_pattern", table_title_pattern)
            right_justified = info.get("right_justified", right_justified)
            label_fields = info.get("label_fields", label_fields)
            skip_line = info.get("skip_line", skip_line)
            delimiter = info.get("delimiter", delimiter)
            if "index" in info:
                index = info["index"]
        if not header_fields:
            raise ValueError("no header_fields given")
        if label_fields is not None and len(label_fields) != len(header_fields):
            raise ValueError("label_fields must name one key per header field")
        self.header_fields = list(header_fields)
        self.keys = list(label_fields) if label_fields is not None else list(header_fields)
        self._index = [index] if isinstance(index, int) else list(index)
        for i in self._index:
            if not 0 <= i < len(self.header_fields):
                raise ValueError("index {} out of range of the header fields".format(i))
        self.right_justified, self.delimiter = right_justified, delimiter
        self._terminal = re.compile(table_terminal_pattern) if table_terminal_pattern else None
        self._skip_header = re.compile(skip_header) if skip_header else None
        self._title = re.compile(table_title_pattern) if table_title_pattern else None
        self._skip_line = re.compile(skip_line) if skip_line else None
        if not hasattr(self, "entries"):
            self.entries = {}
        self._parse(text_to_parse[device_name].split("\n"))

    def _parse(self, lines):
        target, columns, skipping, title = self.entries, None, False, None
        for line in lines:
            if self._title:
                m = self._title.search(line)
                if m:
                    title = m.group("Title")
                    target = self.entries.setdefault(title, {})
                    columns = None
                    continue
            if columns is None:
                columns = self._header(line)
                skipping = columns is not None and self._skip_header is not None
                continue
            if skipping:
                skipping = not self._skip_header.search(line)
                continue
            if self._terminal and self._terminal.search(line):
                columns = None
                continue
            if not line.strip() or (self._skip_line and self._skip_line.search(line)):
                continue
            row = self._row(line, columns)
            node = target
            for i in self._index[:-1]:
                node = node.setdefault(row[self.keys[i]], {})
            node[row[self.keys[self._index[-1]]]] = row

    def _header(self, line):
        """Column spans of the header fields in `line`, or None."""
        if self.delimiter:
            cells = re.split(self.delimiter, line)
            spans, at = [], 0
            for field in self.header_fields:
                for n in range(at, len(cells)):
                    if re.search(field, cells[n]):
                        spans.append(n)
                        at = n + 1
                        break
                else:
                    return None
            return spans
        anchors, pos = [], 0
        for field in self.header_fields:
            m = re.compile(field).search(line, pos)
            if not m:
                return None
            anchors.append((m.start(), m.end()))
            pos = m.end()
        return anchors

    def _row(self, line, columns):
        """Values of a row: each word goes to the column it is aligned with
        (its start under a left-justified heading, its end under a
        right-justified one, unless it starts under the heading before);
        a value runs from its first to its last word."""
        if self.delimiter:
            cells = re.split(self.delimiter, line)
            values = [cells[n].strip() if n < len(cells) else "" for n in columns]
            return dict(zip(self.keys, values))
        spans = [None] * len(columns)
        for m in re.finditer(r"\S+", line):
            if self.right_justified:
                col = next((n for n, (_, end) in enumerate(columns) if m.end() <= end), len(columns) - 1)
                while col and m.start() < columns[col - 1][1]:
                    col -= 1  # a left-aligned word running past its heading
            else:
                col = max([n for n, (start, _) in enumerate(columns) if start <= m.start()] or [0])
            lo, hi = spans[col] or (m.start(), m.end())
            spans[col] = (min(lo, m.start()), max(hi, m.end()))
        values = [line[sp[0]:sp[1]] if sp else "" for sp in spans]
        return dict(zip(self.keys, values))
