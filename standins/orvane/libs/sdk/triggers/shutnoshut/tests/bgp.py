"""Never imported by the catalogue: its folder is left out of the walk."""
raise ImportError("the catalogue walk entered %s" % __name__)
