"""Renderer processes of the pixel layer (pixels.py): each draws the rows it is told to.

Started once as `python -m simloom.envs.pixel_worker C1 R1 [C2 R2 ...]`, one pair of
pipe file descriptors (commands, replies) per renderer. The process imports what a
renderer needs, then forks a renderer for each pair but the first, which it serves
itself: the forked renderers share the imported modules' memory with it (copy on
write) instead of each importing them again. No renderer has made an OpenGL context
when it forks, and none has another thread.

The first command, on the first pair only, holds the model, the path of the shared
memory and its layout, and the renderers' options: it is read before the forks, so
that every renderer shares the model's pages too. Each renderer answers "ok" on its
pair once its context is made; then each command, ("draw", ids, heights), is answered
"ok" once environments `ids` are drawn into the shared frames. None (or the end of the
pipe) ends that renderer; the first waits for the ones it forked before it ends.
"""

from __future__ import annotations

import os
import sys
import traceback
from multiprocessing.connection import Connection
from typing import Any

from simloom.envs.pixels import MODEL_ROW, map_shared
from simloom.envs.render import FrameRenderer


def serve(setup: dict[str, Any], commands: Connection, replies: Connection) -> None:
    shared = map_shared(setup["path"], setup["layout"])
    state, frames = shared["state"], shared["frames"]
    pose = {name: value for name, value in shared.items()
            if name not in ("state", "frames", "hfield_data") and not name.startswith(MODEL_ROW)}
    model_rows = {name[len(MODEL_ROW):]: value for name, value in shared.items()
                  if name.startswith(MODEL_ROW)}
    renderer = FrameRenderer(setup["model"], "rgb_array", pose, **setup["options"])
    replies.send("ok")
    try:
        while (message := commands.recv()) is not None:
            _, ids, heights = message
            for i in ids:
                renderer.draw(int(i), state[i], lambda name: pose[name][i],
                              shared["hfield_data"][i] if heights else None, out=frames[i],
                              model_rows={name: rows[i] for name, rows in model_rows.items()})
            replies.send("ok")
    except EOFError:
        pass
    finally:
        renderer.close()


def run(setup: dict[str, Any], commands: Connection, replies: Connection) -> int:
    try:
        serve(setup, commands, replies)
    except Exception as exc:
        try:
            replies.send(f"{type(exc).__name__}: {exc}\n{traceback.format_exc(limit=3)}")
        except OSError:
            pass
        return 1
    return 0


def main(argv: list[str]) -> None:
    # what FrameRenderer imports when it is made, imported before the forks
    import gymnasium.envs.mujoco.mujoco_rendering  # noqa: F401

    fds = [int(fd) for fd in argv]
    pairs = list(zip(fds[::2], fds[1::2]))
    links = [(Connection(c, writable=False), Connection(r, readable=False)) for c, r in pairs]
    try:
        # read once, before the forks: every renderer shares these pages
        setup = links[0][0].recv()
    except EOFError:
        sys.exit(1)
    children = []
    for k in range(1, len(links)):
        pid = os.fork()
        if pid == 0:
            for other in [links[0], *links[k + 1:]]:  # those before k are closed already
                for end in other:
                    end.close()
            os._exit(run(setup, *links[k]))
        children.append(pid)
        for end in links[k]:
            end.close()
    code = run(setup, *links[0])
    for pid in children:
        os.waitpid(pid, 0)
    sys.exit(code)


if __name__ == "__main__":
    main(sys.argv[1:])
