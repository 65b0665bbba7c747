"""Did-you-mean hints for a mistyped name: one rule for the library's errors and the CLI's."""

import difflib

# prefixes a user may put before a field's name (the CLI's dotted names, or
# the mjModel / mjData / mjOption member spelling)
_PREFIXES = ("opt_", "m_", "d_", "model_", "data_")


def nearest(name, candidates):
    """The names of `candidates` nearest to `name` (at most 3), nearest first; [] if none is near."""
    bare = name.split(".")[-1]
    for prefix in _PREFIXES:
        if bare.startswith(prefix) and bare[len(prefix):] in candidates:
            return [bare[len(prefix):]]
    return difflib.get_close_matches(bare, list(candidates), n=3, cutoff=0.6)


def suggest(name, candidates):
    """' (did you mean a, b?)' for the names nearest to `name`, or ''."""
    near = nearest(name, candidates)
    return f" (did you mean {', '.join(near)}?)" if near else ""
