"""A pickled Batch carries everything the user wrote, and steps on bit for bit."""

import copy
import multiprocessing
import pickle

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, random_states, same_bits


def written_batch(threads=2):
    """An ant batch with expansions, set_const, and pending writes of every kind."""
    m = gym_model("ant")
    b = simloom.Batch(m, 5, num_threads=threads, forward=True, rne_post_constraint=True)
    b.bind("state")[:] = random_states(m, 5)
    b.expand("body_mass")[:] *= np.linspace(0.8, 1.2, 5)[:, None]
    b.expand("gravity", dtype="float32")[:, 2] = -9.0
    b.set_const()                       # expands what it derives, e.g. body_subtreemass
    cfrc = b.bind("cfrc_ext")
    b.step(nstep=3)
    b.bind("qfrc_applied", dtype="float32")[1, 0] = 0.5  # pending input copy
    b.bind("eq_active")                 # bound, nothing pending
    b.bind("qvel")[2, 0] += 1.0         # an edit of the state rows
    return m, b, cfrc


def restored_with_threads(b, num_threads):
    """b rebuilt from its pickled state with another worker count (as a RayBatch shard
    loaded on a smaller reservation)."""
    c = simloom.Batch.__new__(simloom.Batch)
    c.__setstate__(b.__getstate__(), num_threads)
    return c


@pytest.mark.parametrize("threads", [None, 1])
def test_round_trip_keeps_everything_and_steps_on_bit_for_bit(threads, state_copy):
    m, b, _ = written_batch()
    state_copy(b)
    c = state_copy(pickle.loads(pickle.dumps(b)) if threads is None else restored_with_threads(b, threads))
    assert (c.num_sims, c.nstate) == (b.num_sims, b.nstate)
    assert b.num_threads == 2 and c.num_threads == (2 if threads is None else threads)
    assert c.rne_post_constraint
    for name in ("body_mass", "body_subtreemass"):
        assert same_bits(c.expand(name), b.expand(name)), name
    assert np.array_equal(c.expand("gravity", dtype="float32"), b.expand("gravity", dtype="float32"))
    assert same_bits(c.bind("cfrc_ext"), b.bind("cfrc_ext"))  # derived values as last copied
    # bindings keep their dtype choice, and the pending write is still pending
    with pytest.raises(ValueError, match="already bound with another dtype"):
        c.bind("qfrc_applied")
    assert c.bind("qfrc_applied", dtype="float32")[1, 0] == np.float32(0.5)
    _, without, _ = written_batch()
    state_copy(without)
    without.bind("qfrc_applied", dtype="float32")[1, 0] = 0.0  # withdrawn before any call
    for x in (b, c, without):
        x.step(nstep=4)
        x.reset(ids=np.array([3]))
        x.step(nstep=2)
    assert same_bits(c.bind("state"), b.bind("state"))
    assert same_bits(c.bind("cfrc_ext"), b.bind("cfrc_ext"))
    assert same_bits(c.bind("qfrc_applied", dtype="float32"), b.bind("qfrc_applied", dtype="float32"))
    others = [0, 2, 3, 4]
    assert same_bits(c.bind("state")[others], without.bind("state")[others])
    assert not same_bits(c.bind("state")[1], without.bind("state")[1])


def test_copy_is_independent_and_deepcopy_works(state_copy):
    _, b, _ = written_batch()
    c = state_copy(copy.deepcopy(state_copy(b)))
    before = b.bind("state").copy()
    c.step(nstep=2)
    assert same_bits(b.bind("state"), before)
    assert not same_bits(c.bind("state"), before)


def _step_pickled(payload):
    b = pickle.loads(payload)
    b.step(nstep=5)
    return b.bind("state").copy()


def test_spawn_pool_receives_a_batch():
    _, b, _ = written_batch()
    payload = pickle.dumps(b)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        remote = pool.map(_step_pickled, [payload, payload])
    b.step(nstep=5)
    assert all(same_bits(r, b.bind("state")) for r in remote)


@pytest.mark.parametrize("damage", ["truncate_pickle", "truncate_state", "flip_model",
                                    "flip_rows", "flip_checksum", "empty", "garbage"])
