"""Crafted pickles: single mutations of a real Batch pickle, resealed with a
correct checksum, are loaded, stepped, reset and pickled again in a child
process. Each one must load and run, or be refused with ValueError; a crash or
a hang of the child fails the test and names the mutation. A few hundred
mutations run in make test; SIMLOOM_LONG=1 (make fuzz) runs many more."""

import json
import os
import pathlib
import pickle
import random
import signal
import subprocess
import sys

import numpy as np

LONG = os.environ.get("SIMLOOM_LONG") == "1"
SANITIZED = bool(os.environ.get("SIMLOOM_SANITIZER"))
MUTATIONS = 5000 if LONG else 200 if SANITIZED else 400
HERE = pathlib.Path(__file__).resolve().parent
# interesting values for a 32-bit word: the edges of ranges and of signs
WORDS = [-(2 ** 31), -2, -1, 0, 1, 2, 3, 7, 8, 100, 255, 4096, 2 ** 16, 2 ** 31 - 1]
# solver iteration limits: a mutation may raise them, which is slow, not wrong
ITERATION_FIELDS = ("iterations", "ls_iterations", "noslip_iterations", "ccd_iterations",
                    "sdf_iterations")


def source_batch():
    """An ant with an integer and a float32 expansion, an input copy and a view bound."""
    sys.path.insert(0, str(HERE))
    import simloom
    from conftest import gym_model
    m = gym_model("ant")
    b = simloom.Batch(m, 3, num_threads=2)
    b.expand("geom_conaffinity")[1, 0] = 0
    b.expand("body_mass", dtype="float32")[:] *= 1.1
    b.bind("ctrl")[:] = 0.3
    b.bind("qfrc_applied")[2, 0] = 1.0
    b.bind("cfrc_ext", dtype="float32")
    b.step(nstep=2)
    return b


def mutations(blob, count, seed):
    """Single mutations: a byte xored anywhere, a byte in the header or the
    records after the model, or an aligned 32-bit word set to an edge value."""
    rng = random.Random(seed)
    model_end = _model_end(blob)
    out = []
    for _ in range(count):
        kind = rng.randrange(3)
        if kind == 0:
            at = rng.randrange(len(blob) - 8)
            out.append(("xor", at, rng.randrange(1, 256)))
        elif kind == 1:
            meta = list(range(64)) + list(range(model_end, len(blob) - 8))
            out.append(("xor", rng.choice(meta), rng.randrange(1, 256)))
        else:
            at = rng.randrange(0, len(blob) - 12) & ~3
            out.append(("word", at, rng.choice(WORDS)))
    return out


def _model_end(blob):
    # magic, format, version text, MuJoCo version, 4 x int32/uint8 fields, model size
    at = 8 + 4
    at += 4 + int.from_bytes(blob[at:at + 4], "little")
    at += 4 + 4 + 4 + 1 + 1 + 4
    size = int.from_bytes(blob[at:at + 8], "little")
    return at + 8 + size


def apply(blob, mutation):
    kind, at, value = mutation
    out = bytearray(blob)
    if kind == "xor":
        out[at] ^= value
    else:
        out[at:at + 4] = int(value).to_bytes(4, "little", signed=True)
    return bytes(out)


def exercise(b):
    """What a user does with a loaded Batch; every refusal is a ValueError."""
    import simloom
    for name in ITERATION_FIELDS:
        try:
            values = b.expand(name)
        except ValueError:
            continue
        np.minimum(values, 20, out=values)
    for call in (lambda: b.step(nstep=2), lambda: b.forward(), lambda: b.reset(),
                 lambda: b.step(nstep=1)):
        try:
            call()
        except (ValueError, simloom.SimulationError):
            pass
    pickle.loads(pickle.dumps(b))


def child(base_path, plan_path):
    sys.path.insert(0, str(HERE))
    import simloom
    from conftest import load_testing_module
    testing = load_testing_module()
    base = pathlib.Path(base_path).read_bytes()
    plan = [tuple(m) for m in json.loads(pathlib.Path(plan_path).read_text())]
    loaded = refused = 0
    for i, mutation in enumerate(plan):
        print("start", i, flush=True)
        blob = testing.reseal(apply(base, mutation))
        b = simloom.Batch.__new__(simloom.Batch)
        try:
            b.__setstate__(blob)
        except ValueError:
            refused += 1
            continue
        except (MemoryError, RuntimeError) as e:
            # a model may ask for more memory than there is: refused, not a fault
            if "allocate" not in str(e) and not isinstance(e, MemoryError):
                raise
            refused += 1
            continue
        loaded += 1
        exercise(b)
        del b
    print("done", loaded, refused, flush=True)


