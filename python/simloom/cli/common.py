"""What every command shares: exit statuses, UsageError, model loading and output paths.

The commands import this module and never each other.
"""

import os
import pathlib
import sys
import tempfile

from simloom import models
from simloom._suggest import suggest  # noqa: F401  (the commands import it from here)

# exit statuses, as --help and the README list them
EXIT_OK = 0          # every simulation ran clean (throughput: results bit-identical)
EXIT_FAILED = 1      # a simulation failed with a MuJoCo error (throughput: results differ)
EXIT_USAGE = 2       # a mistake in the command line; nothing ran
EXIT_WARNED = 3      # no simulation failed, but MuJoCo warned in some
EXIT_OUTPUT = 4      # the run ended, but an output could not be written
EXIT_INTERRUPTED = 130

EXIT_CODES = f"""exit status:
  {EXIT_OK}    every simulation ran clean (throughput: bit-identical results)
  {EXIT_FAILED}    some simulation failed with a MuJoCo error (throughput: results differ)
  {EXIT_USAGE}    a mistake in the command line or the values it asks for; nothing ran
  {EXIT_WARNED}    no simulation failed, but MuJoCo warned in some (see 'warned' in the .npz)
  {EXIT_OUTPUT}    the run ended, but an output could not be written
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C); rollout keeps what it recorded so far"""

# for commands that run no simulation
LISTING_EXIT_CODES = f"""exit status:
  {EXIT_OK}    done
  {EXIT_USAGE}    a mistake in the command line or the values it asks for; nothing ran
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)"""

RENDER_EXIT_CODES = f"""exit status:
  {EXIT_OK}    the video was written
  {EXIT_USAGE}    a mistake in the command line or the values it asks for; nothing ran
  {EXIT_OUTPUT}    the video was rendered but could not be written
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)"""

INT32_MAX = 2**31 - 1


class UsageError(Exception):
    """A mistake of the user's: reported as one line, exit status 2."""


class OutputError(Exception):
    """An output that could not be written once the work was done: one line, exit status 4."""


def load_model(model):
    """An MjModel from an MJCF or .mjb path or a model's name (simloom.models.names()), or UsageError."""
    import mujoco

    path = pathlib.Path(model)
    if not path.is_file():
        if model in models.names():
            path = models.path(model)
        else:
            known = ", ".join(models.names())
            raise UsageError(f"no such model file: {model} (models by name: {known})")
    try:
        if path.suffix.lower() == ".mjb":
            loaded = mujoco.MjModel.from_binary_path(str(path))
        else:
            loaded = mujoco.MjModel.from_xml_path(str(path))
    except (ValueError, mujoco.FatalError) as e:
        reason = " ".join(str(e).split())
        raise UsageError(f"cannot load {model}: {reason}") from None
    if loaded.opt.enableflags & mujoco.mjtEnableBit.mjENBL_SLEEP:
        raise UsageError(f"{model} enables sleep, which simloom does not support: remove "
                         "<flag sleep=\"enable\"/> from its <option>")
    return loaded


def model_name(model, fallback):
    """The model's own name (<mujoco model="...">), else `fallback`."""
    name = bytes(model.names).split(b"\0", 1)[0].decode(errors="replace")
    return name or str(fallback)


def output_path(text, what, suffixes):
    """Checks that `text` can be written, creating nothing; UsageError otherwise.

    The folders it needs are made by make_parent, once the run has succeeded.
    """
    path = pathlib.Path(text)
    if suffixes and path.suffix.lower() not in suffixes:
        raise UsageError(f"cannot write {what} {text}: the name must end in "
                         f"{' or '.join(suffixes)}")
    if path.is_dir():
        raise UsageError(f"cannot write {what} {text}: it is a folder")
    # the nearest existing ancestor must be a folder we may write into
    parent = path.parent
    while not parent.exists():
        parent = parent.parent
    if not parent.is_dir():
        raise UsageError(f"cannot write {what} {text}: {parent} is not a folder")
    target = path if path.exists() else parent
    if not os.access(target, os.W_OK):
        raise UsageError(f"cannot write {what} {text}: permission denied on {target}")
    return path


def make_parent(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Output:
    """A file a command writes at its end, claimed before it starts.

    Checking permissions is not enough (root passes os.access on /proc): the folders are
    made and a part file is created next to the path now, so a path that cannot be written
    is refused before any work. The writer writes `part` (same suffix as the path), then
    commit() renames it onto the path, so a failed write leaves any old file as it was.
    """

    def __init__(self, text, what, suffixes):
        self.path = output_path(text, what, suffixes)
        self.text, self.what, self.made, self.part = text, what, [], None
        missing, folder = [], self.path.parent
        while not folder.exists():
            missing.append(folder)
            folder = folder.parent
        try:
            for folder in reversed(missing):
                folder.mkdir()
                self.made.append(folder)
            fd, part = tempfile.mkstemp(dir=self.path.parent, prefix=f".{self.path.stem}.",
                                        suffix=f".part{self.path.suffix}")
            os.close(fd)
            self.part = pathlib.Path(part)
            os.chmod(part, 0o666 & ~_umask())   # the mode a plain open() would give
        except OSError as e:
            self.discard()
            raise UsageError(f"cannot write {what} {text}: {e.strerror or e}") from None

    def commit(self):
        """Puts the written part file in place; OutputError if that fails."""
        try:
            os.replace(self.part, self.path)
        except OSError as e:
            self.discard()
            raise OutputError(f"cannot write {self.what} {self.text}: {e.strerror or e}") \
                from None
        self.part, self.made = None, []

    def failed(self, error):
        """OutputError for an error of the writer; the part file removed."""
        self.discard()
        reason = getattr(error, "strerror", None) or " ".join(str(error).split())
        return OutputError(f"cannot write {self.what} {self.text}: {reason}")

    def discard(self):
        """Removes the part file and the folders made for it (when still empty)."""
        if self.part is not None:
            try:
                self.part.unlink()
            except FileNotFoundError:
                pass
            self.part = None
        for folder in reversed(self.made):
            try:
                folder.rmdir()
            except OSError:
                break
        self.made = []


def write_output(output, write):
    """Runs write(part path), then puts the file in place; OutputError on any failure."""
    try:
        write(output.part)
    except Exception as e:  # noqa: BLE001  (disk full, a writer's own error: one line)
        raise output.failed(e) from None
    output.commit()


def progress(total, quiet, unit, desc, unit_scale=False):
    """A tqdm bar on stderr, or None (quiet, or no tqdm: the bar is a nicety of simloom[cli])."""
    if quiet:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit=unit, unit_scale=unit_scale, desc=desc, file=sys.stderr,
                smoothing=0.1)


def usable_cpus():
    """The CPUs this process may run on, which is what num_threads=0 uses."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1
