"""The public surface: RayBatch takes Batch's arguments in Batch's order and its handle answers
as Batch's does, and every public name has a docstring, in the stub too."""

import ast
import inspect
import pathlib

import pytest

import simloom
from simloom import _bindings

STUB = pathlib.Path(_bindings.__file__).with_name("_bindings.pyi")
NO_DEFAULT = object()
# properties whose docstrings the binding layer leaves empty: each is one int
UNDOCUMENTED = {("Batch", "num_sims"), ("Batch", "num_threads")}


def stub_classes():
    """{class name: {member name: ast.FunctionDef}} of the stub (the first of overloads)."""
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = classes.setdefault(node.name, {"": node})
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.setdefault(item.name, item)
    return classes


def stub_parameters(function):
    """([(name, default)] positional, {name: default} keyword-only) of a stub def, self aside."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + \
        [ast.literal_eval(d) for d in args.defaults]
    keyword = {a.arg: NO_DEFAULT if d is None else ast.literal_eval(d)
               for a, d in zip(args.kwonlyargs, args.kw_defaults)}
    return [(a.arg, d) for a, d in zip(positional, defaults)][1:], keyword


def python_parameters(function):
    params = list(inspect.signature(function).parameters.values())[1:]

    def default(p):
        return NO_DEFAULT if p.default is inspect.Parameter.empty else p.default
    positional = [(p.name, default(p)) for p in params
                  if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    keyword = {p.name: default(p) for p in params if p.kind is inspect.Parameter.KEYWORD_ONLY}
    return positional, keyword


@pytest.mark.parametrize("name", ["__init__", "step", "step_async", "forward", "reset",
                                  "set_const", "rays", "jac"])
@pytest.mark.no_sanitizer("the sanitizer builds make no stub (SIMLOOM_STUBS=OFF)")
def test_ray_batch_takes_batchs_arguments_in_batchs_order(name):
    pytest.importorskip("ray")
    from simloom.distributed import RayBatch

    batch_positional, batch_keyword = stub_parameters(stub_classes()["Batch"][name])
    positional, keyword = python_parameters(getattr(RayBatch, name))
    # what both take by position is Batch's, in its order and with its defaults
    assert positional == batch_positional[:len(positional)]
    # an option both have has one default; what Batch takes by keyword only, so does RayBatch
    batch_all = dict(batch_positional, **batch_keyword)
    for option, default in keyword.items():
        if option in batch_all:
            assert default == batch_all[option], option
    assert not set(batch_keyword) & {n for n, _ in positional}


@pytest.mark.no_sanitizer("the sanitizer builds make no stub (SIMLOOM_STUBS=OFF)")
def test_ray_batch_handle_answers_as_batchs():
    pytest.importorskip("ray")
    from simloom.distributed import Pending

    handle = {n for n in stub_classes()["AsyncStep"] if n and not n.startswith("_")}
    assert handle == {"done", "wait"}
    for method in handle:
        assert python_parameters(getattr(Pending, method)) == ([], {}), method


def public_objects():
    """(qualified name, object) of every public name and of the public members of classes."""
    modules = [simloom]
    for name in ("simloom.envs", "simloom.distributed"):
        try:
            modules.append(__import__(name, fromlist=["_"]))
        except ImportError:  # its extra is not installed
            pass
    modules.append(simloom.models)
    for module in modules:
        names = getattr(module, "__all__", None) or \
            [n for n, v in vars(module).items() if inspect.isfunction(v) and not n.startswith("_")]
        for name in names:
            try:
                obj = getattr(module, name)
            except ImportError:   # a lazy name whose extra is not installed (SB3VecEnv)
                continue
            if not (inspect.isclass(obj) or callable(obj)):
                continue
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for member in dir(obj):
                    if member.startswith("_") or (obj.__name__, member) in UNDOCUMENTED:
                        continue
                    # members this system defines, not those a base class brings unchanged
                    owner = next(c for c in obj.__mro__ if member in vars(c))
                    if owner.__module__.startswith("simloom"):
                        yield f"{module.__name__}.{name}.{member}", getattr(obj, member)


def docstring(obj):
    """obj's own text: inherited where Python's help() shows it, the binding layer's
    rendered signature line left out."""
    text = inspect.getdoc(obj) or ""
    name = getattr(obj, "__name__", "")
    lines = [line for line in text.splitlines() if not (name and line.startswith(f"{name}("))]
    return "\n".join(lines).strip()


def test_every_public_name_has_a_docstring():
    missing = [name for name, obj in public_objects() if not docstring(obj)]
    assert missing == []


def test_distributed_docstrings_list_their_arguments():
    pytest.importorskip("ray")
    missing = []
    for name, obj in public_objects():
        if not name.startswith("simloom.distributed.") or not inspect.isfunction(obj):
            continue
        positional, keyword = python_parameters(obj)
        if (positional or keyword) and "Args:" not in docstring(obj):
            missing.append(name)
    assert missing == []


def missing_sections(doc, takes_arguments, returns_something):
    """The sections of MuJoCo's docstring style that doc lacks for what its callable does."""
    wanted = (["Args:"] if takes_arguments else []) + (["Returns:"] if returns_something else [])
    return [section for section in wanted if section not in doc]


