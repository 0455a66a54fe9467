"""Loaders of the harness datafiles (YAML, safe loader only)."""
import yaml


class DatafileLoader(object):
    """Loads one YAML datafile into a mapping."""

    kind = "datafile"

    def load(self, path):
        with open(path) as f:
            content = yaml.safe_load(f)
        if content is None:
            content = {}
        if not isinstance(content, dict):
            raise ValueError("%s '%s' must hold a mapping, not %s"
                             % (self.kind, path, type(content).__name__))
        self.check(path, content)
        return content

    def check(self, path, content):
        pass


class PtsdatafileLoader(DatafileLoader):
    """The PTS datafile: feature name -> feature record (a mapping), and an
    optional top-level 'exclude' list."""

    kind = "PTS datafile"

    def check(self, path, content):
        for feature, record in content.items():
            if feature == "exclude":
                if not isinstance(record, list):
                    raise ValueError("%s '%s': 'exclude' must be a list" % (self.kind, path))
                continue
            if not isinstance(record, dict):
                raise ValueError("%s '%s': the record of '%s' must be a mapping, not %s"
                                 % (self.kind, path, feature, type(record).__name__))
