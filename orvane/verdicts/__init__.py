from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from orvane.verdicts._verdicts import (  # noqa: E402
    AndPredicate,
    DictEqualPredicate,
    FunctionCallEqualsPredicate,
    InPredicate,
    InRangePredicate,
    IsSequenceEqualDiffPredicate,
    IsSubsetPredicate,
    IsSupersetPredicate,
    IterableEqualPredicate,
    ListEqualPredicate,
    NotPredicate,
    OrPredicate,
    Predicate,
    PredicateTestedFalseSignal,
    PredicateTestedTrueSignal,
    Prerequisite,
    PrerequisiteWhile,
    TimedPredicate,
    flatten,
    isstr,
    print_func,
)
