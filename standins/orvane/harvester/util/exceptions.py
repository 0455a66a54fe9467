"""Stand-in for the schema exceptions of orvane.harvester.util."""


class SchemaError(Exception):
    """Base of the schema errors; one message, or the arguments of the failure."""

    def __init__(self, *args, command=None):
        super().__init__(*args)
        self.command = command

    def __str__(self):
        if len(self.args) == 3 and self.args[1] == "list":
            path, kind, data = self.args
            return "Expected a %s at path %s, got %r" % (kind, path, data)
        return super().__str__()


class SchemaTypeError(SchemaError):
    def __init__(self, path, schema, data, command=None):
        super().__init__(path, schema, data, command=command)
        self.path, self.schema, self.data = path, schema, data

    def __str__(self):
        return "Expected type '%s' at path %s, got %r" % (self.schema, self.path, self.data)


class SchemaValueError(SchemaError):
    def __init__(self, path, schema, data, command=None):
        super().__init__(path, schema, data, command, command=command)
        self.path, self.schema, self.data = path, schema, data

    def __str__(self):
        return "Expected value %r at path %s, got %r" % (self.schema, self.path, self.data)


class SchemaClassError(SchemaError):
    def __init__(self, path, schema, data, error, command=None):
        super().__init__(path, schema, data, error, command=command)
        self.path, self.schema, self.data, self.error = path, schema, data, error

    def __str__(self):
        return "Schema %r at path %s rejected %r: %r" % (self.schema, self.path, self.data, self.error)


class SchemaMissingKeyError(SchemaError):
    """Missing keys; `path` is the list of key paths, `keys` the list of keys."""

    def __init__(self, path, keys, command=None):
        super().__init__(path, keys, command, command=command)
        self.path = path
        self.keys = keys
        self.parser = None

    def __str__(self):
        return "Missing keys: %s" % ", ".join(
            "%s at %s" % (k, p) for k, p in zip(self.keys, self.path))


class SchemaEmptyParserError(Exception):
    def __init__(self, data=None, command=None):
        super().__init__(data, command)
        self.data = data
        self.command = command

    def __str__(self):
        return "Parser output is empty (command %r)" % (self.command,)


class SchemaUnsupportedKeyError(Exception):
    def __init__(self, path=None, keys=None, command=None):
        super().__init__(path, keys, command)
        self.path, self.keys, self.command = path, keys, command

    def __str__(self):
        return "Keys %s at path %s are not in the schema" % (self.keys, self.path)


class SchemaFallbackError(Exception):
    def __init__(self, path=None, data=None, command=None):
        super().__init__(path, data)
        self.path, self.data, self.command = path, data, command

    def __str__(self):
        return "Fallback source %s is not a leaf of the data" % (self.path,)


class SchemaFallbackLoopError(Exception):
    def __init__(self, path=None, fallback=None, command=None):
        super().__init__(path, fallback)
        self.path, self.fallback, self.command = path, fallback, command

    def __str__(self):
        return "Fallback %s at %s loops" % (self.path, self.fallback)


class ParseSelectedKeysException(Exception):
    def __init__(self, *args, command=None):
        super().__init__(*args)
        self.command = command


class InvalidCommandError(Exception):
    def __init__(self, *args, command=None):
        super().__init__(*args)
        self.command = command