def test_resealed_single_mutations_load_or_are_refused(tmp_path):
    blob = source_batch().__getstate__()
    # a fixed seed in make test, on which a loader without the model checks crashes
    seed = random.randrange(2 ** 32) if LONG else 3
    plan = mutations(blob, MUTATIONS, seed)
    (tmp_path / "base").write_bytes(blob)
    (tmp_path / "plan").write_text(json.dumps(plan))
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    proc = subprocess.run([sys.executable, __file__, str(tmp_path / "base"), str(tmp_path / "plan")],
                          capture_output=True, text=True, env=env,
                          timeout=3600 if LONG else 600)
    lines = proc.stdout.split()
    started = [int(lines[k + 1]) for k in range(len(lines) - 1) if lines[k] == "start"]
    last = plan[started[-1]] if started else None
    died = f"signal {signal.Signals(-proc.returncode).name}" if proc.returncode < 0 else \
        f"exit status {proc.returncode}"
    assert proc.returncode == 0, f"{died} at mutation {last} (seed {seed}):\n{proc.stderr[-3000:]}"
    done = proc.stdout.strip().splitlines()[-1].split()
    loaded, refused = int(done[1]), int(done[2])
    assert loaded + refused == len(plan)
    # both outcomes occur: the mutations reach the checks and get past them
    assert loaded > 0 and refused > 0, (loaded, refused)


# every integer field of a model with one of everything, first and last element
FIELD_VALUES = [-(2 ** 31), -1, 0, 1, 2, 2 ** 30, 2 ** 31 - 1]
FIELD_CASES = 2000 if LONG else 60 if SANITIZED else 150


def integer_field_cases():
    sys.path.insert(0, str(HERE))
    from rich_model import rich_model
    m = rich_model()
    cases = []
    for name in sorted(dir(m)):
        value = getattr(m, name, None)
        if not isinstance(value, np.ndarray) or value.dtype != np.int32 or value.size == 0:
            continue
        for index in sorted({0, value.size - 1}):
            cases += [(name, index, v) for v in FIELD_VALUES if v != value.flat[index]]
    return cases


def field_child(plan_path):
    """The pickle of a Batch of the model, with the model's bytes replaced by those
    of the model with one integer changed, resealed: MuJoCo itself may crash on
    such a model, so no Batch is made of it before the pickle is."""
    sys.path.insert(0, str(HERE))
    import mujoco
    import simloom
    from conftest import load_testing_module
    from rich_model import rich_model
    testing = load_testing_module()
    base = simloom.Batch(rich_model(), 2, num_threads=1).__getstate__()
    original = np.zeros(mujoco.mj_sizeModel(rich_model()), np.uint8)
    mujoco.mj_saveModel(rich_model(), None, original)
    at = base.index(original.tobytes())
    for i, (name, index, value) in enumerate(json.loads(pathlib.Path(plan_path).read_text())):
        print("start", i, flush=True)
        m = rich_model()
        getattr(m, name).flat[index] = value
        model = np.zeros(original.size, np.uint8)
        mujoco.mj_saveModel(m, None, model)
        blob = testing.reseal(base[:at] + model.tobytes() + base[at + model.size:])
        b = simloom.Batch.__new__(simloom.Batch)
        try:
            b.__setstate__(blob)
        except ValueError:
            continue
        exercise(b)
    print("done", flush=True)


def test_every_integer_field_of_a_rich_model_changed_loads_or_is_refused(tmp_path):
    cases = integer_field_cases()
    if len(cases) > FIELD_CASES:
        cases = random.Random(None if LONG else 5).sample(cases, FIELD_CASES)
    (tmp_path / "plan").write_text(json.dumps(cases))
    proc = subprocess.run([sys.executable, __file__, str(tmp_path / "plan")], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONFAULTHANDLER="1"),
                          timeout=3600 if LONG else 600)
    lines = proc.stdout.split()
    started = [int(lines[k + 1]) for k in range(len(lines) - 1) if lines[k] == "start"]
    last = cases[started[-1]] if started else None
    assert proc.returncode == 0, f"{proc.returncode} at {last}:\n{proc.stderr[-3000:]}"
    assert proc.stdout.split()[-1] == "done"


if __name__ == "__main__":
    if len(sys.argv) == 2:
        field_child(sys.argv[1])
    else:
        child(sys.argv[1], sys.argv[2])