def returns_something(annotation):
    return annotation not in (inspect.Signature.empty, None, "None")


def test_every_public_callable_documents_its_arguments_and_result():
    missing = {}
    for name, obj in public_objects():
        if not callable(obj):
            continue
        try:
            signature = inspect.signature(obj)
        except ValueError:   # a native method: its stub's text is checked below
            continue
        arguments = [p for p in signature.parameters if p not in ("self", "cls")]
        result = not inspect.isclass(obj) and returns_something(signature.return_annotation)
        text = docstring(obj)
        if inspect.isclass(obj):   # a class may give its arguments in __init__'s text, as Batch does
            text += "\n" + docstring(obj.__init__)
        lacking = missing_sections(text, bool(arguments), result)
        if lacking:
            missing[name] = lacking
    assert missing == {}


@pytest.mark.no_sanitizer("the sanitizer builds make no stub (SIMLOOM_STUBS=OFF)")
def test_every_stub_method_documents_its_arguments_and_result():
    missing = {}
    for cls in ("Batch", "AsyncStep"):
        for member, node in stub_classes()[cls].items():
            if not member or (member.startswith("_") and member != "__init__"):
                continue
            arguments = len(node.args.args) + len(node.args.kwonlyargs) > 1
            result = node.returns is not None and not (
                isinstance(node.returns, ast.Constant) and node.returns.value is None)
            decorated = {getattr(d, "id", None) for d in node.decorator_list}
            if "property" in decorated:
                continue
            lacking = missing_sections(ast.get_docstring(node) or "", arguments, result)
            if lacking:
                missing[f"{cls}.{member}"] = lacking
    assert missing == {}


@pytest.mark.no_sanitizer("the sanitizer builds make no stub (SIMLOOM_STUBS=OFF)")
def test_every_stub_member_has_a_docstring():
    missing = []
    for cls in ("Batch", "AsyncStep", "SimulationError"):
        for member, node in stub_classes()[cls].items():
            if member.startswith("_"):
                continue
            if (cls, member) not in UNDOCUMENTED and not ast.get_docstring(node):
                missing.append(f"{cls}.{member}" if member else cls)
    assert missing == []


@pytest.mark.parametrize("env_id", ["simloom/Hopper-v5", "simloom/dm_control-cheetah-run-v0"])
@pytest.mark.parametrize("num_envs", [0, -3])
def test_make_vec_refuses_fewer_than_one_env_by_its_own_name(env_id, num_envs):
    gym = pytest.importorskip("gymnasium")
    if "dm_control" in env_id:
        pytest.importorskip("dm_control")
    import simloom.envs  # noqa: F401  (registers the ids)
    with pytest.raises(ValueError) as info:
        gym.make_vec(env_id, num_envs=num_envs)
    assert str(info.value) == f"num_envs must be an integer >= 1, got {num_envs}"


def test_every_registered_vector_env_names_a_gymnasium_base_directly():
    # what skrl's wrap_env looks at to tell a Gymnasium vector env: the direct
    # bases of the env's class, the pixel layer's class included
    gym = pytest.importorskip("gymnasium")
    import simloom.envs  # noqa: F401  (registers the ids)
    from gymnasium.envs.registration import load_env_creator
    from simloom.envs.pixels import pixel_class

    missing = []
    for env_id, registered in gym.registry.items():
        if not env_id.startswith("simloom/") or not isinstance(registered.vector_entry_point, str):
            continue
        try:
            cls = load_env_creator(registered.vector_entry_point)
        except ImportError:   # the family's extra (dm_control) is not installed
            continue
        for c in (cls, pixel_class(cls)):
            if not any(b.__module__.startswith("gymnasium.") for b in c.__bases__):
                missing.append(f"{env_id}: {c.__module__}.{c.__qualname__}")
    assert missing == []
