"""Stand-in for the abstraction package's record of loaded packages."""


class AbstractTree:
    # Which implementation package (revision) served each command of each
    # feature while a job runs: plain keys such as "default_revision",
    # "version" and "features", the latter holding (feature, command, uid)
    # tuple keys. In real runs a multiprocessing manager's DictProxy shared
    # with the job's task processes; read at call time by its users.
    loaded_packages = {}