def test_damaged_pickle_gives_a_clear_error(damage):
    _, b, _ = written_batch(threads=1)
    raw = pickle.dumps(b)
    state = b.__getstate__()
    if damage == "truncate_pickle":
        bad = lambda: pickle.loads(raw[: len(raw) // 2])
        errors = (pickle.UnpicklingError, EOFError, ValueError)
    else:
        blob = bytearray(state)
        if damage == "truncate_state":
            blob = blob[: len(blob) - 1000]
        elif damage == "flip_model":
            blob[200] ^= 0xFF
        elif damage == "flip_rows":
            blob[len(blob) // 2] ^= 0x01
        elif damage == "flip_checksum":
            blob[-1] ^= 0x01
        elif damage == "empty":
            blob = bytearray()
        else:
            blob = bytearray(b"x" * 4096)
        fresh = simloom.Batch.__new__(simloom.Batch)
        bad = lambda: fresh.__setstate__(bytes(blob))
        errors = ValueError
    with pytest.raises(errors) as err:
        bad()
    if errors is ValueError:
        assert "simloom Batch pickle" in str(err.value)


INPUT = "an input copy (its rows and their last written values)"
OUTPUT = "an output copy (its rows only)"


@pytest.mark.parametrize("field, binds, saved", [("xpos", OUTPUT, INPUT), ("ctrl", INPUT, OUTPUT)])
def test_resealed_binding_of_the_other_kind_names_both_kinds(field, binds, saved):
    from conftest import load_testing_module
    m = mujoco.MjModel.from_xml_string("""<mujoco><worldbody><body><joint name="j"/>
        <geom size=".1"/></body></worldbody><actuator><motor joint="j"/></actuator></mujoco>""")
    b = simloom.Batch(m, 2)
    b.bind(field, dtype="float32")
    # the binding is the last record: its kind flag (then, for an input copy,
    # the last written rows) ends the blob, before the 8-byte checksum
    blob = bytearray(b.__getstate__())[:-8]
    rows = 2 * (m.nbody * 3 if field == "xpos" else m.nu) * 4
    if binds == OUTPUT:
        blob[-1] = 1
        blob += bytes(rows)
    else:
        blob = blob[:-rows]
        blob[-1] = 0
    fresh = simloom.Batch.__new__(simloom.Batch)
    with pytest.raises(ValueError) as err:
        fresh.__setstate__(load_testing_module().reseal(bytes(blob + bytes(8))))
    assert str(err.value).endswith(f": {field} binds as {binds}, but the pickle holds {saved}")


# --- pickles that nothing vouches for -------------------------------------------

def _child(code):
    """Runs code in a fresh interpreter (a crash there fails the test, not pytest)."""
    import subprocess
    import sys
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, cwd=str(__import__("pathlib").Path(__file__).parent))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


LOAD_AND_STEP = """
import pickle, mujoco, numpy as np, simloom
from conftest import gym_model, load_testing_module
m = gym_model("ant")
blob = pickle.dumps(simloom.Batch(m, 2, num_threads=1))
# the same model with one integer changed through MuJoCo's API, in its binary form
m.{field}[{index}] = {value}
model = np.zeros(mujoco.mj_sizeModel(m), np.uint8)
mujoco.mj_saveModel(m, None, model)
state = simloom.Batch(gym_model("ant"), 2, num_threads=1).__getstate__()
at = state.index(model[:64].tobytes())
state = load_testing_module().reseal(state[:at] + model.tobytes() + state[at + model.size:])
b = simloom.Batch.__new__(simloom.Batch)
try:
    b.__setstate__(state)
except ValueError as e:
    print("refused:", e)
else:
    b.step(nstep=5)
    print("stepped")
"""


@pytest.mark.parametrize("field, index, value, message", [
    ("geom_type", 1, 100, "geom_type[1] is 100, not an mjtGeom"),
    ("M_rowadr", 3, 2, "M_rowadr[3] is 2, but MuJoCo derives 6"),
    ("M_rownnz", 5, 40, "M_rownnz[5] is 40"),
    ("D_rowadr", 1, 400, "D_rowadr[1] is 400"),
    ("mapD2M", 7, 10 ** 6, "mapD2M[7] is 1000000"),
    ("B_rowadr", 2, -5, "B_rowadr[2] is -5"),
    ("body_treeid", 2, 2 ** 25, "body_treeid[2] is 33554432"),
])
def test_a_pickled_model_that_mujoco_cannot_run_is_refused_before_any_step(field, index, value,
                                                                           message):
    out = _child(LOAD_AND_STEP.format(field=field, index=index, value=value))
    assert out.startswith("refused: a simloom Batch pickle whose model MuJoCo cannot run: "), out
    assert message in out


@pytest.mark.parametrize("loader", ["pickle.loads", "simloom.distributed.storage.loads_batch"])
def test_a_batch_pickled_from_a_model_with_a_bad_enum_is_refused(loader):
    # no byte crafting: a Batch of such a model pickles, and its copy must not step
    out = _child(f'import pickle, simloom, {loader.rsplit(".", 1)[0]}\n'
                 'from conftest import gym_model\n'
                 'm = gym_model("ant")\nm.geom_type[1] = 100\n'
                 'blob = pickle.dumps(simloom.Batch(m, 2, num_threads=1))\n'
                 f'try:\n    {loader}(blob).step()\nexcept ValueError as e:\n    print(e)\n')
    assert "whose model MuJoCo cannot run: geom_type[1] is 100" in out


TREE_XML = """
<mujoco>
  <worldbody>
    <body name="static" pos="0 0 1"><geom size=".1"/></body>
    <body name="slider" pos="1 0 1">
      <joint type="slide" axis="1 0 0"/><joint type="slide" axis="0 1 0"/>
      <geom type="box" size=".1 .1 .1"/>
      <body pos="0 0 -.3"><joint type="hinge" axis="0 1 0"/><geom size=".05"/></body>
    </body>
    <body name="free" pos="2 0 1"><freejoint/><geom size=".1"/>
      <body pos=".3 0 0"><joint type="ball"/><geom size=".05"/>
        <body pos=".3 0 0"><joint type="hinge"/><geom size=".05"/></body>
      </body>
      <body pos="-.3 0 0"><joint type="hinge"/><geom size=".05"/></body>
    </body>
  </worldbody>
</mujoco>
"""


@pytest.mark.parametrize("make", [lambda: mujoco.MjModel.from_xml_string(TREE_XML),
                                  __import__("conftest").mujoco_test_model] +
                         [lambda n=n: gym_model(n) for n in
                          ("ant", "humanoid", "hopper", "reacher", "pusher", "walker2d",
                           "inverted_double_pendulum", "swimmer")])
def test_every_compiled_model_passes_the_load_checks(make):
    # the structure recomputed on load must be MuJoCo's: static bodies, simple
    # bodies (slide joints only), branches, free and ball joints
    b = simloom.Batch(make(), 2, num_threads=1)
    c = pickle.loads(pickle.dumps(b))
    b.step(nstep=3)
    c.step(nstep=3)
    assert same_bits(c.bind("state"), b.bind("state"))


def _record_flag_at(blob, name):
    """Offset of the float32 flag of the record named name (it follows the name)."""
    key = len(name).to_bytes(4, "little") + name.encode()
    at = blob.rindex(key)
    return at + len(key)


@pytest.mark.parametrize("name, expected", [
    ("geom_conaffinity", "geom_conaffinity cannot be float32"),
    ("qfrc_applied", "qfrc_applied has the wrong size"),   # float32 rows are half the size
])
def test_a_flag_that_does_not_fit_its_field_is_refused(name, expected):
    testing = __import__("conftest").load_testing_module()
    m = gym_model("ant")
    b = simloom.Batch(m, 3, num_threads=1)
    b.expand("geom_conaffinity")
    b.bind("qfrc_applied")
    blob = bytearray(b.__getstate__())
    blob[_record_flag_at(blob, name)] = 1
    fresh = simloom.Batch.__new__(simloom.Batch)
    with pytest.raises(ValueError, match=expected):
        fresh.__setstate__(testing.reseal(bytes(blob)))


def _header(blob):
    """Offsets of the header's fields: magic, format, version text, MuJoCo version, ..."""
    at = 12
    version_len = int.from_bytes(blob[at:at + 4], "little")
    version = bytes(blob[at + 4:at + 4 + version_len]).decode()
    at += 4 + version_len + 4
    fields = {"num_sims": at, "num_threads": at + 4, "nstate": at + 10, "model": at + 14}
    return version, fields


def test_the_header_names_the_release_and_another_format_is_refused_by_name():
    testing = __import__("conftest").load_testing_module()
    _, b, _ = written_batch(threads=1)
    blob = bytearray(b.__getstate__())
    version, _ = _header(blob)
    assert version == simloom.__version__
    blob[8:12] = (99).to_bytes(4, "little")
    fresh = simloom.Batch.__new__(simloom.Batch)
    with pytest.raises(ValueError, match=rf"pickle of format 99 \(written by simloom "
                                         rf"{simloom.__version__}\): simloom .* reads format 2"):
        fresh.__setstate__(testing.reseal(bytes(blob)))


def test_sizes_are_compared_with_the_model_before_the_batch_is_allocated():
    # a header that claims empty state rows for many simulations of a model with
    # large ones: refused before 1000 rows of 80 kB are allocated and filled
    out = _child("""
import resource, mujoco, numpy as np, simloom
from conftest import load_testing_module
testing = load_testing_module()
m = mujoco.MjModel.from_xml_string('<mujoco><size nuserdata="10000"/><worldbody><body>'
                                   '<freejoint/><geom size=".1"/></body></worldbody></mujoco>')
b = simloom.Batch(m, 1000, num_threads=1)
blob = bytearray(b.__getstate__())
del b
at = 12 + 4 + int.from_bytes(blob[12:16], "little") + 4
rows = 8 * 1000 * int.from_bytes(blob[at + 10:at + 14], "little")
blob[at + 10:at + 14] = (0).to_bytes(4, "little")
model_at = at + 14
model_end = model_at + 8 + int.from_bytes(blob[model_at:model_at + 8], "little")
zero = (0).to_bytes(8, "little")
blob[model_end:model_end + 2 * (8 + rows)] = zero + zero  # both state sections empty
blob = testing.reseal(bytes(blob))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fresh = simloom.Batch.__new__(simloom.Batch)
try:
    fresh.__setstate__(blob)
except ValueError as e:
    print(e)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print("grown_kib", grown)
""")
    message, grown = out.strip().splitlines()
    assert message == "not an intact simloom Batch pickle: state size"
    assert int(grown.split()[1]) < 20_000   # far below the 160 MB of rows it claims to fit


def _largest_stall(run):
    """The longest time another Python thread could not run while run() ran,
    as a fraction of run's duration."""
    import threading
    import time
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=tick)
    t.start()
    while not ticks:
        time.sleep(0.001)
    t0 = time.perf_counter()
    run()
    t1 = time.perf_counter()
    stop.set()
    t.join()
    inside = [x for x in ticks if t0 <= x <= t1]
    edges = [t0] + inside + [t1]
    return max(b - a for a, b in zip(edges, edges[1:])) / (t1 - t0)


@pytest.mark.no_sanitizer("the stall measure needs an uninstrumented interpreter")
def test_other_threads_run_while_a_large_snapshot_is_written_and_parsed():
    m = mujoco.MjModel.from_xml_string('<mujoco><size nuserdata="10000"/><worldbody><body>'
                                       '<freejoint/><geom size=".1"/></body></worldbody></mujoco>')
    b = simloom.Batch(m, 1500, num_threads=1)   # a snapshot of 240 MB
    state = [None]

    def write():
        state[0] = b.__getstate__()

    def parse():
        simloom.Batch.__new__(simloom.Batch).__setstate__(state[0])

    # a held interpreter stalls the other thread for the whole call: one
    # unstalled try in three is proof enough on a loaded machine
    for run in (write, parse):
        assert min(_largest_stall(run) for _ in range(3)) < 0.5


def test_model_scalars_out_of_their_range_are_refused():
    testing = __import__("conftest").load_testing_module()
    b = simloom.Batch(gym_model("ant"), 3, num_threads=1)
    blob = bytearray(b.__getstate__())
    _, at = _header(blob)
    section = at["model"]
    for _ in range(4):   # the model, both state sections, the warnings
        section += 8 + int.from_bytes(blob[section:section + 8], "little")
    ngravcomp_of_sim_0 = section + 8
    blob[ngravcomp_of_sim_0:ngravcomp_of_sim_0 + 8] = (10 ** 6).to_bytes(8, "little")
    fresh = simloom.Batch.__new__(simloom.Batch)
    with pytest.raises(ValueError, match="model scalars of sim 0"):
        fresh.__setstate__(testing.reseal(bytes(blob)))


def test_an_inflated_model_size_is_refused_before_mujoco_allocates_the_model():
    # the top byte of njnt in the model's binary form set: MuJoCo's reader would
    # allocate and clear arrays of exabytes-worth of joints (or as much as the
    # machine overcommits) before it found the arrays missing
    out = _child("""
import os, resource, simloom
from conftest import gym_model, load_testing_module
testing = load_testing_module()
blob = bytearray(simloom.Batch(gym_model("ant"), 2, num_threads=1).__getstate__())
at = 12 + 4 + int.from_bytes(blob[12:16], "little") + 4 + 14 + 8   # the model's first byte
njnt = at + 20 + 8 * 11                                             # MJMODEL_SIZES: 12th
assert int.from_bytes(blob[njnt:njnt + 8], "little") == 9
blob[njnt + 4] = 0x38
blob = testing.reseal(bytes(blob))
if not os.environ.get("SIMLOOM_SANITIZER"):   # their runtimes reserve terabytes
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
try:
    simloom.Batch.__new__(simloom.Batch).__setstate__(blob)
except ValueError as e:
    print(e)
""")
    assert out.strip() == "not an intact simloom Batch pickle: model size"


# a Batch of a model whose integers were changed through MuJoCo's own API pickles
# and seals as any other: its copy must be refused before it steps
CRAFTED_AND_STEPPED = """
import pickle, simloom
from rich_model import rich_model
m = rich_model()
m.{field}[{index}] = {value}
blob = pickle.dumps(simloom.Batch(m, 2, num_threads=1))
try:
    b = pickle.loads(blob)
except ValueError as e:
    print("refused:", e)
else:
    b.forward()
    b.step(nstep=5)
    print("stepped")
"""


@pytest.mark.parametrize("field, index, value", [
    # a valid id, and ranges that hold, with an index MuJoCo derives otherwise
    ("dof_jntid", 0, 1), ("body_jntadr", 2, -1), ("body_geomadr", 2, -1), ("jnt_dofadr", 1, 0),
    ("jnt_qposadr", 2, 0), ("sensor_adr", 1, 0), ("body_jntnum", 3, 1),
    ("actuator_actadr", 1, -1),
    # addresses and counts whose sum overflows int32 in MuJoCo's own check
    ("body_geomnum", 5, 2 ** 31 - 1), ("actuator_ctrladr", 3, 2 ** 31 - 1),
    ("actuator_outadr", 3, 2 ** 31 - 1), ("tendon_adr", 1, 2 ** 31 - 1),
    ("tendon_num", 1, 2 ** 31 - 1), ("body_geomadr", 1, 2 ** 31 - 1),
    ("mesh_vertadr", 0, 2 ** 31 - 1),
    # history buffers, tendon Jacobian sparsity and enums MuJoCo's check misses
    ("actuator_history", 0, 3), ("sensor_history", 2, 2), ("ten_J_rowadr", 1, 4),
    ("ten_J_rownnz", 1, 9), ("ten_J_colind", 0, 13),
])
def test_a_crafted_index_is_refused_before_the_copy_steps(field, index, value):
    out = _child(CRAFTED_AND_STEPPED.format(field=field, index=index, value=value))
    assert out.startswith("refused: a simloom Batch pickle whose model MuJoCo cannot run: "), out
    assert field in out


# the sizes MuJoCo's reader does not account for in the model's bytes (nJmom sizes
# mjData only): one past 2^31-1 failed building the field tables with RuntimeError
def _model_sizes():
    """MJMODEL_SIZES, the order of the sizes at the start of a saved model."""
    import importlib.util
    import pathlib
    import re
    folder = importlib.util.find_spec("mujoco").submodule_search_locations[0]
    text = (pathlib.Path(folder) / "include" / "mujoco" / "mjxmacro.h").read_text()
    block = text[text.index("#define MJMODEL_SIZES"):]
    block = block[:block.index("\n\n")]
    return re.findall(r"X\(\s*(\w+)\s*\)", block)


def test_a_size_past_the_field_tables_and_a_bad_enum_are_value_errors():
    testing = __import__("conftest").load_testing_module()
    from rich_model import rich_model
    blob = bytearray(simloom.Batch(rich_model(), 2, num_threads=1).__getstate__())
    _, fields = _header(blob)
    at = fields["model"] + 8 + 5 * 4 + 8 * _model_sizes().index("nJmom")
    assert int.from_bytes(blob[at:at + 8], "little") == rich_model().nJmom
    blob[at + 4] ^= 1
    with pytest.raises(ValueError, match="nJmom is 42949"):
        simloom.Batch.__new__(simloom.Batch).__setstate__(testing.reseal(bytes(blob)))
    m = rich_model()
    m.eq_type[0] = 99
    with pytest.raises(ValueError, match="unknown equality constraint type"):
        pickle.loads(pickle.dumps(simloom.Batch(m, 2, num_threads=1)))
